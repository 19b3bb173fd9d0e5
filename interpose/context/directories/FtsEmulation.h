// fts emulation: the BSD fts walk (preorder and postorder visits, sibling
// lists, fts_instr instructions, cycle detection) over the context's stat
// and directory-stream back ends, so trees on cloud paths, the virtual root
// and local trees are walked alike. The working directory never changes:
// every walk behaves as with FTS_NOCHDIR and builds full paths in one
// shared buffer. The records are the C library's FTS and FTSENT, so the
// program reads them as usual; on x86-64 FTS64 and FTSENT64 have the same
// layout and the fts64 names use the same code.
// All memory of a walk comes from the private allocator. A walk belongs to
// one caller; the host's calls take whatever locks the back ends take.
#pragma once

#include <dirent.h>
#include <fts.h>
#include <sys/stat.h>

class FtsHost {
 public:
  virtual ~FtsHost() = default;
  // 0 or -1 with errno; follow: follow a final symbolic link.
  [[nodiscard]] virtual int Stat(const char* path, struct stat* st, bool follow) = 0;
  // A directory stream on the path (translated and opened as opendir
  // does), its records, and its close.
  [[nodiscard]] virtual DIR* OpenDirectory(const char* path) = 0;
  [[nodiscard]] virtual struct dirent* ReadDirectory(DIR* dir) = 0;
  virtual void CloseDirectory(DIR* dir) = 0;
};

using FtsCompare = int (*)(const FTSENT**, const FTSENT**);

// fts_open: null with EINVAL for option bits above 0xff, with ENOENT for an
// empty root path. The host must outlive the walk.
[[nodiscard]] FTS* FtsOpenBackEnd(FtsHost& host, char* const* paths, int options,
                                  FtsCompare compare);
// fts_read: the next entry, or null at the end (errno 0) or once stopped.
[[nodiscard]] FTSENT* FtsReadBackEnd(FTS* walk);
// Frees a sibling list.
void FtsCloseBackEnd(FTSENT* list);
// fts_close: frees the walk and every entry still held; 0.
int FtsCloseWalk(FTS* walk);
// Whether the walk came from FtsOpenBackEnd and is still open: a walk
// opened while interception was on stays ours after it is switched off
// (the exit step), and must never reach the C library's fts.
[[nodiscard]] bool IsEmulatedWalk(const FTS* walk);
// fts_set: an instruction below 5 is stored (0); anything else gives 1
// with EINVAL.
int FtsSetInstruction(FTSENT* entry, int instruction);
