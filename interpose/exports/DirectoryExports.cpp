// The directory-stream family. While interception is on every stream is
// served from the context's listings (DirectoryStreams): a local directory
// read once through the real stream, a cloud directory or the virtual root
// through the back ends. The scandir family collects with the program's
// own allocator so the program frees the result with free.
#include <dirent.h>
#include <errno.h>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/directories/ScandirCollect.h"
#include "libc/RealFunctions.h"

namespace {

AlternateFS* Intercepting() {
  if (PrimaryPassThrough() != 0) return nullptr;
  return GetAlternateFS();
}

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

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DIR* opendir(const char* path) {
  AlternateFS* context = Intercepting();
  if (!context || !path) return real_opendir(path);
  TranslatedPath tp = context->TranslatePathNoFdLink(path, 1);
  DIR* dir = context->wrap_opendir(kAtFdCwd, tp.path, CloudOnly(tp), 0);
  int error = errno;
  ReleaseTranslatedPath(tp);
  errno = dir ? 0 : error;
  return dir;
}

__attribute__((visibility("default"))) DIR* fdopendir(int fd) {
  AlternateFS* context = Intercepting();
  return context ? context->wrap_fdopendir(fd) : real_fdopendir(fd);
}

__attribute__((visibility("default"))) struct dirent* readdir(DIR* dir) {
  AlternateFS* context = Intercepting();
  if (!context) return real_readdir(dir);
  int saved = errno;
  struct dirent* record = context->Directories().Readdir(dir);
  if (record) errno = saved;
  return record;
}

__attribute__((visibility("default"))) struct dirent64* readdir64(DIR* dir) {
  AlternateFS* context = Intercepting();
  return context ? context->Directories().Readdir64(dir) : real_readdir64(dir);
}

__attribute__((visibility("default"))) int readdir_r(DIR* dir, struct dirent* entry,
                                                    struct dirent** result) {
  AlternateFS* context = Intercepting();
  return context ? context->Directories().ReaddirR(dir, entry, result)
                 : real_readdir_r(dir, entry, result);
}

__attribute__((visibility("default"))) int readdir64_r(DIR* dir, struct dirent64* entry,
                                                      struct dirent64** result) {
  AlternateFS* context = Intercepting();
  return context ? context->Directories().Readdir64R(dir, entry, result)
                 : real_readdir64_r(dir, entry, result);
}

__attribute__((visibility("default"))) void rewinddir(DIR* dir) noexcept {
  AlternateFS* context = Intercepting();
  if (context && dir)
    context->Directories().Rewinddir(dir);
  else
    real_rewinddir(dir);
}

__attribute__((visibility("default"))) void seekdir(DIR* dir, long location) noexcept {
  AlternateFS* context = Intercepting();
  if (context && dir)
    context->Directories().Seekdir(dir, location);
  else
    real_seekdir(dir, location);
}

__attribute__((visibility("default"))) long telldir(DIR* dir) noexcept {
  AlternateFS* context = Intercepting();
  return context && dir ? context->Directories().Telldir(dir) : real_telldir(dir);
}

__attribute__((visibility("default"))) int dirfd(DIR* dir) noexcept {
  AlternateFS* context = Intercepting();
  return context && dir ? context->Directories().Dirfd(dir) : real_dirfd(dir);
}

__attribute__((visibility("default"))) int closedir(DIR* dir) {
  AlternateFS* context = Intercepting();
  return context && dir ? context->Directories().Closedir(dir) : real_closedir(dir);
}

__attribute__((visibility("default"))) int scandir(const char* path, struct dirent*** list,
                                                  ScandirFilter filter, ScandirCompare compare) {
  AlternateFS* context = Intercepting();
  if (!context) return real_scandir(path, list, filter, compare);
  return Scan(*context, kAtFdCwd, path, false, false, list, filter, compare, CollectScandir);
}

__attribute__((visibility("default"))) int scandir64(const char* path, struct dirent64*** list,
                                                    Scandir64Filter filter,
                                                    Scandir64Compare compare) {
  AlternateFS* context = Intercepting();
  if (!context) return real_scandir64(path, list, filter, compare);
  // Always the real directory of the translated name first.
  return Scan(*context, kAtFdCwd, path, false, true, list, filter, compare, CollectScandir64);
}

__attribute__((visibility("default"))) int scandirat(int dirfd, const char* path,
                                                    struct dirent*** list, ScandirFilter filter,
                                                    ScandirCompare compare) {
  AlternateFS* context = Intercepting();
  if (!context) return real_scandirat(dirfd, path, list, filter, compare);
  return Scan(*context, dirfd, path, true, false, list, filter, compare, CollectScandir);
}

__attribute__((visibility("default"))) int scandirat64(int dirfd, const char* path,
                                                      struct dirent64*** list,
                                                      Scandir64Filter filter,
                                                      Scandir64Compare compare) {
  AlternateFS* context = Intercepting();
  if (!context) return real_scandirat64(dirfd, path, list, filter, compare);
  return Scan(*context, dirfd, path, true, false, list, filter, compare, CollectScandir64);
}

}  // extern "C"
