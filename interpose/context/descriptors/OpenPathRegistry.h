// OpenPathRegistry: which descriptors of this process are open on which
// translated path, and a per-path lock that serialises the open sequence of
// one path. `mutex` guards the containers and every record's fds; `rwlock`
// is taken for writing by the context around compound changes that must not
// interleave with open's sharing decision (never for reading). Lock order:
// a path lock, then rwlock, then mutex. Records are shared, so a record that
// ReleaseFd drops while another thread holds its path lock stays valid
// until that holder lets go.
// FdSlots: 256 slots (descriptor & 0xFF), each a state word and a mutex,
// that let the close body mark descriptors closed behind the context's back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/RWLock.h"
#include "interpose/context/descriptors/SlotLock.h"

struct OpenPathRecord {
  std::string path;
  std::set<int> fds;
  std::mutex pathLock;
  std::atomic<bool> deleteAfterClose{false};
  // The inode number stat reported for the file since it was opened, 0
  // until one is asked for (guarded by the registry's mutex).
  uint64_t inode = 0;
};

class OpenPathRegistry {
 public:
  struct Released {
    size_t remaining = 0;
    bool deleteAfterClose = false;
  };

  // Without create: the path's record (not locked) or null. With create:
  // null after creating a record whose path lock the caller now holds, or
  // the existing record once its path lock was acquired (waiting in 10 ms
  // slices while another thread holds it).
  std::shared_ptr<OpenPathRecord> LockPath(const std::string& path, bool create);
  void UnlockPath(const std::string& path);
  void AddFd(int fd, const std::string& path);
  void ShareFd(int fd, int newFd);
  void RenumberFd(int oldFd, int newFd);
  [[nodiscard]] Released ReleaseFd(int fd);
  void RenamePath(const std::string& oldPath, const std::string& newPath);
  void setDeleteAfterClose(const std::string& path, bool flag);
  [[nodiscard]] bool HasFd(int fd);
  // Whether any cloud descriptor is open here; without the mutex.
  [[nodiscard]] bool AnyOpen() const { return fdCount_.load(std::memory_order_acquire) != 0; }

  // The inode number a stat of an open file reports. A cloud object's number
  // changes with each new version, so another process's write would change
  // it under a program that holds the file open; sqlite, for one, compares
  // its descriptor's number with the path's before each write and refuses
  // the write when they differ. So the first number reported while the file
  // has descriptors here is kept until the last of them closes, as a local
  // file keeps its inode while it is rewritten. The file is named by one of
  // its descriptors or by its path; a file not open here answers current.
  [[nodiscard]] uint64_t KeptInode(int fd, uint64_t current);
  [[nodiscard]] uint64_t KeptInode(const std::string& path, uint64_t current);

  // Write side of the registry's read-write lock (see above).
  RWLock rwlock;

 private:
  using RecordPtr = std::shared_ptr<OpenPathRecord>;
  // Under mutex_: a new record with its path lock held by the caller.
  void CreateLocked(const std::string& path);
  // Under mutex_: removes the record from records_ and byPath_.
  void Forget(const RecordPtr& record);
  // Under mutex_: the record's kept inode number, keeping current when it
  // has none.
  static uint64_t KeepInodeLocked(OpenPathRecord& record, uint64_t current);

  std::mutex mutex_;
  std::condition_variable lockReleased_;
  std::list<RecordPtr> records_;  // newest first
  std::unordered_map<int, RecordPtr> byFd_;
  // byFd_.size(), stored under mutex_ after each change: HasFd answers a
  // process with no cloud descriptor (every close of a local one) without
  // the mutex. A snapshot either way, as the locked answer is once given.
  std::atomic<size_t> fdCount_{0};
  std::unordered_map<std::string, RecordPtr> byPath_;
};

// Holds the registry's rwlock for writing for one scope; a failed lock call
// is reported by RWLock and the section runs anyway, as the registry's
// callers expect.
class RegistryWriteScope {
 public:
  explicit RegistryWriteScope(OpenPathRegistry& r) : r_(r), locked_(r.rwlock.WriteLock() == 0) {}
  ~RegistryWriteScope() {
    if (locked_) r_.rwlock.Unlock();
  }
  RegistryWriteScope(const RegistryWriteScope&) = delete;
  RegistryWriteScope& operator=(const RegistryWriteScope&) = delete;

 private:
  OpenPathRegistry& r_;
  bool locked_;
};

struct FdSlot {
  int state = 0;  // 1 once the close body closed a foreign descriptor through the slot
  SlotLock lock;
};

// The slots of descriptor numbers, by their low eight bits, made a group of
// 64 at a time on first use: 256 slots cost three pages, which a program
// that never closes a descriptor would touch at start for nothing, and most
// programs use only the lowest group. Any thread may call For; a group,
// once made, stays for the life of the object.
class FdSlots {
 public:
  static constexpr int kCount = 256;
  static constexpr int kGroup = 64;
  FdSlots() = default;
  ~FdSlots() {
    for (auto& group : groups_) delete[] group.load(std::memory_order_acquire);
  }
  FdSlots(const FdSlots&) = delete;
  FdSlots& operator=(const FdSlots&) = delete;

  [[nodiscard]] FdSlot& For(int fd) {
    int index = fd & (kCount - 1);
    std::atomic<FdSlot*>& group = groups_[index / kGroup];
    FdSlot* slots = group.load(std::memory_order_acquire);
    if (!slots) {
      // Two threads may make the group at once: the first store wins.
      FdSlot* made = new FdSlot[kGroup];
      if (group.compare_exchange_strong(slots, made, std::memory_order_acq_rel)) {
        slots = made;
      } else {
        delete[] made;
      }
    }
    return slots[index % kGroup];
  }

 private:
  std::atomic<FdSlot*> groups_[kCount / kGroup] = {};
};
