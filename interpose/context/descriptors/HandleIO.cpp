// Context back ends of the descriptor calls that change a file's size or
// durability (truncate, fsync, ftruncate, posix_fallocate), flock, and the
// path lock of __tavo_ctl. They act on the innermost file of a handle's
// wrapper chain: a stream wrapper or a shared handle in front of it must
// neither hide an upload from fsync nor refuse a size change.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "clientfs/LocalClientFile.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "libc/RealFunctions.h"

ClientFile* AlternateFS::UnderlyingFile(HandleClientFile* handle) {
  ClientFile* at = handle;
  while (auto* poss = dynamic_cast<PossFakingHandleClientFile*>(at)) {
    ClientFile* inner = poss->wrapped();
    if (!inner) break;
    at = inner;
  }
  return at;
}

int AlternateFS::Truncate(const char* path, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ClientFS* fs = nullptr;
  std::string inner = SelectClientFSForOp(path, kSelNoFollow, settings_->uriMode,
                                          settings_->cloud != 0, &fs, nullptr);
  if (inner.empty() || !fs) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  if (fs != selector_.GetLocalClientFS() && CheckPathPermissions(inner, 2, fs, true, true, nullptr) != 0) {
    return -1;
  }
  if (!settings_->mountMode) {
    std::shared_ptr<HandleClientFile> open = FindOpenHandleByPath(inner, O_WRONLY, true).handle;
    // An open writer holds the file's data: truncating the object under it
    // would be undone by its upload.
    if (open) return UnderlyingFile(open.get())->ftruncate(length) ? 0 : -1;
  }
  const bool done = aggregate_.truncate(inner.c_str(), length);
  statCache_.Forget(inner);  // the cached size is the one before
  return done ? 0 : -1;
}

int AlternateFS::SyncHandle(const std::shared_ptr<HandleClientFile>& handle) {
  return UnderlyingFile(handle.get())->sync();
}

int AlternateFS::FtruncateHandle(const std::shared_ptr<HandleClientFile>& handle, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return UnderlyingFile(handle.get())->ftruncate(length) ? 0 : -1;
}

int AlternateFS::FallocateHandle(const std::shared_ptr<HandleClientFile>& handle, int64_t offset,
                                 int64_t length) {
  if (offset < 0 || length < 1) return EINVAL;
  int saved = errno;
  int answer = UnderlyingFile(handle.get())->posix_fallocate(offset, length);
  // Files answer a size change with true (1) and a refusal by another
  // writer with -1 and errno; posix_fallocate answers 0 or an error number.
  if (answer == 1) answer = 0;
  else if (answer < 0) answer = errno ? errno : EIO;
  errno = saved;
  return answer;
}

int AlternateFS::Flock(const std::shared_ptr<HandleClientFile>& handle, int operation, int fd) {
  auto flock = GetContextHooks().fileLockFlock;
  ClientFile* file = UnderlyingFile(handle.get());
  // A file of the local back end is a real file: its own lock is the one
  // every other process sees.
  if (auto* local = dynamic_cast<LocalClientFile*>(file)) return real_flock(local->fd(), operation);
  void* manager = flock ? FileLockManager() : nullptr;
  if (manager) {
    return flock(manager, LockPid(), handle->fd(), handle->name(), operation, fd,
                 handle->openFlags() & O_ACCMODE);
  }
  return file->flock(operation);
}

int AlternateFS::ControlPathLock(const char* path, int lock) {
  ClientFS* fs = nullptr;
  int flags = 0;
  int saved = errno;
  std::string inner =
      selector_.Walk(path, 0, settings_->uriMode, settings_->cloud != 0, &fs, &flags);
  errno = saved;  // __tavo_ctl never sets errno
  if (!fs || inner.empty()) return -1;
  (void)fs->pathLock(inner, lock != 0);  // the answer is the back end's business
  return 0;
}
