// FileLockManager: flock and fcntl record locks on files that have no
// kernel file behind them (cloud files, whose descriptors stand on a
// "/dev/null" placeholder). Each locked path has an entry keyed by the
// 16-byte BLAKE3 hash of its name; within the process the entries arbitrate
// between owners (pids under a mount server), and across processes the
// requests are repeated on two empty local lock files per path
// ("tavo_fl_<hex>" for flock, "tavo_pl_<hex>" for record locks), where the
// kernel arbitrates. Any thread; all work on one path runs under its
// stripe mutex (64 stripes), the stripe before the global mutex. Blocking
// kernel waits run with the stripe released.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "locks/RecordRanges.h"

enum class FileLockMode : int32_t {
  InProcessOnly = 0,          // only the in-process tables
  LockFilesOnly = 1,          // flock only on lock files; record locks on both
  InProcessAndLockFiles = 2,  // both
};

// "InProcessOnly", "LockFilesOnly", "InProcessAndLockFiles", or "".
[[nodiscard]] const char* FileLockModeName(FileLockMode mode);

class FileLockManager {
 public:
  // An empty folder means "/tmp/"; a missing trailing '/' is added. With
  // skipOwnPid every call for the process's own pid succeeds at once.
  FileLockManager(FileLockMode mode, std::string lockFolder, bool skipOwnPid);
  ~FileLockManager();
  FileLockManager(const FileLockManager&) = delete;
  FileLockManager& operator=(const FileLockManager&) = delete;

  // flock(2) for descriptor fd of the handle opened as handleFd on path.
  int flock(pid_t pid, int handleFd, const std::string& path, int operation, int fd);
  // fcntl F_GETLK/F_SETLK/F_SETLKW and the open-file-description forms;
  // position and size are the handle's, accessMode its O_ACCMODE bits.
  int posix_lock(pid_t pid, const std::string& path, int handleFd, int64_t position,
                 int64_t size, int accessMode, int command, struct flock* lock);
  // Before descriptor fd of the handle is closed; keeps errno.
  void onClose(pid_t pid, int handleFd, int fd, const std::string& path);
  // After descriptor newFd is installed for the handle.
  void onDup(pid_t pid, int handleFd, int newFd, const std::string& path);
  // In a fork child: fresh mutexes; the parent's record locks are not ours.
  void onForkChild();
  // Wakes the waiters, waits for them, releases the lock files.
  void Shutdown();

  [[nodiscard]] const std::string& lockFolder() const { return lockFolder_; }
  [[nodiscard]] FileLockMode mode() const { return mode_; }
  // Entries currently held (for tests: an idle path leaves none).
  [[nodiscard]] size_t EntryCount();
  // Threads waiting for an in-process lock.
  [[nodiscard]] uint64_t WaitingThreads() const { return waiters_; }

  using PathKey = std::array<uint8_t, 16>;
  struct FileEntry;

 private:
  struct Stripe {
    std::mutex mutex;
    std::condition_variable cond;
  };
  struct Sync {
    Stripe stripes[64];
    std::mutex global;
    std::condition_variable globalCond;
  };
  using StripeLock = std::unique_lock<std::mutex>;

  [[nodiscard]] Stripe& StripeOf(const PathKey& key) { return sync_->stripes[key[0] % 64]; }
  // False when shut-down had begun; waits at most ms on the stripe.
  bool WaitOnStripe(Stripe& stripe, StripeLock& held, int ms);
  std::shared_ptr<FileEntry> FindEntry(const PathKey& key);
  std::shared_ptr<FileEntry> GetOrCreateEntry(const PathKey& key);
  std::shared_ptr<FileEntry> EntryFor(const PathKey& key);
  void DropEntryIfIdle(const PathKey& key);
  // Clears the deadlock check's record of a wait a cancel cut short.
  void ForgetRecordWait(const PathKey& key, pid_t pid, const struct flock& request);
  [[nodiscard]] bool SkipsPid(pid_t pid) const;

  // 0 granted or released, 1 nothing to do, 2 conflict with LOCK_NB,
  // 3 must wait.
  int FlockInProcess(Stripe& stripe, pid_t pid, int handleFd, const PathKey& key, int operation);
  // 0 done, 1 nothing to do, 2 conflict (F_SETLK), 3 must wait, 4 deadlock.
  int RecordLockInProcess(Stripe& stripe, pid_t pid, const PathKey& key, int command,
                          struct flock* lock);
  int OfdLock(StripeLock& held, const PathKey& key, pid_t pid, int handleFd, int command,
              struct flock* lock);

  std::atomic<uint64_t> waiters_{0};
  WaitGraph waitGraph_;
  std::atomic<bool> shuttingDown_{false};
  std::string lockFolder_;
  FileLockMode mode_;
  bool skipOwnPid_;
  Sync* sync_;  // replaced, never freed, in a fork child
  std::map<PathKey, std::shared_ptr<FileEntry>> files_;
};
