/*
 * Connects the directory streams, the working directory and the fts walk to the context that owns
 * them. Most calls are passed on to the context, while the Real ones go straight to the C library.
 * Control can come round in a circle: the fts walk opens a directory here, the context's streams
 * do the opening, and they call back here for real streams, placeholder descriptors and listings.
 * Translations made here are released before the method returns.
 */
#include "interpose/context/directories/ContextDirectoryHost.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <utility>

#include "clientfs/FakeHandles.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/paths/PermissionWalk.h"
#include "libc/RealFunctions.h"

namespace {

// The open flags of a listing's placeholder handle.
constexpr int kDirectoryHandleFlags = O_DIRECTORY;

}  // namespace

void ContextDirectoryHost::PrefetchListing(const std::string& routerPath, DirEntryList&& entries) {
  context_.PrefetchListing(routerPath, std::move(entries));
}

RoutingSettings ContextDirectoryHost::Settings() {
  const GlobalOptions& o = context_.Settings();
  RoutingSettings s;
  s.cloud = o.cloud != 0;
  s.uriMode = o.uriMode;
  s.cloudRoot = o.cloudRoot;
  // The local form of the root is the context's own field; the other values are copied from its
  // options, so the result does not follow later changes.
  s.cloudRootLocal = context_.cloudRootLocal_;
  s.cloudRootOverMode = o.cloudRootOverMode;
  s.filePrefetch = o.filePrefetch != 0;
  return s;
}

SelectClientFS& ContextDirectoryHost::Router() { return context_.Selector(); }

ClientFS& ContextDirectoryHost::Aggregate() { return *context_.ActiveClientFS(); }

std::string ContextDirectoryHost::SelectForOp(const char* path, int mode, int uriMode, bool cloud,
                                              ClientFS** fs) {
  return context_.SelectClientFSForOp(path, mode, uriMode, cloud, fs);
}

bool ContextDirectoryHost::IsCloudRootPath(const std::string& path) {
  return context_.IsCloudRootPath(path);
}

bool ContextDirectoryHost::IsAboveCloudRoot(const std::string& path) {
  return context_.IsAboveCloudRoot(path);
}

bool ContextDirectoryHost::RealGetcwd(std::string* out) {
  char buffer[4096];
  // A directory name that does not fit in 4096 bytes with its terminator fails with ERANGE, and
  // out is left untouched.
  if (!real_getcwd(buffer, sizeof buffer)) return false;
  *out = buffer;
  return true;
}

bool ContextDirectoryHost::TranslatesAsCloud(const std::string& path) {
  TranslatedPath tp = context_.TranslatePathNoFdLink(path.c_str(), 1);
  // The answer is read while the translation is still held; the release comes after it.
  bool routed = tp.RoutedAtOnce();
  ReleaseTranslatedPath(tp);
  return routed;
}

DIR* ContextDirectoryHost::RealOpendir(const char* path) { return real_opendir(path); }
DIR* ContextDirectoryHost::RealFdopendir(int fd) { return real_fdopendir(fd); }
DIR* ContextDirectoryHost::RealOpendirAt(int dirfd, const char* path) {
  // O_DIRECTORY makes a path that is no directory fail here with ENOTDIR, and O_CLOEXEC keeps the
  // descriptor from passing through an exec.
  int fd = real_openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return nullptr;
  DIR* dir = real_fdopendir(fd);
  // On success the stream owns fd and closes it in closedir. On failure fd is still ours, and
  // closing it must not replace the errno that the caller will read.
  if (!dir) {
    int error = errno;
    real_close(fd);
    errno = error;
  }
  return dir;
}
struct dirent64* ContextDirectoryHost::RealReaddir(DIR* dir) { return real_readdir64(dir); }
void ContextDirectoryHost::RealRewinddir(DIR* dir) { real_rewinddir(dir); }
long ContextDirectoryHost::RealTelldir(DIR* dir) { return real_telldir(dir); }
void ContextDirectoryHost::RealSeekdir(DIR* dir, long location) { real_seekdir(dir, location); }
int ContextDirectoryHost::RealDirfd(DIR* dir) { return real_dirfd(dir); }
int ContextDirectoryHost::RealClosedir(DIR* dir) { return real_closedir(dir); }

int ContextDirectoryHost::MakePlaceholderFd(const std::string& routerPath,
                                            const std::string& programPath) {
  auto file = std::make_unique<FakeWeakHandleClientFile>(context_.ActiveClientFS(), routerPath,
                                                         kDirectoryHandleFlags);
  auto handle = context_.WrapAndRegisterHandle(std::move(file), -1, routerPath,
                                               kDirectoryHandleFlags, programPath);
  if (!handle || handle->fd() == -1) {
    // A failure that left errno at 0 is reported as EMFILE, so that the caller has an error to
    // show; a value already there is kept.
    if (errno == 0) errno = EMFILE;
    return -1;
  }
  return handle->fd();
}

// Placeholders must be closed through this call, since it also clears the number from the
// context's table; a number without a handle goes to the real close.
int ContextDirectoryHost::CloseFd(int fd) { return context_.CloseDirectoryFd(fd); }

bool ContextDirectoryHost::CloudFdName(int fd, std::string* name) {
  auto handle = context_.LookupHandle(fd);
  if (!handle) return false;
  *name = handle->name();
  return true;
}

std::string ContextDirectoryHost::ResolveAtPath(int dirfd, const char* path, bool* faking) {
  std::shared_ptr<HandleClientFile> handle;
  std::string full = context_.ResolveAtPath(dirfd, path, &handle);
  if (faking) {
    // The cast gives null both for a missing handle and for one of another type, so faking is then
    // set to false.
    auto* poss = dynamic_cast<PossFakingHandleClientFile*>(handle.get());
    *faking = poss && poss->isFaking();
  }
  return full;
}

uint64_t ContextDirectoryHost::NowNs() {
  // The monotonic clock is unaffected by changes to the wall clock, so differences between two
  // readings stay meaningful. A reading of 2 s and 5 ns gives 2000000005.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

int ContextDirectoryHost::Stat(const char* path, struct stat* st, bool follow) {
  // The walk's statuses must be what stat answers for the same path (the
  // virtual root, the stat cache and the permission walk included).
  return context_.Stat(path, st, follow ? 0 : 1);  // flag bit 0: do not follow
}

bool ContextDirectoryHost::CheckReadPermission(const std::string& routerPath) {
  const GlobalOptions& o = context_.Settings();
  ClientFS* fs = nullptr;
  std::string inner = context_.SelectClientFSForOp(routerPath.c_str(), 1, o.uriMode, o.cloud != 0, &fs);
  // Without a cloud back end for the path there is nothing to test here, and the answer is yes; a
  // local directory's own open reports any refusal.
  if (inner.empty() || !fs || fs == context_.Selector().GetLocalClientFS()) return true;
  return context_.CheckPathPermissions(inner, kPermRead, fs, false, true, nullptr) == 0;
}

DIR* ContextDirectoryHost::OpenDirectory(const char* path) {
  TranslatedPath tp = context_.TranslatePathNoFdLink(path, 1);
  // The ownership bit only concerns the release, so it is masked out; any other bit beside the
  // cloud value makes the path count as not cloud.
  bool cloudPath = (tp.flags & ~kTpOwned) == kTpCloud;
  DIR* dir = context_.wrap_opendir(-1, tp.path ? tp.path : path, cloudPath, 0);
  int saved = errno;
  // The release must follow the open, which may use tp.path, and errno is put back so that the
  // caller sees the open's error.
  ReleaseTranslatedPath(tp);
  errno = saved;
  return dir;
}

struct dirent* ContextDirectoryHost::ReadDirectory(DIR* dir) {
  // The stream came from the context's stream layer in OpenDirectory, so it is read and closed
  // through that layer and not by the C library directly.
  return context_.Directories().Readdir(dir);
}

void ContextDirectoryHost::CloseDirectory(DIR* dir) { (void)context_.Directories().Closedir(dir); }
