// The lock files of one locked path and the per-path state of the
// file-lock manager. The flock lock file carries flock locks (mode
// InProcessAndLockFiles: one descriptor for the whole process; mode
// LockFilesOnly: one per program descriptor and its duplicates, so that the
// kernel sees two opens as two owners); the record lock file carries the
// process's record locks through one descriptor, and the open-file-
// description locks through one descriptor per open handle. Lock files are
// empty, private to the user (0600 in the user's own lock folder) and
// removed when a process lets go of its last descriptor of the path (at a
// close, or at its exit) and no other process holds a lock there. Between
// locks a process keeps its descriptors, so that a lock and unlock cost
// neither a create nor a removal. Every operation runs
// with the path's stripe held; blocking kernel waits release it meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "locks/FileLockManager.h"
#include "locks/RecordRanges.h"

struct FlockOwner {
  int operation = 0;  // the last granted operation, LOCK_NB included
  pid_t pid = 0;
  int references = 1;
};

// An open handle's descriptor for open-file-description record locks and
// the program descriptors that share it.
struct OfdLockFd {
  int fd = -1;
  std::set<int> descriptors;
};

struct FileLockManager::FileEntry {
  using Held = std::unique_lock<std::mutex>;

  FileEntry(std::string folder, std::string hex, FileLockMode entryMode);

  std::string lockFolder;
  std::string hexKey;
  FileLockMode mode;
  bool inProcess;

  int flockFd = -1;
  std::unordered_map<pid_t, std::set<int>> flockHolders;
  std::unordered_map<int, int> fdToLockFd;
  std::unordered_map<int, std::vector<int>> lockFdToFds;

  int recordFd = -1;
  // Threads waiting in the kernel on recordFd or an OFD descriptor: while
  // any wait, those descriptors stay open.
  int kernelWaiters = 0;
  std::unordered_map<pid_t, std::set<int>> recordHolders;
  std::unordered_map<pid_t, RecordOwner> recordOwners;
  std::unordered_map<std::string, FlockOwner> flockOwners;
  std::unordered_map<std::string, OfdLockFd> ofdLocks;

  [[nodiscard]] std::string FlockFileName() const { return lockFolder + "tavo_fl_" + hexKey; }
  [[nodiscard]] std::string RecordFileName() const { return lockFolder + "tavo_pl_" + hexKey; }
  // Nothing locked, no lock descriptor open.
  [[nodiscard]] bool Idle() const;

  // The kernel's answer: 0, -1 with errno, or -2 when the lock was granted
  // on a lock file that another process had removed or replaced (call
  // again). `fd` is the program descriptor (mode LockFilesOnly) or the
  // handle's own descriptor (mode InProcessAndLockFiles).
  int FlockLockFile(Held& held, pid_t pid, int fd, int operation);
  // An absolute (SEEK_SET) request on the record lock file; F_GETLK
  // leaves the kernel's answer in lock.
  int RecordLockFile(Held& held, pid_t pid, int handleFd, int command, struct flock* lock);
  // The open-file-description commands on the handle's own descriptor.
  int OfdLockFile(Held& held, const std::string& owner, int fd, int command,
                  struct flock* lock);
  // Before a descriptor closes: its flock share (in mode
  // InProcessAndLockFiles the handle's, when flockShareEnds), the pid's
  // record locks, the handle's OFD descriptor when its last descriptor
  // goes. Keeps errno.
  void CloseLockFiles(pid_t pid, int handleFd, int fd, bool flockShareEnds);
  void DupLockFiles(pid_t pid, int handleFd, int newFd);
  // At shut-down: the lock descriptors of every program descriptor and the
  // record descriptor (the shared flock descriptor stays to the exit).
  void ReleaseAllLockFiles();
  // In a fork child: the parent's descriptors of record requests are the
  // child's (one process, one pid).
  void AdoptRecordHoldersAs(pid_t pid);

 private:
  int OpenLockFile(const std::string& name);
  int WaitInKernel(Held& held, int fd, int command, struct flock* lock);
  void ForgetLockFd(int lockFd);
  // Replaces a lock descriptor whose file was removed, for all its sharers.
  void RenewFlockLockFd(int lockFd);
  // Replaces the record descriptor when its file was removed meanwhile (it
  // then holds no lock) and no thread waits on it.
  void RenewRecordFdIfStale();
  void ReleaseFlockLockFile(int lockFd);
  void ReleaseRecordLockFile();
  void UnlockRecordsExceptOthers(pid_t pid, const LockRange& range);
};

// Whether the descriptor still stands on the file the name gives (not
// removed or replaced since it was opened).
[[nodiscard]] bool LockFileStillNamed(int fd, const std::string& name);
// A read-write descriptor on `name` (with O_CREAT: made 0600), opened
// O_NOFOLLOW | O_CLOEXEC, only when it is a regular file of this user;
// -1 with errno otherwise (EPERM for someone else's file).
[[nodiscard]] int OpenPrivateFile(const std::string& name, int flags);
