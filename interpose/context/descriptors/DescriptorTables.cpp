// The descriptor table, the handle map and the lookups every descriptor
// interposer starts with.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"

namespace {

bool IsFakingHandle(const std::shared_ptr<HandleClientFile>& h) {
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
  return poss && poss->isFaking();
}

}  // namespace

std::shared_ptr<HandleClientFile> AlternateFS::FindLocked(int fd) {
  if (fdBitmap_.Rejects(fd)) return nullptr;
  std::lock_guard<std::mutex> guard(fdTableMutex_);
  auto it = fdTable_.find(fd);
  return it == fdTable_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<HandleClientFile>> AlternateFS::OpenHandles(
    const std::function<bool(HandleClientFile&)>& keep) {
  std::vector<std::shared_ptr<HandleClientFile>> handles;
  std::set<const HandleClientFile*> seen;
  std::lock_guard<std::mutex> guard(fdTableMutex_);
  for (const auto& [fd, handle] : fdTable_) {
    if (handle && (!keep || keep(*handle)) && seen.insert(handle.get()).second) handles.push_back(handle);
  }
  return handles;
}

bool AlternateFS::IsOurs(int fd) { return FindLocked(fd) != nullptr; }

bool AlternateFS::IsOurCloudFd(int fd) { return fd != kAtFdCwd && fd != -1 && IsOurs(fd); }

std::shared_ptr<HandleClientFile> AlternateFS::AdoptAndFindHandle(int fd) {
  // Inherited descriptors are not in the table yet, so adoption comes
  // before the table lookup.
  if (!NothingToAdopt(fd)) AdoptInheritedHandleChecked(fd, -1);
  return FindLocked(fd);
}

std::shared_ptr<HandleClientFile> AlternateFS::FindHandle(int fd) { return FindLocked(fd); }

std::shared_ptr<HandleClientFile> AlternateFS::LookupHandleForDup(int fd, int newFd) {
  AdoptInheritedHandle(fd, newFd);
  return FindLocked(fd);
}

std::shared_ptr<HandleClientFile> AlternateFS::LookupFakingHandle(int fd) {
  auto h = LookupHandle(fd);
  return h && IsFakingHandle(h) ? h : nullptr;
}

std::shared_ptr<HandleClientFile> AlternateFS::FindFakingHandle(int fd) {
  auto h = FindLocked(fd);
  return h && IsFakingHandle(h) ? h : nullptr;
}

pid_t AlternateFS::LockPid() const {
  auto source = GetContextHooks().lockPidSource;
  return source ? source() : tavo::real::CurrentProcessId();
}

bool AlternateFS::InstallHandle(int fd, const std::shared_ptr<HandleClientFile>& handle) {
  if (!handle) return false;
  {
    std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
    NoteVforkChildChange(fd);
    if (!fdTable_.emplace(fd, handle).second) return false;
    fdBitmap_.Set(fd);
    std::lock_guard<std::mutex> handleGuard(handleTableMutex_);
    HandleRecord& record = handleTable_[handle.get()];
    if (!record.handle) record.handle = handle;
    record.fds.insert(fd);
  }
  auto onDup = GetContextHooks().fileLockOnDup;
  // A manager not made yet holds no locks for the new descriptor to share.
  void* manager = fileLockManager_.load(std::memory_order_acquire);
  if (manager && !settings_->mountMode && onDup) {
    onDup(manager, LockPid(), handle->fd(), fd, handle->name());
  }
  RegistryWriteScope scope(*openPaths_);
  openPaths_->ShareFd(handle->fd(), fd);
  return true;
}

std::shared_ptr<HandleClientFile> AlternateFS::RegisterNewHandle(
    std::unique_ptr<HandleClientFile> handle, int openFlags, const std::string& path,
    bool updateRegistry, bool checkSlot) {
  if (!handle) return nullptr;
  if (updateRegistry && openPaths_->rwlock.WriteLock() != 0) updateRegistry = false;
  int d = handle->fd();
  if (checkSlot) {
    bool stale = d < 0;
    if (!stale) {
      FdSlot& slot = fdSlots_->For(d);
      slot.lock.lock();
      if (slot.state == 1) {
        int saved = errno;
        stale = real_fcntl(d, F_GETFD) == -1;
        errno = saved;
      }
      if (stale) slot.lock.unlock();
      // Otherwise the slot stays locked; the open back end releases it
      // (UnlockFdSlot) at the end of its call.
    }
    if (stale) {
      handle->setFd(-1);  // its destruction must close nothing
      handle.reset();
      if (updateRegistry) openPaths_->rwlock.Unlock();
      errno = EBADF;
      return nullptr;
    }
  }
  std::shared_ptr<HandleClientFile> shared(std::move(handle));
  EnterHandle(d, shared, openFlags, path);
  if (updateRegistry) {
    openPaths_->AddFd(d, path);
    openPaths_->rwlock.Unlock();
  }
  return shared;
}

void AlternateFS::EnterHandle(int fd, const std::shared_ptr<HandleClientFile>& handle,
                              int openFlags, const std::string& path) {
  {
    std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
    NoteVforkChildChange(fd);
    fdTable_[fd] = handle;
    fdBitmap_.Set(fd);
  }
  std::lock_guard<std::mutex> handleGuard(handleTableMutex_);
  HandleRecord& record = handleTable_[handle.get()];
  if (!record.handle) record.handle = handle;
  record.fds.insert(fd);
  record.openFlags = openFlags;
  record.path = path;
}

ForgottenNumber AlternateFS::ForgetHandleRecords(int fd, const HandleClientFile* handle) {
  ForgottenNumber gone;
  {
    std::lock_guard<std::mutex> guard(handleTableMutex_);
    auto record = handleTable_.find(handle);
    if (record != handleTable_.end()) {
      gone.path = record->second.path;
      record->second.fds.erase(fd);
      if (record->second.fds.empty()) {
        gone.last = true;
        gone.openFlags = record->second.openFlags;
        handleTable_.erase(record);
      }
    }
  }
  // A number the registry still listed would pass for ours: close of the
  // local file (or pipe) that gets it next would answer EBADF and leave
  // that file open.
  RegistryWriteScope scope(*openPaths_);
  gone.registry = openPaths_->ReleaseFd(fd);
  return gone;
}

bool AlternateFS::RenumberHandle(int oldFd, int newFd,
                                 const std::shared_ptr<HandleClientFile>& handle) {
  {
    std::lock_guard<std::mutex> fdGuard(fdTableMutex_);
    NoteVforkChildChange(newFd);
    NoteVforkChildChange(oldFd);
    if (!fdTable_.emplace(newFd, handle).second) return false;
    fdBitmap_.Set(newFd);
    fdTable_.erase(oldFd);
    fdBitmap_.Clear(oldFd);
    std::lock_guard<std::mutex> handleGuard(handleTableMutex_);
    HandleRecord& record = handleTable_[handle.get()];
    if (!record.handle) record.handle = handle;
    record.fds.erase(oldFd);
    record.fds.insert(newFd);
  }
  RegistryWriteScope scope(*openPaths_);
  openPaths_->RenumberFd(oldFd, newFd);
  return true;
}

std::shared_ptr<HandleClientFile> AlternateFS::DetachHandleForClose(int fd, pid_t self) {
  if (fdBitmap_.Rejects(fd)) return nullptr;
  std::lock_guard<std::mutex> guard(fdTableMutex_);
  auto it = fdTable_.find(fd);
  if (it == fdTable_.end()) return nullptr;
  std::shared_ptr<HandleClientFile> handle = it->second;
  if (handle->ownerPid() == self) {
    NoteVforkChildChange(fd);
    fdTable_.erase(it);
    fdBitmap_.Clear(fd);
  }
  return handle;
}

int AlternateFS::LockFdSlotAndGetState(int fd) {
  if (fd < 0) return 1;
  FdSlot& slot = fdSlots_->For(fd);
  slot.lock.lock();
  return openPaths_->HasFd(fd) ? 2 : slot.state;
}

void AlternateFS::UnlockFdSlot(int fd) {
  if (fd >= 0) fdSlots_->For(fd).lock.unlock();
}

void AlternateFS::MarkFdSlotClosed(int fd) {
  if (fd >= 0) fdSlots_->For(fd).state = 1;
}

int AlternateFS::CloseUnderFdSlot(int fd) {
  if (fd < 0) return real_close(fd);
  // Under the slot lock an open cannot hand out this number between the
  // test and the real close.
  int result;
  if (LockFdSlotAndGetState(fd) == 2) {
    // A handle appeared meanwhile.
    int error = 0;
    result = CloseHandle(fd, kCloseDescriptor, &error) ? (error ? -1 : 0) : -1;
    if (result != 0) errno = error ? error : EBADF;
  } else {
    MarkFdSlotClosed(fd);
    result = real_close(fd);
  }
  int saved = errno;
  UnlockFdSlot(fd);
  errno = saved;
  return result;
}

HandleRecord AlternateFS::HandleRecordOf(const HandleClientFile* handle) {
  std::lock_guard<std::mutex> guard(handleTableMutex_);
  auto it = handleTable_.find(handle);
  return it == handleTable_.end() ? HandleRecord{} : it->second;
}
