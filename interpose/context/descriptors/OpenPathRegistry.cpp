#include "interpose/context/descriptors/OpenPathRegistry.h"

#include <algorithm>
#include <chrono>

#include "common/CloudLog.h"

void OpenPathRegistry::CreateLocked(const std::string& path) {
  auto record = std::make_shared<OpenPathRecord>();
  record->path = path;
  record->pathLock.lock();
  records_.push_front(record);
  byPath_[path] = record;
}

void OpenPathRegistry::Forget(const RecordPtr& record) {
  auto it = byPath_.find(record->path);
  if (it != byPath_.end() && it->second == record) byPath_.erase(it);
  records_.remove(record);
}

std::shared_ptr<OpenPathRecord> OpenPathRegistry::LockPath(const std::string& path, bool create) {
  std::unique_lock<std::mutex> guard(mutex_);
  auto it = byPath_.find(path);
  if (!create) return it == byPath_.end() ? nullptr : it->second;
  if (it == byPath_.end()) {
    CreateLocked(path);
    return nullptr;
  }
  RecordPtr record = it->second;
  while (!record->pathLock.try_lock()) {
    lockReleased_.wait_for(guard, std::chrono::milliseconds(10));
    auto again = byPath_.find(path);
    if (again == byPath_.end()) {
      CreateLocked(path);
      return nullptr;
    }
    record = again->second;
  }
  return record;
}

void OpenPathRegistry::UnlockPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  RecordPtr record = it->second;
  if (record->fds.empty()) Forget(record);
  record->pathLock.unlock();
  lockReleased_.notify_all();
}

void OpenPathRegistry::AddFd(int fd, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  RecordPtr& slot = byPath_[path];
  if (!slot) {
    slot = std::make_shared<OpenPathRecord>();
    slot->path = path;
    records_.push_front(slot);
  }
  slot->fds.insert(fd);
  byFd_[fd] = slot;
  fdCount_.store(byFd_.size(), std::memory_order_release);
}

void OpenPathRegistry::ShareFd(int fd, int newFd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return;
  RecordPtr record = it->second;
  record->fds.insert(newFd);
  byFd_[newFd] = record;
  fdCount_.store(byFd_.size(), std::memory_order_release);
}

void OpenPathRegistry::RenumberFd(int oldFd, int newFd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byFd_.find(oldFd);
  if (it == byFd_.end()) return;
  RecordPtr record = it->second;
  record->fds.insert(newFd);
  byFd_[newFd] = record;
  record->fds.erase(oldFd);
  byFd_.erase(oldFd);
  fdCount_.store(byFd_.size(), std::memory_order_release);
}

OpenPathRegistry::Released OpenPathRegistry::ReleaseFd(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return {};
  RecordPtr record = it->second;
  record->fds.erase(fd);
  Released answer{record->fds.size(), record->deleteAfterClose.load()};
  if (answer.remaining == 0) Forget(record);
  byFd_.erase(fd);
  fdCount_.store(byFd_.size(), std::memory_order_release);
  return answer;
}

void OpenPathRegistry::RenamePath(const std::string& oldPath, const std::string& newPath) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byPath_.find(oldPath);
  if (it == byPath_.end()) return;
  RecordPtr record = it->second;
  byPath_[newPath] = record;
  record->path = newPath;
  byPath_.erase(oldPath);
}

void OpenPathRegistry::setDeleteAfterClose(const std::string& path, bool flag) {
  CloudLogPrintf(LOG_DEBUG, "setDeleteAfterClose(%s, %d)", path.c_str(), flag ? 1 : 0);
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byPath_.find(path);
  if (it != byPath_.end()) it->second->deleteAfterClose = flag;
}

uint64_t OpenPathRegistry::KeepInodeLocked(OpenPathRecord& record, uint64_t current) {
  if (record.inode == 0) record.inode = current;
  return record.inode;
}

uint64_t OpenPathRegistry::KeptInode(int fd, uint64_t current) {
  if (fdCount_.load(std::memory_order_acquire) == 0) return current;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byFd_.find(fd);
  return it == byFd_.end() ? current : KeepInodeLocked(*it->second, current);
}

uint64_t OpenPathRegistry::KeptInode(const std::string& path, uint64_t current) {
  if (fdCount_.load(std::memory_order_acquire) == 0) return current;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = byPath_.find(path);
  // A record without descriptors only holds the path lock of an open.
  if (it == byPath_.end() || it->second->fds.empty()) return current;
  return KeepInodeLocked(*it->second, current);
}

bool OpenPathRegistry::HasFd(int fd) {
  if (fdCount_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return byFd_.count(fd) != 0;
}
