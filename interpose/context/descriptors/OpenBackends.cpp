// The open back end: a routed path becomes a handle with a descriptor of
// its own. Before a new file object is made, the open tries to share a
// handle this process already has open on the path, then to take over a
// read-only handle that was closed a moment ago (the kept-handle cache).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "clientfs/FakeHandles.h"
#include "clientfs/SelectClientFS.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace {

constexpr int kTmpFile = __O_TMPFILE | O_DIRECTORY;
constexpr int kWriteOrCreate = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// Lives for one wrap_open: releases the path lock (only when the sharing
// step took it) and the descriptor slot of a new handle, slot last.
class PathOpenGuard {
 public:
  PathOpenGuard(AlternateFS& context, std::string path) : context_(context), path_(std::move(path)) {}
  ~PathOpenGuard() {
    if (pathLocked_) context_.OpenPaths().UnlockPath(path_);
    if (fd_ >= 0) context_.UnlockFdSlot(fd_);
  }
  PathOpenGuard(const PathOpenGuard&) = delete;
  PathOpenGuard& operator=(const PathOpenGuard&) = delete;

  void PathLocked() { pathLocked_ = true; }
  void SlotLocked(int fd) { fd_ = fd; }

 private:
  AlternateFS& context_;
  std::string path_;
  bool pathLocked_ = false;
  int fd_ = -1;
};

std::shared_ptr<HandleClientFile> Fail(int error) {
  errno = error;
  return nullptr;
}

// The walk's answer for a path that can only be a directory: a final "."
// or "..", a trailing "/", or a stop at a routed prefix.
constexpr int kWalkDirectoryForms = kWalkDotted | kWalkSlash | kWalkStopped;

// The access word of the permission walk for the open flags; the caller
// adds kPermCreate for a file the open will create.
int AccessWord(int flags) {
  if (flags & O_PATH) return kPermResolveOnly;
  int access = flags & O_ACCMODE;
  int word = 0;
  if (access != O_WRONLY) word |= kPermRead;
  if (access != O_RDONLY || (flags & O_TRUNC)) word |= kPermWrite;
  return word;
}

}  // namespace

std::shared_ptr<HandleClientFile> AlternateFS::wrap_open(const char* path, int flags, mode_t mode,
                                                         bool raw) {
  CloudLogPrintf(LOG_ACCESS, "wrap_open %s flag %d", path ? path : "(null)", flags);
  if (!path) return nullptr;
  if ((flags & O_ACCMODE) == 3) flags &= ~1;  // access mode 3 is O_RDWR
  if ((flags & O_ACCMODE) == O_RDONLY) flags &= ~O_SYNC;  // O_SYNC holds O_DSYNC's bit
  bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  int selectMode = (flags & O_NOFOLLOW) || exclusive ? kSelNoFollow : kSelFollow;

  ClientFS* fs = nullptr;
  int walk = 0;
  std::string t = raw ? SelectClientFSForOp(path, selectMode, kUriStrict, false, &fs, &walk)
                      : SelectClientFSForOp(path, selectMode, settings_->uriMode,
                                            settings_->cloud != 0, &fs, &walk);
  if (t.empty()) return Fail(UnresolvedPathErrno());
  if ((flags & kTmpFile) == kTmpFile) return Fail(EOPNOTSUPP);
  if (flags & O_CREAT) MarkParentListingsDirty(t.c_str(), true);
  closingPaths_.WaitForClose(t);

  PathOpenGuard guard(*this, t);
  if (!(settings_->mountMode && twineManager_)) {
    guard.PathLocked();
    ShareResult shared = FindOpenHandleByPath(t, flags, false);
    if (!shared.proceed) return nullptr;
    if (shared.handle) {
      guard.SlotLocked(shared.handle->fd());
      if ((flags & O_TRUNC) && !shared.handle->ftruncate(0)) {
        int error = errno;
        (void)CloseHandle(shared.handle->fd(), kCloseDescriptor);  // the open failed as a whole
        return Fail(error);
      }
      return shared.handle;
    }
  }
  if (auto kept = ReuseKeptHandle(t, flags)) return kept;

  bool pathOnly = flags & O_PATH;
  if (!(flags & O_CREAT) && !pathOnly && (walk & (kWalkMissing | kWalkSymlink)) ==
                                             (kWalkMissing | kWalkSymlink)) {
    return Fail(ENOENT);  // a dangling link
  }
  bool readOnly = pathOnly || (flags & O_ACCMODE) == O_RDONLY;
  if ((walk & kWalkDirectoryForms) && !readOnly) return Fail(EISDIR);
  if ((walk & kWalkSymlink) && (flags & (O_DIRECTORY | O_NOFOLLOW)) == (O_DIRECTORY | O_NOFOLLOW)) {
    return Fail(ENOTDIR);
  }
  // The second registration of the exit step, owed to the first open
  // outside the local back end, was made by the selection above.
  bool nonLocal = fs != selector_.GetLocalClientFS();
  if ((flags & O_NOFOLLOW) && !pathOnly && (walk & kWalkSymlink)) return Fail(ELOOP);

  int access = AccessWord(flags);
  if ((flags & O_CREAT) && !pathOnly) {
    int saved = errno;
    struct stat st;
    if (aggregate_.stat(t.c_str(), &st, true, nullptr) != 0 && errno == ENOENT) access |= kPermCreate;
    errno = saved;
  }
  // The walk above gave the target as the check's following stat would,
  // when it followed too, or when the back end just found nothing there.
  const bool targetWalked = selectMode == kSelFollow || (access & kPermCreate);
  if (nonLocal && CheckPathPermissions(t, access, fs, false, !(flags & O_CREAT), nullptr, targetWalked) != 0) {
    return nullptr;
  }

  std::unique_ptr<HandleClientFile> created = CreateHandleObject(flags, mode, t, t, nonLocal);
  if (!created) return nullptr;
  std::shared_ptr<HandleClientFile> handle =
      RegisterNewHandle(std::move(created), flags, t, true, true);
  if (!handle) return nullptr;
  guard.SlotLocked(handle->fd());
  return handle;
}

std::unique_ptr<HandleClientFile> AlternateFS::CreateHandleObject(int flags, mode_t mode,
                                                                  const std::string& path,
                                                                  const std::string& pathText,
                                                                  bool nonLocal) {
  auto directory = [&](int dirFlags) -> std::unique_ptr<HandleClientFile> {
    auto h = std::make_unique<FakeWeakHandleClientFile>(&aggregate_, path, dirFlags);
    if (h->fd() == -1) return nullptr;  // errno from the placeholder duplicate
    return h;
  };
  bool pathOnly = flags & O_PATH;
  bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
  if ((readOnly || pathOnly) && IsCloudRootPath(path)) return directory(flags);

  // A directory scan's next objects may already be open, downloading.
  bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (!exclusive && !(flags & (O_PATH | O_DIRECTORY | O_WRONLY | O_RDWR)) && filePrefetch_ &&
      readAhead_) {
    std::unique_ptr<ClientFile> ahead = readAhead_->CallersCache()->getClientFile(path);
    if (ahead) {
      CloudLogPrintf(LOG_DIAG, "[%s] IFP: yes cf", path.c_str());
      auto handle = WrapHandleForOpen(std::move(ahead), -1, path, flags);
      if (handle && handle->fd() == -1) {
        errno = EMFILE;
        return nullptr;
      }
      return handle;
    }
    CloudLogPrintf(LOG_DIAG, "[%s] IFP: no cf", path.c_str());
  }

  // Only an open that may create the file (O_CREAT, or an unnamed one by
  // O_TMPFILE) gives its mode a use, so only such an open reads the
  // creation mask (two calls on every other open).
  mode_t createMode = mode & 0777;
  if (flags & (O_CREAT | __O_TMPFILE)) {
    mode_t mask = umask(022);
    umask(mask);
    createMode &= ~mask;
  }
  std::unique_ptr<ClientFile> file = aggregate_.open(path.c_str(), flags, createMode);
  if (!file) {
    int error = errno;
    bool writing = (flags & O_ACCMODE) != O_RDONLY && !pathOnly;
    if (nonLocal && error == EISDIR) {
      if ((flags & O_CREAT) || writing) {
        errno = EINVAL;
        return nullptr;
      }
      return directory(flags | O_DIRECTORY);
    }
    if (nonLocal && error == ENOTDIR && pathOnly) {
      // A path-only open may name a prefix; asked for a directory, a name
      // that stats as something else stays ENOTDIR.
      struct stat st;
      if ((flags & O_DIRECTORY) && aggregate_.stat(path.c_str(), &st, true, nullptr) == 0 && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
      }
      return directory(flags | O_DIRECTORY);
    }
    if (!nonLocal && IsAboveCloudRoot(path)) return directory(flags | O_DIRECTORY);
    errno = error;
    return nullptr;
  }
  auto handle = WrapHandleForOpen(std::move(file), -1, path, flags);
  (void)pathText;  // the program's text names nothing the handle keeps
  if (handle && handle->fd() == -1) {
    errno = EMFILE;  // no placeholder duplicate to stand on
    return nullptr;
  }
  return handle;
}
