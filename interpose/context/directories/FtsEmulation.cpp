/*
 * Walks a directory tree one entry per read, reaching files only through an FtsHost. Opening links
 * the roots behind a dummy first entry; a read then moves from fts_cur to its first child, next
 * sibling or parent and frees the entries it leaves behind. A directory's children are listed in
 * full, and its stream closed, before the first of them is returned. The walk's entries share one
 * path buffer that later reads rewrite, and when it moves, the entries still held are repointed.
 */
#include "interpose/context/directories/FtsEmulation.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

#include "libc/PrivateAlloc.h"

namespace {

constexpr size_t kInitialPathBuffer = 4096;
constexpr size_t kMaxShortLength = 0xffff;
constexpr int kSortSlack = 40;

// The walk record with the host behind it; the program sees only the FTS.
struct Walk {
  FTS fts;
  FtsHost* host;
  // The real buffer size; fts.fts_pathlen is capped at 65535, so growth checks use this instead.
  size_t bufferSize;
};
static_assert(offsetof(Walk, fts) == 0);

Walk* WalkOf(FTS* fts) { return reinterpret_cast<Walk*>(fts); }

// The open emulated walks; gWalksMutex guards gWalks. Leaked on purpose:
// exit handlers may close walks after static destructors ran.
std::mutex& WalksMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::set<const FTS*>& Walks() {
  static auto* walks = new std::set<const FTS*>();
  return *walks;
}

unsigned short Short(size_t length) {
  return static_cast<unsigned short>(length > kMaxShortLength ? kMaxShortLength : length);
}

// Strictly greater than length, which leaves room for the NUL: 4095 gives 4096, 4096 gives 8192.
size_t PowerOfTwoAbove(size_t length) {
  size_t size = 1;
  while (size <= length) size <<= 1;
  return size;
}

// The entry starts zeroed, so at level 0 (FTS_ROOTLEVEL) with no link or parent; callers fill in
// the rest. With FTS_NOSTAT it has no stat block.
FTSENT* NewEntry(Walk& walk, const char* name, size_t length) {
  size_t bytes = offsetof(FTSENT, fts_name) + length + 1;
  if (bytes < sizeof(FTSENT)) bytes = sizeof(FTSENT);
  auto* p = static_cast<FTSENT*>(PrivateCalloc(1, bytes));
  if (!p) return nullptr;
  std::memcpy(p->fts_name, name, length);
  p->fts_name[length] = '\0';
  p->fts_namelen = Short(length);
  p->fts_path = walk.fts.fts_path;
  p->fts_instr = FTS_NOINSTR;
  if (!(walk.fts.fts_options & FTS_NOSTAT)) {
    p->fts_statp = static_cast<struct stat*>(PrivateCalloc(1, sizeof(struct stat)));
    if (!p->fts_statp) {
      PrivateFree(p);
      return nullptr;
    }
  }
  return p;
}

void FreeEntry(FTSENT* p) {
  if (!p) return;
  PrivateFree(p->fts_statp);
  PrivateFree(p);
}

bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Classifies the entry by a stat of fts_accpath, which must therefore name the file before the
// call.
unsigned short EntryStatus(Walk& walk, FTSENT* p, bool follow) {
  struct stat scratch;
  struct stat* sp = p->fts_statp ? p->fts_statp : &scratch;
  FtsHost& host = *walk.host;
  if (follow || (walk.fts.fts_options & FTS_LOGICAL)) {
    if (host.Stat(p->fts_accpath, sp, true) != 0) {
      int kept = errno;
      // The target cannot be reached; if the link itself can be examined, it is a dangling link
      // and not an error.
      if (host.Stat(p->fts_accpath, sp, false) == 0) {
        errno = 0;
        return FTS_SLNONE;
      }
      p->fts_errno = kept;
      std::memset(sp, 0, sizeof *sp);
      return FTS_NS;
    }
  } else if (host.Stat(p->fts_accpath, sp, false) != 0) {
    p->fts_errno = errno;
    std::memset(sp, 0, sizeof *sp);
    return FTS_NS;
  }
  if (S_ISLNK(sp->st_mode)) return FTS_SL;
  if (S_ISREG(sp->st_mode)) return FTS_F;
  if (!S_ISDIR(sp->st_mode)) return FTS_DEFAULT;
  p->fts_dev = sp->st_dev;
  p->fts_ino = sp->st_ino;
  p->fts_nlink = sp->st_nlink;
  // Tested before the cycle search: "." has its parent's device and inode and would otherwise come
  // out as FTS_DC.
  if (IsDot(p->fts_name)) return FTS_DOT;
  // A followed link back to an ancestor would make the walk endless. Reads descend only into
  // FTS_D, so FTS_DC ends that branch.
  for (FTSENT* t = p->fts_parent; t && t->fts_level >= FTS_ROOTLEVEL; t = t->fts_parent) {
    if (t->fts_ino == p->fts_ino && t->fts_dev == p->fts_dev) {
      p->fts_cycle = t;
      return FTS_DC;
    }
  }
  return FTS_D;
}

// A sibling list in the order entries are added.
struct EntryList {
  FTSENT* head = nullptr;
  FTSENT* tail = nullptr;
  int count = 0;
  void Append(FTSENT* p) {
    if (tail)
      tail->fts_link = p;
    else
      head = p;
    tail = p;
    ++count;
  }
};

// qsort has no context argument; the comparison of the sort in progress
// on this thread.
thread_local FtsCompare tCompare = nullptr;
int CompareTrampoline(const void* a, const void* b) {
  // The elements are FTSENT pointers; the comparison's type is fts's own.
  auto entry = [](const void* e) {
    return const_cast<const FTSENT**>(static_cast<const FTSENT* const*>(e));
  };
  return tCompare(entry(a), entry(b));
}

// Sorts a list of count entries with the walk's comparison; an array that
// cannot grow leaves the list as it is.
FTSENT* SortList(Walk& walk, FTSENT* head, int count) {
  FTS& fts = walk.fts;
  if (count > fts.fts_nitems) {
    int wanted = count > INT_MAX - kSortSlack ? INT_MAX : count + kSortSlack;
    void* grown = PrivateRealloc(fts.fts_array, sizeof(FTSENT*) * static_cast<size_t>(wanted));
    if (!grown) return head;
    fts.fts_array = static_cast<FTSENT**>(grown);
    fts.fts_nitems = wanted;
  }
  int n = 0;
  for (FTSENT* p = head; p; p = p->fts_link) fts.fts_array[n++] = p;
  // Put back after the sort, since a comparison may itself run a walk that sorts on this thread.
  FtsCompare outer = tCompare;
  tCompare = reinterpret_cast<FtsCompare>(fts.fts_compar);
  qsort(fts.fts_array, static_cast<size_t>(n), sizeof(FTSENT*), CompareTrampoline);
  tCompare = outer;
  for (int i = 0; i + 1 < n; ++i) fts.fts_array[i]->fts_link = fts.fts_array[i + 1];
  // Callers pass at least two entries, so n - 1 is a valid index. A stale last link could close a
  // loop.
  fts.fts_array[n - 1]->fts_link = nullptr;
  return fts.fts_array[0];
}

// Where a child's name goes: after the parent's path and one "/".
size_t AppendAt(const FTSENT* parent) {
  size_t length = parent->fts_pathlen;
  // A trailing slash is overwritten, not doubled: "/" gives 0 and "a/" gives 1, while "a/b" gives
  // 3.
  return length > 0 && parent->fts_path[length - 1] == '/' ? length - 1 : length;
}

void Repoint(FTSENT* p, char* buffer) {
  // The offset is taken while fts_path still has its old value. A root not yet visited uses its
  // own name as fts_accpath, which does not move with the buffer.
  if (p->fts_accpath != p->fts_name) p->fts_accpath = buffer + (p->fts_accpath - p->fts_path);
  p->fts_path = buffer;
}

// The path buffer moved: every entry still held points into it.
void RepointAll(Walk& walk, FTSENT* children, FTSENT* current) {
  char* buffer = walk.fts.fts_path;
  for (FTSENT* p = children; p; p = p->fts_link) Repoint(p, buffer);
  FTSENT* p = current;
  while (p) {
    Repoint(p, buffer);
    if (p->fts_level < FTS_ROOTLEVEL) break;
    p = p->fts_link ? p->fts_link : p->fts_parent;
  }
}

bool GrowBuffer(Walk& walk, size_t needed) {
  size_t size = PowerOfTwoAbove(needed);
  void* grown = PrivateRealloc(walk.fts.fts_path, size);
  if (!grown) return false;
  walk.fts.fts_path = static_cast<char*>(grown);
  walk.bufferSize = size;
  walk.fts.fts_pathlen = static_cast<int>(Short(size));
  return true;
}

// The children of the current directory, in listing order (sorted with a
// comparison), or null: the directory is then FTS_DP (empty) or FTS_DNR.
FTSENT* BuildChildren(Walk& walk, FTSENT* cur) {
  FTS& fts = walk.fts;
  DIR* dir = walk.host->OpenDirectory(cur->fts_accpath);
  if (!dir) {
    cur->fts_info = FTS_DNR;
    cur->fts_errno = errno;
    return nullptr;
  }
  const bool shortcut = (fts.fts_options & FTS_NOSTAT) && (fts.fts_options & FTS_PHYSICAL);
  // A directory's link count is traditionally its subdirectories plus 2. With a count of 5, three
  // directories are expected; once they are found, the remaining entries skip the stat and get
  // FTS_NSOK. With FTS_SEEDOT the dot entries are counted down too, so nothing is subtracted. A
  // start of -1 never reaches 0 and so turns the count off.
  long expected = shortcut ? static_cast<long>(cur->fts_nlink) -
                                 ((fts.fts_options & FTS_SEEDOT) ? 0 : 2)
                           : -1;
  size_t length = AppendAt(cur);
  char* start = fts.fts_path;
  fts.fts_path[length++] = '/';
  const short level = static_cast<short>(cur->fts_level + 1);

  EntryList list;
  bool failed = false;
  while (struct dirent* d = walk.host->ReadDirectory(dir)) {
    if (!(fts.fts_options & FTS_SEEDOT) && IsDot(d->d_name)) continue;
    size_t nameLength = std::strlen(d->d_name);
    // length already includes the "/". At 4090 with a name of 10 bytes, 4100 passes 4096 and the
    // buffer grows to 8192.
    if (length + nameLength >= walk.bufferSize && !GrowBuffer(walk, length + nameLength + 1)) {
      failed = true;
      break;
    }
    FTSENT* p = NewEntry(walk, d->d_name, nameLength);
    if (!p) {
      failed = true;
      break;
    }
    p->fts_level = level;
    p->fts_parent = cur;
    p->fts_path = fts.fts_path;
    p->fts_accpath = fts.fts_path;
    p->fts_pathlen = Short(length + nameLength);
    if (expected == 0 || (shortcut && d->d_type != DT_UNKNOWN && d->d_type != DT_DIR)) {
      p->fts_info = FTS_NSOK;
    } else {
      // The children all have the shared buffer as fts_accpath, so each name must be in it before
      // its stat.
      std::memcpy(fts.fts_path + length, d->d_name, nameLength + 1);
      p->fts_info = EntryStatus(walk, p, false);
      if (expected > 0 &&
          (p->fts_info == FTS_D || p->fts_info == FTS_DC || p->fts_info == FTS_DOT))
        --expected;
    }
    list.Append(p);
  }
  walk.host->CloseDirectory(dir);
  if (fts.fts_path != start) RepointAll(walk, list.head, cur);
  if (failed) {
    FtsCloseBackEnd(list.head);
    fts.fts_options |= FTS_STOP;
    errno = ENOMEM;
    return nullptr;
  }
  // An empty directory is itself returned next, so the added slash is dropped again: "a/b/"
  // becomes "a/b".
  if (length == walk.bufferSize || list.count == 0) --length;
  fts.fts_path[length] = '\0';
  if (list.count == 0) {
    cur->fts_info = FTS_DP;
    return nullptr;
  }
  if (fts.fts_compar && list.count > 1) return SortList(walk, list.head, list.count);
  return list.head;
}

void FreeWalk(Walk* walk) {
  PrivateFree(walk->fts.fts_array);
  PrivateFree(walk->fts.fts_path);
  PrivateFree(walk);
}

// A root becomes current: its path goes into the buffer and its name is
// cut to the last component.
void LoadRoot(Walk& walk, FTSENT* p) {
  size_t length = p->fts_namelen;
  std::memcpy(walk.fts.fts_path, p->fts_name, length + 1);
  p->fts_pathlen = Short(length);
  char* slash = std::strrchr(p->fts_name, '/');
  // For "/usr/lib" the buffer keeps the full path while the name becomes "lib". A plain "/" stays
  // whole, or its name would be empty.
  if (slash && (slash != p->fts_name || slash[1] != '\0')) {
    size_t rest = std::strlen(slash + 1);
    std::memmove(p->fts_name, slash + 1, rest + 1);
    p->fts_namelen = Short(rest);
  }
  p->fts_path = walk.fts.fts_path;
  p->fts_accpath = walk.fts.fts_path;
  // FTS_XDEV compares directories below this root with its device.
  walk.fts.fts_dev = p->fts_dev;
}

}  // namespace

FTS* FtsOpenBackEnd(FtsHost& host, char* const* paths, int options, FtsCompare compare) {
  if (options & ~FTS_OPTIONMASK) {
    errno = EINVAL;
    return nullptr;
  }
  auto* walk = static_cast<Walk*>(PrivateCalloc(1, sizeof(Walk)));
  if (!walk) return nullptr;
  walk->host = &host;
  walk->fts.fts_compar = reinterpret_cast<int (*)(const void*, const void*)>(compare);
  walk->fts.fts_options = options;

  size_t longest = 0;
  for (char* const* path = paths; path && *path; ++path)
    longest = std::max(longest, std::strlen(*path));
  // Sized for the longest root, so LoadRoot can copy a root without growing the buffer.
  walk->bufferSize = longest >= kInitialPathBuffer ? PowerOfTwoAbove(longest) : kInitialPathBuffer;
  walk->fts.fts_path = static_cast<char*>(PrivateMalloc(walk->bufferSize));
  if (!walk->fts.fts_path) {
    FreeWalk(walk);
    return nullptr;
  }
  walk->fts.fts_path[0] = '\0';
  walk->fts.fts_pathlen = static_cast<int>(Short(walk->bufferSize));

  FTSENT* rootParent = NewEntry(*walk, "", 0);
  if (!rootParent) {
    FreeWalk(walk);
    return nullptr;
  }
  rootParent->fts_level = FTS_ROOTPARENTLEVEL;

  EntryList roots;
  auto fail = [&](int error) -> FTS* {
    FtsCloseBackEnd(roots.head);
    FreeEntry(rootParent);
    FreeWalk(walk);
    errno = error;
    return nullptr;
  };
  for (char* const* path = paths; path && *path; ++path) {
    size_t length = std::strlen(*path);
    if (length == 0) return fail(ENOENT);
    FTSENT* p = NewEntry(*walk, *path, length);
    if (!p) return fail(ENOMEM);
    p->fts_level = FTS_ROOTLEVEL;
    p->fts_parent = rootParent;
    p->fts_accpath = p->fts_name;
    p->fts_info = EntryStatus(*walk, p, options & FTS_COMFOLLOW);
    // A root given as "." must be descended into, and reads do that only for FTS_D.
    if (p->fts_info == FTS_DOT) p->fts_info = FTS_D;
    roots.Append(p);
  }
  FTSENT* head = roots.head;
  if (compare && roots.count > 1) head = SortList(*walk, head, roots.count);

  // The first read steps from this entry to the first root as if to a sibling. If nothing is ever
  // read, FtsCloseWalk starts its frees here.
  FTSENT* init = NewEntry(*walk, "", 0);
  if (!init) return fail(ENOMEM);
  init->fts_info = FTS_INIT;
  init->fts_link = head;
  if (head) {
    init->fts_parent = rootParent;
  } else {
    FreeEntry(rootParent);  // nothing to walk: the first read ends it
  }
  walk->fts.fts_cur = init;
  {
    std::lock_guard<std::mutex> hold(WalksMutex());
    Walks().insert(&walk->fts);
  }
  return &walk->fts;
}

FTSENT* FtsReadBackEnd(FTS* fts) {
  if (!fts || !fts->fts_cur || (fts->fts_options & FTS_STOP)) return nullptr;
  Walk& walk = *WalkOf(fts);
  FTSENT* p = fts->fts_cur;
  int instr = p->fts_instr;
  // An instruction applies once, so it is cleared before it is acted on.
  p->fts_instr = FTS_NOINSTR;

  if (instr == FTS_AGAIN) {
    p->fts_info = EntryStatus(walk, p, false);
    return p;
  }
  // A link that leads to a directory becomes FTS_D here, and the next read descends into it.
  if (instr == FTS_FOLLOW && (p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE)) {
    p->fts_info = EntryStatus(walk, p, true);
    return p;
  }
  if (p->fts_info == FTS_D) {
    // The directory goes straight to its postorder visit: its children are not listed, and the
    // next read moves on.
    if (instr == FTS_SKIP || ((fts->fts_options & FTS_XDEV) && p->fts_dev != fts->fts_dev)) {
      p->fts_info = FTS_DP;
      return p;
    }
    FTSENT* child = BuildChildren(walk, p);
    // Without children the directory itself is returned, marked empty or unreadable; after a
    // failed allocation FTS_STOP is set and the walk ends.
    if (!child) return (fts->fts_options & FTS_STOP) ? nullptr : p;
    p = child;
  } else {
    for (;;) {
      FTSENT* done = p;
      p = p->fts_link;
      if (p) {
        FreeEntry(done);
        if (p->fts_level == FTS_ROOTLEVEL) {
          LoadRoot(walk, p);
          fts->fts_cur = p;
          return p;
        }
        // The instruction was set before the walk got here; the entry is passed over, and the next
        // turn frees it.
        if (p->fts_instr == FTS_SKIP) continue;
        if (p->fts_instr == FTS_FOLLOW) {
          p->fts_info = EntryStatus(walk, p, true);
          p->fts_instr = FTS_NOINSTR;
        }
        break;
      }
      p = done->fts_parent;
      FreeEntry(done);
      if (!p || p->fts_level == FTS_ROOTPARENTLEVEL) {
        FreeEntry(p);
        fts->fts_cur = nullptr;
        errno = 0;
        return nullptr;
      }
      // The buffer still holds a child's path; cutting it at the parent's length turns "a/b/c"
      // back into "a/b".
      fts->fts_path[p->fts_pathlen] = '\0';
      p->fts_info = p->fts_errno ? FTS_ERR : FTS_DP;
      fts->fts_cur = p;
      return p;
    }
  }
  // Each sibling's name replaces the last one after the parent's path; BuildChildren made sure
  // that they fit.
  size_t at = AppendAt(p->fts_parent);
  fts->fts_path[at] = '/';
  std::memcpy(fts->fts_path + at + 1, p->fts_name, static_cast<size_t>(p->fts_namelen) + 1);
  fts->fts_cur = p;
  return p;
}

void FtsCloseBackEnd(FTSENT* list) {
  while (list) {
    FTSENT* next = list->fts_link;
    FreeEntry(list);
    list = next;
  }
}

bool IsEmulatedWalk(const FTS* walk) {
  std::lock_guard<std::mutex> hold(WalksMutex());
  return Walks().count(walk) != 0;
}

int FtsCloseWalk(FTS* fts) {
  if (!fts) return 0;
  {
    std::lock_guard<std::mutex> hold(WalksMutex());
    // Removed before the memory is freed, so a new allocation at the same address is not taken for
    // an open walk.
    Walks().erase(fts);
  }
  FTSENT* p = fts->fts_cur;
  // Frees the remaining siblings, then the parent and its siblings, and so on up to the root
  // parent, which is freed after the loop. A walk that reached its end has a null fts_cur and
  // skips this.
  while (p && p->fts_level >= FTS_ROOTLEVEL) {
    FTSENT* done = p;
    p = p->fts_link ? p->fts_link : p->fts_parent;
    FreeEntry(done);
  }
  FreeEntry(p);
  FtsCloseBackEnd(fts->fts_child);
  FreeWalk(WalkOf(fts));
  return 0;
}

int FtsSetInstruction(FTSENT* entry, int instruction) {
  if (instruction >= 5) {
    errno = EINVAL;
    return 1;
  }
  entry->fts_instr = static_cast<unsigned short>(instruction);
  return 0;
}
