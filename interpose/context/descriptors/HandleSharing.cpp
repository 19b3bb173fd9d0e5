// A second open of a path this process has open shares the file object
// (one object per file, as one inode serves a local file): the first
// handle goes behind a SharedHandleClientFile and every further open gets
// a clone with its own descriptor and position. Also the kept-handle cache
// step of open and the replacement of a handle in the tables.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "clientfs/FakeHandles.h"
#include "clientfs/SharedHandleClientFile.h"
#include "common/CloudLog.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace {
constexpr int kWriteOrCreate = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
}  // namespace

// The first handle, in ascending descriptor order, that can serve flags.
// The record's descriptors change only under the registry's rwlock, which
// the caller holds for writing.
std::shared_ptr<HandleClientFile> AlternateFS::ShareCandidate(const std::string& path, int flags) {
  std::shared_ptr<OpenPathRecord> record = openPaths_->LockPath(path, false);
  if (!record) return nullptr;
  for (int fd : record->fds) {
    std::shared_ptr<HandleClientFile> h = FindLocked(fd);
    if (h && h->fd() != -1 && h->canShareFor(flags)) return h;
  }
  return nullptr;
}

std::shared_ptr<HandleClientFile> AlternateFS::OpenWriterOf(const std::string& path) {
  RegistryWriteScope scope(*openPaths_);
  std::shared_ptr<OpenPathRecord> record = openPaths_->LockPath(path, false);
  if (!record) return nullptr;
  for (int fd : record->fds) {
    std::shared_ptr<HandleClientFile> h = FindLocked(fd);
    if (h && h->fd() != -1 && (h->openFlags() & (O_WRONLY | O_RDWR))) return h;
  }
  return nullptr;
}

AlternateFS::ShareResult AlternateFS::FindOpenHandleByPath(const std::string& path, int flags,
                                                           bool query) {
  if (!query) (void)openPaths_->LockPath(path, true);  // released by the open's guard
  RegistryWriteScope scope(*openPaths_);
  std::shared_ptr<HandleClientFile> candidate = ShareCandidate(path, flags);
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && !query) {
    // The file is open here, so it exists: an exclusive create must fail
    // rather than hand out another descriptor on it. A file removed while
    // open (unlinked state) does not count.
    std::shared_ptr<HandleClientFile> open = ShareCandidate(path, O_RDONLY);
    if (open && !(open->stateFlags() & kStateUnlinked)) {
      errno = EEXIST;
      return {nullptr, false};
    }
  }
  if (!candidate) return {};
  if (query) return {candidate, true};
  if (dynamic_cast<FakeWeakHandleClientFile*>(candidate.get())) return {};

  auto shared = std::dynamic_pointer_cast<SharedHandleClientFile>(candidate);
  int newFd = real_dup(candidate->fd());
  if (newFd == -1) {
    if (!shared) return {};
    int error = errno;
    real_fprintf(stderr, "ERROR: unable to dup handle %d[%s]\n", candidate->fd(), strerror(error));
    CloudLogPrintf(LOG_ERROR, "Unable to clone shared file object %s handle %i may be bad.\n",
                   candidate->name().c_str(), candidate->fd());
    errno = error;
    return {nullptr, false};
  }
  if (!shared) {
    shared = std::make_shared<SharedHandleClientFile>(candidate);
    if (!ReplaceHandle(candidate, shared)) {
      // Nobody else could have removed the record while the registry is
      // held; give the descriptor back and open a file of its own.
      real_close(newFd);
      return {};
    }
  }
  std::shared_ptr<HandleClientFile> clone =
      RegisterNewHandle(shared->Clone(newFd, flags), flags & O_ACCMODE, path, false, true);
  if (!clone) return {nullptr, false};
  openPaths_->AddFd(clone->fd(), path);
  return {clone, true};
}

bool AlternateFS::ReplaceHandle(const std::shared_ptr<HandleClientFile>& oldHandle,
                                const std::shared_ptr<HandleClientFile>& newHandle) {
  std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
  std::lock_guard<std::mutex> handleGuard(handleTableMutex_);
  auto old = handleTable_.find(oldHandle.get());
  if (old == handleTable_.end()) return false;
  HandleRecord moved = std::move(old->second);
  handleTable_.erase(old);
  HandleRecord& record = handleTable_[newHandle.get()];
  if (!record.handle) record.handle = newHandle;
  record.fds = moved.fds;
  record.openFlags = moved.openFlags;
  record.path = moved.path;
  for (int fd : record.fds) {
    NoteVforkChildChange(fd);
    fdTable_[fd] = newHandle;
  }
  return true;
}

// Takes path's entry out of the kept-handle cache; the handle or null.
std::shared_ptr<HandleClientFile> AlternateFS::TakeKept(const std::string& path) {
  std::shared_ptr<HandleClientFile> handle;
  bool locked = keptLock_.WriteLock() == 0;
  auto it = keptByPath_.find(path);
  if (it != keptByPath_.end()) {
    handle = std::move(it->second.handle);
    auto tick = keptByTick_.find(it->second.expiresAt);
    if (tick != keptByTick_.end()) {
      tick->second.erase(path);
      if (tick->second.empty()) keptByTick_.erase(tick);
    }
    keptByPath_.erase(it);
  }
  if (locked) keptLock_.Unlock();
  return handle;
}

std::shared_ptr<HandleClientFile> AlternateFS::ReuseKeptHandle(const std::string& path, int flags) {
  if (keepTicks_ == 0) return nullptr;
  {
    bool locked = keptLock_.ReadLock() == 0;
    bool present = keptByPath_.count(path) != 0;
    if (locked) keptLock_.Unlock();
    if (!present) return nullptr;
  }
  std::shared_ptr<HandleClientFile> handle = TakeKept(path);
  if (!handle) return nullptr;
  if (flags & kWriteOrCreate) {
    // A writing open must see the file as the cloud has it, not as the
    // kept reader cached it.
    (void)CloseHandleObject(handle);
    return nullptr;
  }
  (void)handle->lseek(0, SEEK_SET);  // a failure shows on the first read
  int d = handle->fd();
  // Parked, the number was kept out of programs exec starts; reopened, it
  // goes to them as this open asks, as a new number would.
  SetCloseOnExec(d, flags & O_CLOEXEC);
  EnterHandle(d, handle, flags, path);
  RegistryWriteScope scope(*openPaths_);
  openPaths_->AddFd(d, path);
  return handle;
}
