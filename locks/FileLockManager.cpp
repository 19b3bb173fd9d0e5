#include "locks/FileLockManager.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/Blake3Hash.h"
#include "common/LogMessage.h"
#include "locks/CancelScope.h"
#include "locks/LockFiles.h"

namespace {

constexpr int kOfdGetlk = 36;
constexpr int kOfdSetlk = 37;
constexpr int kOfdSetlkw = 38;

FileLockManager::PathKey KeyOf(const std::string& path) { return Blake3Hash16(path); }

std::string HexOf(const FileLockManager::PathKey& key) {
  char hex[33];
  Blake3HexDigest(key, hex);
  return hex;
}

std::string OwnerText(pid_t pid, int handleFd) {
  return std::to_string(pid) + "_" + std::to_string(handleFd);
}

bool Traces() { return DebugLevelAtLeast(CurrentLogOptions(), 2); }

void TraceFlock(const std::string& path, pid_t pid, int fd, int op, const char* what) {
  if (Traces())
    LogMessage(CurrentLogOptions(), 2)
        .Printf("FileLockManager::flock %s pid:%d fd:%d op:%d %s\n", path.c_str(), pid, fd, op,
                what);
}

void TraceRecord(const std::string& path, pid_t pid, int fd, int command, const char* what) {
  if (Traces())
    LogMessage(CurrentLogOptions(), 2)
        .Printf("FileLockManager::posix_lock %s pid:%d fd:%d cmd:%d %s\n", path.c_str(), pid, fd,
                command, what);
}

std::string ShutdownText(uint64_t waiters) {
  return "in shutdown, skipping wait (" + std::to_string(waiters) + ")";
}

bool FlockConflicts(int requested, int held) {
  int want = requested & (LOCK_SH | LOCK_EX);
  int have = held & (LOCK_SH | LOCK_EX);
  return (want == LOCK_SH && have == LOCK_EX) || (want == LOCK_EX && have != 0);
}

int Fail(int error) {
  errno = error;
  return -1;
}

// The plain command behind an open-file-description one.
int PlainCommand(int command) {
  if (command == kOfdGetlk) return F_GETLK;
  if (command == kOfdSetlk) return F_SETLK;
  if (command == kOfdSetlkw) return F_SETLKW;
  return command;
}

}  // namespace

const char* FileLockModeName(FileLockMode mode) {
  switch (mode) {
    case FileLockMode::InProcessOnly: return "InProcessOnly";
    case FileLockMode::LockFilesOnly: return "LockFilesOnly";
    case FileLockMode::InProcessAndLockFiles: return "InProcessAndLockFiles";
  }
  return "";
}

FileLockManager::FileLockManager(FileLockMode mode, std::string lockFolder, bool skipOwnPid)
    : lockFolder_(lockFolder.empty() ? std::string("/tmp/") : std::move(lockFolder)),
      mode_(mode),
      skipOwnPid_(skipOwnPid),
      sync_(new Sync()) {
  if (lockFolder_.back() != '/') lockFolder_ += '/';
  LogMessage(CurrentLogOptions(), 3)
      .Printf("FileLockManager initialized. mode:%s lock path:%s\n", FileLockModeName(mode_),
              lockFolder_.c_str());
}

FileLockManager::~FileLockManager() {
  Shutdown();
  files_.clear();
  delete sync_;
}

bool FileLockManager::SkipsPid(pid_t pid) const { return skipOwnPid_ && pid == getpid(); }

size_t FileLockManager::EntryCount() {
  std::lock_guard<std::mutex> guard(sync_->global);
  return files_.size();
}

bool FileLockManager::WaitOnStripe(Stripe& stripe, StripeLock& held, int ms) {
  {
    std::lock_guard<std::mutex> guard(sync_->global);
    if (shuttingDown_) return false;
    ++waiters_;
  }
  // Also when a cancelled thread unwinds out of the wait.
  struct Leave {
    FileLockManager& manager;
    ~Leave() {
      std::lock_guard<std::mutex> guard(manager.sync_->global);
      --manager.waiters_;
      manager.sync_->globalCond.notify_all();
    }
  } leave{*this};
  if (ms > 0) stripe.cond.wait_for(held, std::chrono::milliseconds(ms));
  return true;
}

std::shared_ptr<FileLockManager::FileEntry> FileLockManager::FindEntry(const PathKey& key) {
  std::lock_guard<std::mutex> guard(sync_->global);
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<FileLockManager::FileEntry> FileLockManager::GetOrCreateEntry(const PathKey& key) {
  auto entry = std::make_shared<FileEntry>(lockFolder_, HexOf(key), mode_);
  std::lock_guard<std::mutex> guard(sync_->global);
  return files_.emplace(key, entry).first->second;
}

std::shared_ptr<FileLockManager::FileEntry> FileLockManager::EntryFor(const PathKey& key) {
  std::shared_ptr<FileEntry> entry = FindEntry(key);
  return entry ? entry : GetOrCreateEntry(key);
}

void FileLockManager::DropEntryIfIdle(const PathKey& key) {
  std::lock_guard<std::mutex> guard(sync_->global);
  auto it = files_.find(key);
  if (it != files_.end() && it->second->Idle()) files_.erase(it);
}

void FileLockManager::ForgetRecordWait(const PathKey& key, pid_t pid,
                                       const struct flock& request) {
  LockRange range = *RequestRange(request.l_start, request.l_len);
  std::lock_guard<std::mutex> guard(sync_->global);
  waitGraph_.ClearWaits(key, pid, range.low, static_cast<uint64_t>(RangeLength(range)),
                        request.l_type == F_WRLCK);
}

int FileLockManager::FlockInProcess(Stripe& stripe, pid_t pid, int handleFd, const PathKey& key,
                                    int operation) {
  std::shared_ptr<FileEntry> entry = FindEntry(key);
  if (!entry) {
    if (operation == LOCK_UN) return 1;
    entry = GetOrCreateEntry(key);
  }
  std::string owner = OwnerText(pid, handleFd);
  if (operation == LOCK_UN) {
    if (!entry->flockOwners.erase(owner)) return 1;
    stripe.cond.notify_all();
    return 0;
  }
  for (const auto& [text, other] : entry->flockOwners) {
    if (text != owner && FlockConflicts(operation, other.operation))
      return (operation & LOCK_NB) ? 2 : 3;
  }
  FlockOwner& mine = entry->flockOwners[owner];
  mine.operation = operation;
  mine.pid = pid;
  stripe.cond.notify_all();
  return 0;
}

int FileLockManager::flock(pid_t pid, int handleFd, const std::string& path, int operation,
                           int fd) {
  if (SkipsPid(pid)) return 0;
  CancelsDeferred deferCancels;
  PathKey key = KeyOf(path);
  Stripe& stripe = StripeOf(key);
  StripeLock held(stripe.mutex);

  if (mode_ != FileLockMode::LockFilesOnly) {
    int base = operation & ~LOCK_NB;
    if (operation != LOCK_UN && base != LOCK_SH && base != LOCK_EX) return Fail(EINVAL);
    int result = 1;
    while (!shuttingDown_) {
      result = FlockInProcess(stripe, pid, handleFd, key, operation);
      if (result == 3) {
        if (!WaitOnStripe(stripe, held, 10) || shuttingDown_) {
          // Shut-down ends the wait: the caller has no lock.
          TraceFlock(path, pid, handleFd, operation, ShutdownText(waiters_).c_str());
          DropEntryIfIdle(key);
          return Fail(EINTR);
        }
        continue;
      }
      if (result == 0) TraceFlock(path, pid, handleFd, operation, "returning completed");
      if (result == 2) {
        TraceFlock(path, pid, handleFd, operation, "returning EWOULDBLOCK");
        return Fail(EAGAIN);
      }
      break;
    }
    if (result != 0 || mode_ == FileLockMode::InProcessOnly) {
      DropEntryIfIdle(key);
      return 0;
    }
  }

  // Mode InProcessAndLockFiles: the process's one share is the handle's;
  // LockFilesOnly: each program descriptor has its own.
  int lockKey = mode_ == FileLockMode::InProcessAndLockFiles ? handleFd : fd;
  std::shared_ptr<FileEntry> entry = EntryFor(key);
  int result;
  while ((result = entry->FlockLockFile(held, pid, lockKey, operation)) == -2 && !shuttingDown_) {
    // The entry may have gone while the stripe was free.
    entry = EntryFor(key);
  }
  if (operation & LOCK_UN) stripe.cond.notify_all();
  if (result != 0) {
    int saved = errno;
    if (mode_ != FileLockMode::LockFilesOnly) {
      (void)FlockInProcess(stripe, pid, handleFd, key, LOCK_UN);
      stripe.cond.notify_all();
    }
    DropEntryIfIdle(key);
    errno = result == -2 ? EINTR : saved;
    return -1;
  }
  TraceFlock(path, pid, handleFd, operation, "returning completed");
  DropEntryIfIdle(key);
  return 0;
}

int FileLockManager::RecordLockInProcess(Stripe& stripe, pid_t pid, const PathKey& key,
                                         int command, struct flock* lock) {
  std::shared_ptr<FileEntry> entry = FindEntry(key);
  if (!entry) {
    if (lock->l_type == F_UNLCK && command != F_GETLK) return 1;
    entry = GetOrCreateEntry(key);
  }
  // The caller has made the request absolute and checked its range.
  LockRange range = *RequestRange(lock->l_start, lock->l_len);
  bool isWrite = lock->l_type == F_WRLCK;
  uint64_t length = static_cast<uint64_t>(RangeLength(range));

  if (command == F_GETLK) {
    for (const auto& [other, owner] : entry->recordOwners) {
      if (other == pid) continue;
      if (std::optional<RecordBlocker> b = RecordConflict(owner, range, isWrite)) {
        lock->l_type = b->type;
        lock->l_whence = SEEK_SET;
        lock->l_start = static_cast<off_t>(b->range.low);
        lock->l_len = RangeLength(b->range);
        lock->l_pid = b->pid;
        return 0;
      }
    }
    lock->l_type = F_UNLCK;
    return 0;
  }

  if (lock->l_type == F_UNLCK) {
    auto mine = entry->recordOwners.find(pid);
    if (mine == entry->recordOwners.end()) return 1;
    mine->second.ClearRange(range);
    if (mine->second.IsEmpty()) entry->recordOwners.erase(mine);
    stripe.cond.notify_all();
    return 0;
  }

  {
    std::lock_guard<std::mutex> guard(sync_->global);
    waitGraph_.ClearWaits(key, pid, range.low, length, isWrite);
    bool conflict = false;
    for (const auto& [other, owner] : entry->recordOwners) {
      if (other == pid || !RecordConflict(owner, range, isWrite)) continue;
      if (command == F_SETLK) return 2;
      if (waitGraph_.PathExists(other, pid)) {
        waitGraph_.ClearWaits(key, pid, range.low, length, isWrite);
        return 4;
      }
      waitGraph_.AddWait(key, pid, other, range.low, length, isWrite);
      conflict = true;
    }
    if (conflict) return 3;
    waitGraph_.ClearWaits(key, pid, range.low, length, isWrite);
  }
  entry->recordOwners[pid].SetRange(range, isWrite, pid);
  stripe.cond.notify_all();
  return 0;
}

int FileLockManager::posix_lock(pid_t pid, const std::string& path, int handleFd,
                                int64_t position, int64_t size, int accessMode, int command,
                                struct flock* lock) {
  if (SkipsPid(pid)) return 0;
  if (!lock) return Fail(EINVAL);
  const int plain = PlainCommand(command);
  if (plain != F_GETLK && plain != F_SETLK && plain != F_SETLKW) return Fail(EINVAL);
  if (lock->l_type < 0 || lock->l_type > 2 || lock->l_whence < 0 || lock->l_whence > 2)
    return Fail(EINVAL);
  if (plain == F_GETLK && lock->l_type == F_UNLCK) return Fail(EINVAL);
  // As the kernel: a lock the open's access mode cannot take is EBADF, and
  // only when setting one.
  if (plain != F_GETLK && ((lock->l_type == F_RDLCK && accessMode == O_WRONLY) ||
                           (lock->l_type == F_WRLCK && accessMode == O_RDONLY)))
    return Fail(EBADF);
  if (command != plain && lock->l_pid != 0) return Fail(EINVAL);

  // The lock files are locked at the served file's offsets, so the request
  // becomes absolute here: the lock file's own position and size are 0.
  struct flock request = *lock;
  int64_t base = lock->l_whence == SEEK_CUR ? position : lock->l_whence == SEEK_END ? size : 0;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(base + lock->l_start);
  if (!RequestRange(request.l_start, request.l_len)) return Fail(EINVAL);

  CancelsDeferred deferCancels;
  PathKey key = KeyOf(path);
  Stripe& stripe = StripeOf(key);
  StripeLock held(stripe.mutex);

  if (command != plain) {
    // Open-file-description locks belong to the open handle, which the
    // kernel arbitrates on the handle's own lock descriptor.
    if (mode_ == FileLockMode::InProcessOnly) return Fail(EINVAL);
    std::shared_ptr<FileEntry> entry = EntryFor(key);
    int result;
    while ((result = entry->OfdLockFile(held, OwnerText(pid, handleFd), handleFd, command,
                                        &request)) == -2 &&
           !shuttingDown_)
      entry = EntryFor(key);
    if (result == -2) result = Fail(EINTR);
    if (result == 0 && plain == F_GETLK) {
      if (request.l_type == F_UNLCK) lock->l_type = F_UNLCK;
      else *lock = request;
    }
    DropEntryIfIdle(key);
    return result;
  }

  const struct flock asked = request;
  while (!shuttingDown_) {
    int result = RecordLockInProcess(stripe, pid, key, plain, &request);
    if (result == 0) {
      TraceRecord(path, pid, handleFd, command, "returning completed");
      if (plain == F_GETLK && request.l_type != F_UNLCK) {
        *lock = request;
        return 0;
      }
      break;
    }
    if (result == 1) return 0;
    if (result == 2) {
      TraceRecord(path, pid, handleFd, command, "returning EWOULDBLOCK");
      return Fail(EACCES);
    }
    if (result == 4) {
      TraceRecord(path, pid, handleFd, command, "returning deadlock avoided");
      return Fail(EDEADLK);
    }
    if (result == 3) {
      // Only F_SETLKW waits here. A cancel in the wait must not leave the
      // wait recorded, or the deadlock check would see it for ever.
      UndoUnlessKept forgetWait([&] { ForgetRecordWait(key, pid, request); });
      bool waited;
      {
        CancelsInWait cancellable;
        waited = WaitOnStripe(stripe, held, 10);
      }
      forgetWait.Keep();
      if (!waited || shuttingDown_) {
        TraceRecord(path, pid, handleFd, command, ShutdownText(waiters_).c_str());
        return Fail(EINTR);
      }
      continue;
    }
    break;
  }

  if (mode_ == FileLockMode::InProcessOnly) {
    DropEntryIfIdle(key);
    if (plain == F_GETLK) lock->l_type = F_UNLCK;
    return 0;
  }
  auto dropInProcessGrant = [&] {
    if (plain != F_GETLK && asked.l_type != F_UNLCK) {
      struct flock undo = asked;
      undo.l_type = F_UNLCK;
      (void)RecordLockInProcess(stripe, pid, key, F_SETLK, &undo);
    }
    DropEntryIfIdle(key);
  };
  // A cancel in the kernel's wait unwinds through here: the process holds
  // nothing it was not granted.
  UndoUnlessKept cancelled(dropInProcessGrant);
  request = asked;
  std::shared_ptr<FileEntry> entry = EntryFor(key);
  int result;
  while ((result = entry->RecordLockFile(held, pid, handleFd, plain, &request)) == -2 &&
         !shuttingDown_) {
    request = asked;
    entry = EntryFor(key);
  }
  cancelled.Keep();
  if (result != 0) {
    int saved = result == -2 ? EINTR : errno;
    dropInProcessGrant();
    errno = saved;
    return -1;
  }
  if (plain == F_GETLK) {
    if (request.l_type == F_UNLCK) lock->l_type = F_UNLCK;
    else *lock = request;
  }
  DropEntryIfIdle(key);
  return 0;
}

void FileLockManager::onClose(pid_t pid, int handleFd, int fd, const std::string& path) {
  if (SkipsPid(pid)) return;
  CancelsDeferred deferCancels;
  int saved = errno;
  PathKey key = KeyOf(path);
  Stripe& stripe = StripeOf(key);
  StripeLock held(stripe.mutex);
  std::shared_ptr<FileEntry> entry = FindEntry(key);
  if (!entry) return;
  bool flockShareEnds = true;
  if (mode_ != FileLockMode::LockFilesOnly) {
    auto owner = entry->flockOwners.find(OwnerText(pid, handleFd));
    if (owner != entry->flockOwners.end()) {
      --owner->second.references;
      if (Traces())
        LogMessage(CurrentLogOptions(), 2)
            .Printf("FileLockManager::onClose %s fd:%d request fd:%d count:%lu\n", path.c_str(),
                    handleFd, fd, static_cast<unsigned long>(owner->second.references));
      if (owner->second.references < 1) {
        entry->flockOwners.erase(owner);
        stripe.cond.notify_all();
      } else {
        flockShareEnds = false;
      }
    }
  }
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  (void)RecordLockInProcess(stripe, pid, key, F_SETLK, &whole);
  if (mode_ != FileLockMode::InProcessOnly) {
    entry->CloseLockFiles(pid, handleFd, fd, flockShareEnds);
    stripe.cond.notify_all();
  }
  DropEntryIfIdle(key);
  errno = saved;
}

void FileLockManager::onDup(pid_t pid, int handleFd, int newFd, const std::string& path) {
  if (SkipsPid(pid)) return;
  CancelsDeferred deferCancels;
  PathKey key = KeyOf(path);
  StripeLock held(StripeOf(key).mutex);
  std::shared_ptr<FileEntry> entry = EntryFor(key);
  if (mode_ != FileLockMode::LockFilesOnly) {
    auto owner = entry->flockOwners.find(OwnerText(pid, handleFd));
    if (owner != entry->flockOwners.end()) {
      ++owner->second.references;
      if (Traces())
        LogMessage(CurrentLogOptions(), 2)
            .Printf("FileLockManager::onDup %s fd:%d request fd:%d count:%lu\n", path.c_str(),
                    handleFd, newFd, static_cast<unsigned long>(owner->second.references));
    }
  }
  if (mode_ != FileLockMode::InProcessOnly) entry->DupLockFiles(pid, handleFd, newFd);
}

void FileLockManager::onForkChild() {
  // The parent's mutexes may have been held by threads the child lacks.
  sync_ = new Sync();
  std::lock_guard<std::mutex> guard(sync_->global);
  waiters_ = 0;
  for (auto& [key, entry] : files_) {
    entry->recordOwners.clear();
    entry->kernelWaiters = 0;
    entry->AdoptRecordHoldersAs(getpid());
  }
  waitGraph_.Clear();
  shuttingDown_ = false;
}

void FileLockManager::Shutdown() {
  CancelsDeferred deferCancels;
  shuttingDown_.exchange(true);
  for (Stripe& stripe : sync_->stripes) {
    std::lock_guard<std::mutex> guard(stripe.mutex);
    stripe.cond.notify_all();
  }
  std::vector<std::pair<PathKey, std::shared_ptr<FileEntry>>> entries;
  {
    std::unique_lock<std::mutex> global(sync_->global);
    if (Traces())
      LogMessage(CurrentLogOptions(), 2)
          .Printf("FileLockManager shutdown. waiters (%lu)\n",
                  static_cast<unsigned long>(waiters_.load()));
    sync_->globalCond.wait(global, [this] { return waiters_ == 0; });
    entries.assign(files_.begin(), files_.end());
  }
  for (auto& [key, entry] : entries) {
    std::lock_guard<std::mutex> guard(StripeOf(key).mutex);
    entry->ReleaseAllLockFiles();
  }
  if (Traces()) LogMessage(CurrentLogOptions(), 2).Printf("FileLockManager shutdown completed\n");
}
