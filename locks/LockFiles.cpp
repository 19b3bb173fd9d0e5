#include "locks/LockFiles.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/LogMessage.h"
#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"
#include "locks/CancelScope.h"

namespace {

constexpr int kOfdGetlk = 36;
constexpr int kOfdSetlkw = 38;

struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

int FcntlLock(int fd, int command, struct flock* lock) {
  return real_fcntl(fd, command, reinterpret_cast<long>(lock));
}

struct flock WholeFile(short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return whole;
}

// Removes the name when the probe stands on it and no process holds a lock
// there (the probe's exclusive try succeeded).
void UnlinkIfProbed(int probe, const std::string& name) {
  if (LockFileStillNamed(probe, name)) real_unlink(name.c_str());
}

}  // namespace

int OpenPrivateFile(const std::string& name, int flags) {
  int fd = real_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (real_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ClosePrivateFd(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool LockFileStillNamed(int fd, const std::string& name) {
  struct stat held, named;
  if (real_fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (real_lstat(name.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileLockManager::FileEntry::FileEntry(std::string folder, std::string hex, FileLockMode entryMode)
    : lockFolder(std::move(folder)),
      hexKey(std::move(hex)),
      mode(entryMode),
      inProcess(entryMode == FileLockMode::InProcessAndLockFiles) {}

bool FileLockManager::FileEntry::Idle() const {
  return flockFd < 0 && recordFd < 0 && kernelWaiters == 0 && flockHolders.empty() &&
         fdToLockFd.empty() && recordHolders.empty() && recordOwners.empty() &&
         flockOwners.empty() && ofdLocks.empty();
}

int FileLockManager::FileEntry::OpenLockFile(const std::string& name) {
  // Never through a planted link, never someone else's file, and no umask
  // games: the folder is the user's own.
  // Kept in the private range: a program's dup2 or closefrom over a low
  // number would take the lock file from under its locks.
  int fd = MoveToPrivateRange(OpenPrivateFile(name, O_CREAT));
  if (fd < 0) {
    LogMessage(CurrentLogOptions(), 6).Printf("FileLockManager failed to open lock file: %s\n",
                                              name.c_str());
    errno = EINVAL;
  }
  return fd;
}

int FileLockManager::FileEntry::WaitInKernel(Held& held, int fd, int command, struct flock* lock) {
  // Waiting in the kernel keeps its wait order and its deadlock report
  // between processes; the stripe is free meanwhile, so the thread that
  // holds the lock in this process can still release it. The count keeps
  // fd open until the wait ends.
  ++kernelWaiters;
  struct Rejoin {
    Held& held;
    int& count;
    ~Rejoin() {
      held.lock();
      --count;
    }
  } rejoin{held, kernelWaiters};
  held.unlock();
  if (command == LOCK_SH || command == LOCK_EX) return real_flock(fd, command);
  // A blocking record lock is a cancellation point, as the kernel's is.
  CancelsInWait cancellable;
  return FcntlLock(fd, command, lock);
}

void FileLockManager::FileEntry::ForgetLockFd(int lockFd) {
  auto list = lockFdToFds.find(lockFd);
  if (list != lockFdToFds.end()) {
    for (int fd : list->second) fdToLockFd.erase(fd);
    lockFdToFds.erase(list);
  }
}

void FileLockManager::FileEntry::ReleaseFlockLockFile(int lockFd) {
  ErrnoKeeper keep;
  ClosePrivateFd(lockFd);
  if (inProcess) flockFd = -1;
  int probe = OpenPrivateFile(FlockFileName(), 0);
  if (probe < 0) return;
  if (real_flock(probe, LOCK_EX | LOCK_NB) == 0) UnlinkIfProbed(probe, FlockFileName());
  ClosePrivateFd(probe);
}

void FileLockManager::FileEntry::ReleaseRecordLockFile() {
  ErrnoKeeper keep;
  if (recordFd < 0) return;
  if (kernelWaiters > 0) {
    // Another thread waits on the descriptor: our locks go, it stays.
    struct flock whole = WholeFile(F_UNLCK);
    FcntlLock(recordFd, F_SETLK, &whole);
    return;
  }
  ClosePrivateFd(recordFd);
  recordFd = -1;
  // A probe would drop nothing of ours, but an OFD descriptor of this
  // process would make it fail; then the file stays.
  int probe = OpenPrivateFile(RecordFileName(), 0);
  if (probe < 0) return;
  struct flock whole = WholeFile(F_WRLCK);
  if (FcntlLock(probe, F_SETLK, &whole) == 0) UnlinkIfProbed(probe, RecordFileName());
  ClosePrivateFd(probe);
}

int FileLockManager::FileEntry::FlockLockFile(Held& held, pid_t pid, int fd, int operation) {
  const bool unlock = operation & LOCK_UN;
  const bool blocking = operation == LOCK_SH || operation == LOCK_EX;
  int lockFd;
  if (inProcess) {
    if (unlock) {
      auto set = flockHolders.find(pid);
      if (set == flockHolders.end()) return 0;
      set->second.erase(fd);
      if (set->second.empty()) flockHolders.erase(set);
      if (flockFd < 0 || !flockHolders.empty()) return 0;
      int result = real_flock(flockFd, operation);
      ReleaseFlockLockFile(flockFd);
      return result;
    }
    if (flockFd < 0 && (flockFd = OpenLockFile(FlockFileName())) < 0) return -1;
    flockHolders[pid].insert(fd);
    lockFd = flockFd;
  } else {
    auto known = fdToLockFd.find(fd);
    if (known != fdToLockFd.end()) {
      lockFd = known->second;
    } else {
      // Nothing was ever locked through this descriptor.
      if (unlock) return 0;
      if ((lockFd = OpenLockFile(FlockFileName())) < 0) return -1;
      fdToLockFd[fd] = lockFd;
      lockFdToFds[lockFd] = {fd};
    }
    // The lock descriptor and its file stay until the program descriptor's
    // last close: creating and removing the file at every lock and unlock
    // costs many times the lock itself.
    if (unlock) return real_flock(lockFd, operation);
  }

  int result;
  int grantedOn = lockFd;
  // Closed on every way out, a cancelled thread's unwinding included.
  struct Closer {
    int fd = -1;
    ~Closer() {
      if (fd >= 0) ClosePrivateFd(fd);
    }
  } closer;
  // A free lock is taken at once; only a wait needs the duplicate below.
  result = real_flock(lockFd, blocking ? operation | LOCK_NB : operation);
  if (result != 0 && blocking && errno == EWOULDBLOCK) {
    // The wait runs on a duplicate: flock locks belong to the open file
    // description, and a close of the program's descriptor meanwhile
    // closes lockFd, not the duplicate.
    if ((closer.fd = real_fcntl(lockFd, F_DUPFD_CLOEXEC, 0)) < 0) return -1;
    grantedOn = closer.fd;
    result = WaitInKernel(held, grantedOn, operation, nullptr);
  }
  ErrnoKeeper keep;
  // While the stripe was free for a wait, the program may have closed its
  // descriptor (and with it lockFd).
  auto known = fdToLockFd.find(fd);
  const bool stillOurs =
      inProcess ? flockFd == lockFd : known != fdToLockFd.end() && known->second == lockFd;
  if (result == 0 && stillOurs && !LockFileStillNamed(grantedOn, FlockFileName())) {
    // Granted on a file that a releaser removed: nobody else meets us
    // there. The lock goes; the next try opens the fresh file.
    real_flock(grantedOn, LOCK_UN);
    if (inProcess) {
      ClosePrivateFd(flockFd);
      flockFd = -1;
    } else {
      RenewFlockLockFd(lockFd);
    }
    return -2;
  }
  if (result != 0 && inProcess) {
    // A refused request holds nothing: it must not keep the shared
    // descriptor locked for the others' release.
    auto set = flockHolders.find(pid);
    if (set != flockHolders.end() && set->second.erase(fd) && set->second.empty())
      flockHolders.erase(set);
    if (flockHolders.empty() && flockFd >= 0) ReleaseFlockLockFile(flockFd);
  }
  return result;
}

void FileLockManager::FileEntry::RenewFlockLockFd(int lockFd) {
  // Every program descriptor that shared the stale descriptor moves to one
  // on the file the name gives now.
  int fresh = OpenLockFile(FlockFileName());
  if (fresh < 0) {
    ForgetLockFd(lockFd);
  } else {
    std::vector<int> sharers = std::move(lockFdToFds[lockFd]);
    lockFdToFds.erase(lockFd);
    for (int fd : sharers) fdToLockFd[fd] = fresh;
    lockFdToFds[fresh] = std::move(sharers);
  }
  ClosePrivateFd(lockFd);
}

void FileLockManager::FileEntry::UnlockRecordsExceptOthers(pid_t pid, const LockRange& range) {
  // The kernel's locks are the process's: what other pids of this process
  // still hold in-process stays locked on the file.
  LockRangeTree pieces;
  pieces.Insert(range);
  for (const auto& [other, owner] : recordOwners) {
    if (other == pid) continue;
    for (const LockRange& r : owner.writeRanges.AllIntervals()) SubtractRange(pieces, r);
    for (const LockRange& r : owner.readRanges.AllIntervals()) SubtractRange(pieces, r);
  }
  for (const LockRange& piece : pieces.AllIntervals()) {
    struct flock part = WholeFile(F_UNLCK);
    part.l_start = static_cast<off_t>(piece.low);
    part.l_len = RangeLength(piece);
    FcntlLock(recordFd, F_SETLK, &part);
  }
}

int FileLockManager::FileEntry::RecordLockFile(Held& held, pid_t pid, int handleFd, int command,
                                                struct flock* lock) {
  if (lock->l_type == F_UNLCK && command != F_GETLK) {
    if (recordFd < 0) return 0;
    bool others = false;
    for (const auto& entry : recordOwners) others = others || entry.first != pid;
    if (!others) {
      // The descriptor stays, locked or not, until a close of the file.
      struct flock copy = *lock;
      return FcntlLock(recordFd, F_SETLK, &copy);
    }
    std::optional<LockRange> range = RequestRange(lock->l_start, lock->l_len);
    if (range) UnlockRecordsExceptOthers(pid, *range);
    return 0;
  }
  if (recordFd < 0 && (recordFd = OpenLockFile(RecordFileName())) < 0) return -1;
  recordHolders[pid].insert(handleFd);
  if (command == F_GETLK) {
    // A kept descriptor may stand on a file another process removed since:
    // asked there, nobody's lock would show.
    RenewRecordFdIfStale();
    if (recordFd < 0) return -1;
    return FcntlLock(recordFd, F_GETLK, lock);
  }
  int lockFd = recordFd;
  int result = command == F_SETLKW ? WaitInKernel(held, lockFd, command, lock)
                                   : FcntlLock(lockFd, command, lock);
  if (result == 0 && recordFd == lockFd && !LockFileStillNamed(lockFd, RecordFileName())) {
    // Granted on a removed file: no other process meets us there.
    ClosePrivateFd(recordFd);
    recordFd = -1;
    return -2;
  }
  return result;
}

void FileLockManager::FileEntry::RenewRecordFdIfStale() {
  if (recordFd < 0 || kernelWaiters > 0 || LockFileStillNamed(recordFd, RecordFileName())) return;
  ClosePrivateFd(recordFd);
  recordFd = OpenLockFile(RecordFileName());
}

int FileLockManager::FileEntry::OfdLockFile(Held& held, const std::string& owner, int fd,
                                             int command, struct flock* lock) {
  OfdLockFd& ofd = ofdLocks[owner];
  ofd.descriptors.insert(fd);
  if (ofd.fd < 0) {
    if (lock->l_type == F_UNLCK && command != kOfdGetlk) return 0;
    if ((ofd.fd = OpenLockFile(RecordFileName())) < 0) {
      ofdLocks.erase(owner);
      return -1;
    }
  }
  int lockFd = ofd.fd;
  if (command == kOfdGetlk) return FcntlLock(lockFd, command, lock);
  const bool unlock = lock->l_type == F_UNLCK;
  int result = command == kOfdSetlkw ? WaitInKernel(held, lockFd, command, lock)
                                     : FcntlLock(lockFd, command, lock);
  if (result == 0 && !unlock && !LockFileStillNamed(lockFd, RecordFileName())) {
    auto again = ofdLocks.find(owner);
    if (again != ofdLocks.end() && again->second.fd == lockFd) {
      ClosePrivateFd(lockFd);
      again->second.fd = -1;
    }
    return -2;
  }
  return result;
}

void FileLockManager::FileEntry::CloseLockFiles(pid_t pid, int handleFd, int fd,
                                                bool flockShareEnds) {
  ErrnoKeeper keep;
  // flock: the handle's share (one process-wide descriptor), or this
  // descriptor's share of its lock descriptor.
  if (inProcess) {
    Held none;
    if (flockShareEnds) FlockLockFile(none, pid, handleFd, LOCK_UN);
  } else if (auto known = fdToLockFd.find(fd); known != fdToLockFd.end()) {
    int lockFd = known->second;
    fdToLockFd.erase(known);
    std::vector<int>& sharers = lockFdToFds[lockFd];
    std::erase(sharers, fd);
    if (sharers.empty()) {
      lockFdToFds.erase(lockFd);
      if (fdToLockFd.empty()) ReleaseFlockLockFile(lockFd);
      else ClosePrivateFd(lockFd);
    }
  }

  // Record locks: a close of any descriptor of the file releases all of the
  // pid's locks on it, as the kernel does.
  auto holders = recordHolders.find(pid);
  if (holders != recordHolders.end()) {
    holders->second.erase(fd);
    if (holders->second.empty()) recordHolders.erase(holders);
  }
  if (recordFd >= 0) {
    bool others = false;
    for (const auto& entry : recordOwners) others = others || entry.first != pid;
    if (others) UnlockRecordsExceptOthers(pid, {0, kLockRangeEnd, 0});
    else ReleaseRecordLockFile();
  }

  // Open-file-description locks end with the handle's last descriptor.
  std::string owner = std::to_string(pid) + "_" + std::to_string(handleFd);
  auto ofd = ofdLocks.find(owner);
  if (ofd != ofdLocks.end()) {
    ofd->second.descriptors.erase(fd);
    bool last = ofd->second.descriptors.empty() || inProcess;
    if (last && kernelWaiters == 0) {
      if (ofd->second.fd >= 0) ClosePrivateFd(ofd->second.fd);
      ofdLocks.erase(ofd);
    }
  }
}

void FileLockManager::FileEntry::DupLockFiles(pid_t pid, int handleFd, int newFd) {
  auto known = fdToLockFd.find(handleFd);
  if (known != fdToLockFd.end() && newFd != handleFd && !fdToLockFd.count(newFd)) {
    fdToLockFd[newFd] = known->second;
    lockFdToFds[known->second].push_back(newFd);
  }
  recordHolders[pid].insert(handleFd);
  recordHolders[pid].insert(newFd);
  std::string owner = std::to_string(pid) + "_" + std::to_string(handleFd);
  auto ofd = ofdLocks.find(owner);
  if (ofd != ofdLocks.end()) ofd->second.descriptors.insert(newFd);
}

void FileLockManager::FileEntry::ReleaseAllLockFiles() {
  ErrnoKeeper keep;
  std::vector<int> lockFds;
  for (const auto& entry : lockFdToFds) lockFds.push_back(entry.first);
  for (int lockFd : lockFds) {
    ForgetLockFd(lockFd);
    if (fdToLockFd.empty() && lockFd == lockFds.back()) ReleaseFlockLockFile(lockFd);
    else ClosePrivateFd(lockFd);
  }
  recordHolders.clear();
  ReleaseRecordLockFile();
}

void FileLockManager::FileEntry::AdoptRecordHoldersAs(pid_t pid) {
  std::set<int> all;
  for (const auto& entry : recordHolders) all.insert(entry.second.begin(), entry.second.end());
  recordHolders.clear();
  if (!all.empty()) recordHolders[pid] = std::move(all);
}
