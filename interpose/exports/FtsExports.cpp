// The fts family. While interception is on every walk is emulated (the
// context's FtsEmulation), so cloud trees, the virtual root and local trees
// are walked alike; a walk stays emulated until it is closed, even after
// interception is switched off. Programs built with large-file support
// bind to the fts64 names (glibc 2.34 and later), which take the same
// records on x86-64.
#include <errno.h>
#include <fts.h>

#include <cstddef>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/FtsEmulation.h"
#include "interpose/context/GlobalContext.h"
#include "libc/RealFunctions.h"

static_assert(sizeof(FTS) == sizeof(FTS64) && sizeof(FTSENT) == sizeof(FTSENT64) &&
                  offsetof(FTSENT, fts_name) == offsetof(FTSENT64, fts_name) &&
                  offsetof(FTSENT, fts_statp) == offsetof(FTSENT64, fts_statp) &&
                  sizeof(struct stat) == sizeof(struct stat64),
              "the fts64 records must be the fts records");

namespace {

using RealOpen = FTS* (*)(char* const*, int, FtsCompare);

// The context's walk services, or null while calls go to the C library.
AlternateFS* Intercepting() {
  if (PrimaryPassThrough() != 0) return nullptr;
  return GetAlternateFS();
}

FTS* OpenWalk(char* const* paths, int options, FtsCompare compare, RealOpen real) {
  AlternateFS* context = Intercepting();
  if (!context) return real(paths, options, compare);
  return FtsOpenBackEnd(context->Fts(), paths, options, compare);
}

FTSENT* ReadWalk(FTS* walk, FTSENT* (*real)(FTS*)) {
  return IsEmulatedWalk(walk) ? FtsReadBackEnd(walk) : real(walk);
}

FTSENT* WalkChildren(FTS* walk, int options, FTSENT* (*real)(FTS*, int)) {
  if (!IsEmulatedWalk(walk)) return real(walk, options);
  errno = ENOSYS;
  return nullptr;
}

int SetInstruction(FTS* walk, FTSENT* entry, int instruction, int (*real)(FTS*, FTSENT*, int)) {
  return IsEmulatedWalk(walk) ? FtsSetInstruction(entry, instruction)
                              : real(walk, entry, instruction);
}

int CloseWalk(FTS* walk, int (*real)(FTS*)) {
  return IsEmulatedWalk(walk) ? FtsCloseWalk(walk) : real(walk);
}

template <typename To, typename From>
To* As(From* p) {
  return reinterpret_cast<To*>(p);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FTS* fts_open(char* const* paths, int options,
                                                    FtsCompare compare) {
  return OpenWalk(paths, options, compare, real_fts_open);
}
__attribute__((visibility("default"))) FTSENT* fts_read(FTS* walk) {
  return ReadWalk(walk, real_fts_read);
}
__attribute__((visibility("default"))) FTSENT* fts_children(FTS* walk, int options) {
  return WalkChildren(walk, options, real_fts_children);
}
__attribute__((visibility("default"))) int fts_set(FTS* walk, FTSENT* entry,
                                                  int instruction) noexcept {
  return SetInstruction(walk, entry, instruction, real_fts_set);
}
__attribute__((visibility("default"))) int fts_close(FTS* walk) {
  return CloseWalk(walk, real_fts_close);
}

__attribute__((visibility("default"))) FTS64* fts64_open(
    char* const* paths, int options, int (*compare)(const FTSENT64**, const FTSENT64**)) {
  return As<FTS64>(OpenWalk(paths, options, reinterpret_cast<FtsCompare>(compare),
                            real_fts64_open));
}
__attribute__((visibility("default"))) FTSENT64* fts64_read(FTS64* walk) {
  return As<FTSENT64>(ReadWalk(As<FTS>(walk), real_fts64_read));
}
__attribute__((visibility("default"))) FTSENT64* fts64_children(FTS64* walk, int options) {
  return As<FTSENT64>(WalkChildren(As<FTS>(walk), options, real_fts64_children));
}
__attribute__((visibility("default"))) int fts64_set(FTS64* walk, FTSENT64* entry,
                                                    int instruction) noexcept {
  return SetInstruction(As<FTS>(walk), As<FTSENT>(entry), instruction, real_fts64_set);
}
__attribute__((visibility("default"))) int fts64_close(FTS64* walk) {
  return CloseWalk(As<FTS>(walk), real_fts64_close);
}

}  // extern "C"
