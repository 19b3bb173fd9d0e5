#include "interpose/bodies/directories/DirectoryBodies.h"

#include <dirent.h>
#include <errno.h>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/ScandirCollect.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// A cloud path that translation did not rewrite: the real opendir must
// not be tried on it.
bool CloudOnly(const TranslatedPath& tp) { return (tp.flags & ~kTpOwned) == kTpCloud; }

// Opens the stream the scandir family reads and closes; null with errno.
DIR* OpenForScan(AlternateFS& context, int dirfd, const char* path, bool atForm, bool plainFirst) {
  TranslatedPath tp = atForm ? context.TranslateAtPathOrCwd(dirfd, path, false, 1)
                             : context.TranslatePathNoFdLink(path, 1);
  bool cloud = !plainFirst && CloudOnly(tp);
  DIR* dir = context.wrap_opendir(atForm ? dirfd : kAtFdCwd, tp.path ? tp.path : path, cloud, 0);
  int error = errno;
  ReleaseTranslatedPath(tp);
  errno = error;
  return dir;
}

template <typename Record, typename Filter, typename Compare, typename Collect>
int Scan(AlternateFS& context, int dirfd, const char* path, bool atForm, bool plainFirst,
         Record*** list, Filter filter, Compare compare, Collect collect) {
  if (BadPath(path) || BadRecord(list, sizeof *list)) return FailWith(EFAULT);
  DirectoryStreams& streams = context.Directories();
  DIR* dir = OpenForScan(context, dirfd, path, atForm, plainFirst);
  int count = collect(streams, dir, list, filter, compare);
  if (dir) {
    int error = errno;
    (void)streams.Closedir(dir);  // what closedir answers is not the caller's business
    errno = error;
  }
  return count;
}

// readdir of a listing (or of a stream not found at once), out of line so
// that readdir of the C library's own streams needs no frame.
[[gnu::noinline]] struct dirent* ReadListing(DirectoryStreams& streams, DIR* dir) {
  int saved = errno;
  struct dirent* record = streams.Readdir(dir);
  if (record) errno = saved;
  return record;
}

}  // namespace

DIR* OpendirBody(AlternateFS* context, const char* path) {
  if (!context || IsNull(path)) return real_opendir(path);
  if (BadPath(path)) return NullWith(EFAULT);
  TranslatedPath tp = context->TranslatePathNoFdLink(path, 1);
  DIR* dir = context->wrap_opendir(kAtFdCwd, tp.path, CloudOnly(tp), 0);
  int error = errno;
  ReleaseTranslatedPath(tp);
  errno = dir ? 0 : error;
  return dir;
}

DIR* FdopendirBody(AlternateFS* context, int fd) {
  return context ? context->wrap_fdopendir(fd) : real_fdopendir(fd);
}

// A plain local folder's stream is the C library's own: its records come
// from the real call, without the listings' steps.
struct dirent* ReaddirBody(AlternateFS* context, DIR* dir) {
  if (!context || context->Directories().ReadsThroughAtOnce(dir)) return real_readdir(dir);
  return ReadListing(context->Directories(), dir);
}

struct dirent64* Readdir64Body(AlternateFS* context, DIR* dir) {
  if (!context || context->Directories().ReadsThroughAtOnce(dir)) return real_readdir64(dir);
  return context->Directories().Readdir64(dir);
}

int ReaddirRBody(AlternateFS* context, DIR* dir, struct dirent* entry, struct dirent** result) {
  return context ? context->Directories().ReaddirR(dir, entry, result)
                 : real_readdir_r(dir, entry, result);
}

int Readdir64RBody(AlternateFS* context, DIR* dir, struct dirent64* entry,
                   struct dirent64** result) {
  return context ? context->Directories().Readdir64R(dir, entry, result)
                 : real_readdir64_r(dir, entry, result);
}

void RewinddirBody(AlternateFS* context, DIR* dir) noexcept {
  if (context && !IsNull(dir))
    context->Directories().Rewinddir(dir);
  else
    real_rewinddir(dir);
}

void SeekdirBody(AlternateFS* context, DIR* dir, long location) noexcept {
  if (context && !IsNull(dir))
    context->Directories().Seekdir(dir, location);
  else
    real_seekdir(dir, location);
}

long TelldirBody(AlternateFS* context, DIR* dir) noexcept {
  return context && !IsNull(dir) ? context->Directories().Telldir(dir) : real_telldir(dir);
}

int DirfdBody(AlternateFS* context, DIR* dir) noexcept {
  return context && !IsNull(dir) ? context->Directories().Dirfd(dir) : real_dirfd(dir);
}

int ClosedirBody(AlternateFS* context, DIR* dir) {
  return context && !IsNull(dir) ? context->Directories().Closedir(dir) : real_closedir(dir);
}

int ScandirBody(AlternateFS* context, const char* path, struct dirent*** list, ScandirFilter filter,
                ScandirCompare compare) {
  if (!context) return real_scandir(path, list, filter, compare);
  return Scan(*context, kAtFdCwd, path, false, false, list, filter, compare, CollectScandir);
}

int Scandir64Body(AlternateFS* context, const char* path, struct dirent64*** list,
                  Scandir64Filter filter, Scandir64Compare compare) {
  if (!context) return real_scandir64(path, list, filter, compare);
  // Always the real directory of the translated name first.
  return Scan(*context, kAtFdCwd, path, false, true, list, filter, compare, CollectScandir64);
}

int ScandiratBody(AlternateFS* context, int dirfd, const char* path, struct dirent*** list,
                  ScandirFilter filter, ScandirCompare compare) {
  if (!context) return real_scandirat(dirfd, path, list, filter, compare);
  return Scan(*context, dirfd, path, true, false, list, filter, compare, CollectScandir);
}

int Scandirat64Body(AlternateFS* context, int dirfd, const char* path, struct dirent64*** list,
                    Scandir64Filter filter, Scandir64Compare compare) {
  if (!context) return real_scandirat64(dirfd, path, list, filter, compare);
  return Scan(*context, dirfd, path, true, false, list, filter, compare, CollectScandir64);
}

}  // namespace tavo
