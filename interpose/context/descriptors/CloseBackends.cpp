// The one close step of the context: every way a program stops using one
// of our descriptors (close, fclose, dup2 onto it, the end of vfork, exit)
// removes it from the tables here and decides what becomes of its handle
// when the last descriptor goes: closed, or kept for a moment so that an
// immediate read-only re-open finds it (closekeepcache). A handle that a
// forked child inherited is only forgotten; its owner closes it.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "clientfs/FakeHandles.h"
#include "clientfs/SharedHandleClientFile.h"
#include "common/CloudLog.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"

namespace {

constexpr int kWriteOrCreate = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// Ends the closing bracket of a path on every way out.
class ClosingScope {
 public:
  ClosingScope(ClosingPaths& paths, std::string path) : paths_(paths), path_(std::move(path)) {
    paths_.SetInClosing(path_);
  }
  ~ClosingScope() { paths_.SetCloseCompleted(path_); }
  ClosingScope(const ClosingScope&) = delete;
  ClosingScope& operator=(const ClosingScope&) = delete;

 private:
  ClosingPaths& paths_;
  std::string path_;
};

// The closing bracket of handle's path while a close of it runs; none for
// a directory or path-only descriptor, which has no file behind it.
std::unique_ptr<ClosingScope> BracketClose(ClosingPaths& paths, HandleClientFile& handle) {
  if (dynamic_cast<FakeWeakHandleClientFile*>(&handle)) return nullptr;
  return std::make_unique<ClosingScope>(paths, handle.name());
}

// The first FakeHandleClientFile or SharedHandleClientFile of the chain
// stops owning its descriptor: something else closes or replaces it now.
// Only that object's own descriptor is given up; closing a duplicate
// leaves the handle owning its descriptor, else nothing would ever close it.
void DisownDescriptor(HandleClientFile* handle, int fd, bool always) {
  ClientFile* at = handle;
  while (auto* poss = dynamic_cast<PossFakingHandleClientFile*>(at)) {
    if (dynamic_cast<FakeHandleClientFile*>(poss) || dynamic_cast<SharedHandleClientFile*>(poss)) {
      if (always || poss->fd() == fd) poss->releaseFd();
      return;
    }
    at = poss->wrapped();
  }
}

}  // namespace

bool AlternateFS::CloseHandle(int fd, int mode, int* error) {
  if (error) *error = 0;
  std::shared_ptr<HandleClientFile> handle = FindLocked(fd);
  if (!handle) return false;
  return CloseFoundHandle(fd, mode, error, std::move(handle));
}

bool AlternateFS::CloseFoundHandle(int fd, int mode, int* error,
                                   std::shared_ptr<HandleClientFile> handle) {
  std::unique_ptr<ClosingScope> closing = BracketClose(closingPaths_, *handle);
  handle = FindLocked(fd);  // another thread may have changed the entry meanwhile
  if (!handle) return false;
  std::string name = handle->name();

  ReleaseLocksOfClosedFd(fd, handle->fd(), name);
  (void)RefreshHandleOwnership(handle, true);  // refreshes the state; the answer is not needed
  if (mode == kCloseReplaced || mode == kCloseStreamOwn || mode == kCloseVforkEnd) {
    DisownDescriptor(handle.get(), fd, mode == kCloseVforkEnd);
  }

  const pid_t self = tavo::real::CurrentProcessId();
  if (handle->ownerPid() != self) {
    // Inherited through fork: forget the number. Only close() closes the
    // kernel descriptor here; fclose and dup2 make their own real call, and
    // after vfork the descriptor is the parent's.
    {
      std::lock_guard<std::mutex> guard(fdTableMutex_);
      NoteVforkChildChange(fd);
      fdTable_.erase(fd);
      fdBitmap_.Clear(fd);
    }
    if (mode == kCloseDescriptor) real_close(fd);
    return true;
  }

  std::shared_ptr<HandleClientFile> detached = DetachHandleForClose(fd, self);
  if (!detached) {
    OpenPathRegistry::Released r;
    {
      RegistryWriteScope scope(*openPaths_);
      r = openPaths_->ReleaseFd(fd);
    }
    CloudLogPrintf(LOG_DEBUG,
                   "closeHandle early return (no hcf) for handle %d: delete_after_close=%d "
                   "still_open=%zu",
                   fd, r.deleteAfterClose ? 1 : 0, r.remaining);
    return false;
  }
  // The program's close of the handle's own descriptor leaves the number
  // open for the handle: close-on-exec once it is clear that the handle
  // outlives this call, which the usual close, the last, does not.
  const bool ownNumberStays = mode == kCloseDescriptor && fd == handle->fd();
  if (mode != kCloseVforkEnd && !ownNumberStays) {
    if (mode != kCloseDescriptor) {
      SetCloseOnExec(fd);
    } else {
      real_close(fd);
    }
  }

  ForgottenNumber gone = ForgetHandleRecords(fd, handle.get());
  RemoveMovedAsideFile(gone);
  if (!gone.last) {
    if (ownNumberStays) SetCloseOnExec(fd);  // a duplicate still uses the handle
    return true;
  }
  ParkOrClose(handle, gone.path, gone.openFlags, error, ownNumberStays);
  // What was cached of the file before its writes is past.
  if (gone.openFlags & (O_WRONLY | O_RDWR | O_TRUNC)) statCache_.Forget(gone.path);
  return true;
}

void AlternateFS::ReleaseLocksOfClosedFd(int fd, int handleFd, const std::string& name) {
  auto onClose = GetContextHooks().fileLockOnClose;
  // A manager not made yet holds no locks to release.
  void* manager = fileLockManager_.load(std::memory_order_acquire);
  if (!manager || !onClose) return;
  int saved = errno;
  onClose(manager, LockPid(), handleFd, fd, name);
  errno = saved;
}

void AlternateFS::RemoveMovedAsideFile(const ForgottenNumber& gone) {
  CloudLogPrintf(LOG_DEBUG, "closeResult for %s: delete_after_close=%d still_open=%zu",
                 gone.path.c_str(), gone.registry.deleteAfterClose ? 1 : 0,
                 gone.registry.remaining);
  if (gone.registry.remaining != 0 || !gone.registry.deleteAfterClose) return;
  CloudLogPrintf(LOG_DEBUG,
                 "Deleting unlinked rename target file %s after all handles have been closed",
                 gone.path.c_str());
  // The close succeeds whatever the removal answers. An object remove
  // takes no folder, and a folder renamed over was empty: rmdir takes it.
  if (aggregate_.remove(gone.path.c_str()) != 0 && errno == EISDIR)
    (void)aggregate_.rmdir(gone.path.c_str());
}

void AlternateFS::ReleaseClosedNumber(int fd, const std::shared_ptr<HandleClientFile>& handle) {
  std::unique_ptr<ClosingScope> closing = BracketClose(closingPaths_, *handle);
  ForgottenNumber gone = ForgetHandleRecords(fd, handle.get());
  RemoveMovedAsideFile(gone);
  // Closed, never kept for a re-open as close may keep it: the descriptor
  // a kept handle stands on may be gone with the range.
  if (gone.last) (void)CloseHandleObject(handle);
}

void AlternateFS::ParkOrClose(const std::shared_ptr<HandleClientFile>& handle,
                              const std::string& path, int openFlags, int* error, bool ownNumber) {
  auto finalClose = [&](const std::shared_ptr<HandleClientFile>& h) {
    if (CloseHandleObject(h) != 0 && error) *error = EIO;
  };
  if (keepTicks_ == 0) return finalClose(handle);
  if (openFlags & kWriteOrCreate) {
    // A reader kept from before would serve stale data after this write.
    if (auto kept = TakeKept(path)) (void)CloseHandleObject(kept);
    return finalClose(handle);
  }
  // Before it is parked: from then on another thread may take it.
  if (ownNumber) SetCloseOnExec(handle->fd());
  if (!KeepHandle(path, handle)) finalClose(handle);  // the path already has a kept handle
}

int AlternateFS::CloseHandleObject(const std::shared_ptr<HandleClientFile>& handle) {
  if (!handle) return 0;
  RecordTransferStats(handle);
  return handle->close();
}

void AlternateFS::MarkOpenHandlesUnlinked(const std::string& path, int flags) {
  // Every file open on the path, also one that is never shared (a file
  // being written): its later uploads must not bring the name back.
  std::vector<std::shared_ptr<HandleClientFile>> open;
  {
    RegistryWriteScope scope(*openPaths_);
    if (std::shared_ptr<OpenPathRecord> record = openPaths_->LockPath(path, false))
      for (int fd : record->fds)
        if (std::shared_ptr<HandleClientFile> h = FindLocked(fd)) open.push_back(std::move(h));
  }
  for (const std::shared_ptr<HandleClientFile>& h : open) {
    // One that could be shared is foreign as well: never shared again.
    h->setState(h->canShareFor(flags) ? kStateForeign | kStateUnlinked : kStateUnlinked);
  }
}
