// The file-lock manager: the in-process record table between pids (as
// under a mount server), flock and record locks between two processes on
// the lock files, release at close, and the waits that must not keep a
// stripe held.
#include "locks/FileLockManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/Blake3Hash.h"
#include "tests/support/TestEnv.h"

using tavo::test::TempDir;

namespace {

const std::string kPath = "testLocal://?/data/file";

struct flock Lock(short type, off_t start, off_t len, short whence = SEEK_SET) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = len;
  return lock;
}

int Record(FileLockManager& m, pid_t pid, int command, struct flock lock, int64_t position = 0,
           int access = O_RDWR, struct flock* answer = nullptr) {
  int result = m.posix_lock(pid, kPath, 3, position, 1000, access, command, &lock);
  if (answer) *answer = lock;
  return result;
}

// Files the manager left in the folder.
int LockFilesIn(const std::string& folder) {
  int count = 0;
  DIR* dir = opendir(folder.c_str());
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("tavo_fl_", 0) == 0 || name.rfind("tavo_pl_", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Runs body in a child process with its own manager on the folder; the
// child's exit status is body's answer.
int InChild(const std::string& folder, const std::function<int(FileLockManager&)>& body) {
  pid_t child = fork();
  if (child == 0) {
    int answer;
    {
      // Its shut-down releases what it took, as at an exit.
      FileLockManager m(FileLockMode::LockFilesOnly, folder, false);
      answer = body(m);
    }
    _exit(answer);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Another process that holds a write lock on [start, start + len) until
// told to let go.
class RecordHolder {
 public:
  RecordHolder(const std::string& folder, off_t start, off_t len) {
    if (pipe(ready_) != 0 || pipe(done_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      FileLockManager c(FileLockMode::LockFilesOnly, folder, false);
      bool ok = Record(c, getpid(), F_SETLK, Lock(F_WRLCK, start, len)) == 0;
      char byte;
      (void)!write(ready_[1], "r", 1);
      (void)!read(done_[0], &byte, 1);
      _exit(ok ? 0 : 1);
    }
    char byte;
    holding_ = read(ready_[0], &byte, 1) == 1;
  }
  ~RecordHolder() {
    LetGo();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) close(fd);
  }
  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // True when the holder had its lock and ended well.
  bool LetGo() {
    if (pid_ <= 0) return false;
    (void)!write(done_[1], "d", 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Pids 101 and 102 served by one process: the in-process table decides.
TEST(FileLockManagerTest, RecordTableBetweenPids) {
  TempDir dir;
  FileLockManager m(FileLockMode::InProcessAndLockFiles, dir.path(), false);
  struct flock got {};

  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  errno = 0;
  EXPECT_EQ(Record(m, 102, F_SETLK, Lock(F_RDLCK, 5, 1)), -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(Record(m, 102, F_GETLK, Lock(F_RDLCK, 5, 1), 0, O_RDWR, &got), 0);
  EXPECT_EQ(got.l_type, F_WRLCK);
  EXPECT_EQ(got.l_whence, SEEK_SET);
  EXPECT_EQ(got.l_start, 0);
  EXPECT_EQ(got.l_len, 10);
  EXPECT_EQ(got.l_pid, 101);

  // Splits and merges of one owner's ranges, seen from the other pid:
  // {query start, query length, expected type, start, length}.
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 5, 95)), 0);    // [0, 99]
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_RDLCK, 10, 10)), 0);   // read [10, 19]
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_UNLCK, 1, 4)), 0);     // free [1, 4]
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 200, 0)), 0);   // [200, end]
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_UNLCK, 300, 0)), 0);   // leaves [200, 299]
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 600, -10)), 0);  // [590, 599]
  struct Case {
    off_t start, len;
    short type;
    off_t heldStart, heldLen;
  } cases[] = {
      {0, 1, F_WRLCK, 0, 1},     {1, 4, F_UNLCK, 0, 0},       {5, 1, F_WRLCK, 5, 5},
      {12, 1, F_RDLCK, 10, 10},  {20, 1, F_WRLCK, 20, 80},    {250, 0, F_WRLCK, 200, 100},
      {300, 100, F_UNLCK, 0, 0}, {589, 1, F_UNLCK, 0, 0},     {590, 10, F_WRLCK, 590, 10},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Record(m, 102, F_GETLK, Lock(F_WRLCK, c.start, c.len), 0, O_RDWR, &got), 0);
    EXPECT_EQ(got.l_type, c.type) << "at " << c.start;
    if (c.type != F_UNLCK) {
      EXPECT_EQ(got.l_start, c.heldStart) << "at " << c.start;
      EXPECT_EQ(got.l_len, c.heldLen) << "at " << c.start;
    }
  }
  // A lock to the end is reported with length 0.
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 900, 0)), 0);
  ASSERT_EQ(Record(m, 102, F_GETLK, Lock(F_RDLCK, 950, 1), 0, O_RDWR, &got), 0);
  EXPECT_EQ(got.l_start, 900);
  EXPECT_EQ(got.l_len, 0);

  // A close by 101 releases all of its ranges.
  m.onClose(101, 3, 3, kPath);
  EXPECT_EQ(Record(m, 102, F_SETLK, Lock(F_WRLCK, 0, 0)), 0);
  m.onClose(102, 3, 3, kPath);
  EXPECT_EQ(m.EntryCount(), 0u);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

TEST(FileLockManagerTest, RefusedRequests) {
  TempDir dir;
  FileLockManager m(FileLockMode::InProcessAndLockFiles, dir.path(), false);
  struct {
    struct flock lock;
    int command, access, error;
  } cases[] = {
      {Lock(F_WRLCK, 0, 1), F_SETLK, O_RDONLY, EBADF},
      {Lock(F_RDLCK, 0, 1), F_SETLKW, O_WRONLY, EBADF},
      {Lock(3, 0, 1), F_SETLK, O_RDWR, EINVAL},
      {Lock(F_WRLCK, 0, 1, 3), F_SETLK, O_RDWR, EINVAL},
      {Lock(F_WRLCK, -1, 1), F_SETLK, O_RDWR, EINVAL},
      {Lock(F_WRLCK, 5, -10), F_SETLK, O_RDWR, EINVAL},
      {Lock(F_WRLCK, -20, 1, SEEK_CUR), F_SETLK, O_RDWR, EINVAL},  // position 10
  };
  for (auto& c : cases) {
    errno = 0;
    EXPECT_EQ(Record(m, 101, c.command, c.lock, 10, c.access), -1);
    EXPECT_EQ(errno, c.error) << "type " << c.lock.l_type << " start " << c.lock.l_start;
  }
  // A read-only open may still ask which lock would conflict.
  struct flock got {};
  EXPECT_EQ(Record(m, 101, F_GETLK, Lock(F_WRLCK, 0, 1), 0, O_RDONLY, &got), 0);
  EXPECT_EQ(got.l_type, F_UNLCK);
  EXPECT_EQ(m.posix_lock(101, kPath, 3, 0, 0, O_RDWR, F_SETLK, nullptr), -1);

  // A folder that does not exist: the lock file cannot be made.
  FileLockManager bad(FileLockMode::LockFilesOnly, dir / "missing", false);
  errno = 0;
  EXPECT_EQ(bad.flock(101, 3, kPath, LOCK_EX, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(Record(bad, 101, F_SETLK, Lock(F_WRLCK, 0, 1)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bad.EntryCount(), 0u);
}

// A link planted under a lock file's name is not followed: the request
// fails and the link's target is neither created nor touched.
TEST(FileLockManagerTest, PlantedLinkIsRefused) {
  TempDir dir;
  std::string hex;
  char digits[3];
  for (uint8_t byte : Blake3Hash16(kPath)) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  std::string target = dir / "victim";
  ASSERT_EQ(symlink(target.c_str(), (dir / ("tavo_fl_" + hex)).c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / ("tavo_pl_" + hex)).c_str()), 0);
  FileLockManager m(FileLockMode::LockFilesOnly, dir.path(), false);
  errno = 0;
  EXPECT_EQ(m.flock(getpid(), 3, kPath, LOCK_EX, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(Record(m, getpid(), F_SETLK, Lock(F_WRLCK, 0, 1)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(FileLockManagerTest, WaitClosingACycleIsRefused) {
  TempDir dir;
  FileLockManager m(FileLockMode::InProcessAndLockFiles, dir.path(), false);
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  ASSERT_EQ(Record(m, 102, F_SETLK, Lock(F_WRLCK, 10, 10)), 0);
  int waited = -2;
  std::thread a([&] { waited = Record(m, 101, F_SETLKW, Lock(F_WRLCK, 10, 10)); });
  while (m.WaitingThreads() == 0) std::this_thread::yield();
  errno = 0;
  EXPECT_EQ(Record(m, 102, F_SETLKW, Lock(F_WRLCK, 0, 10)), -1);
  EXPECT_EQ(errno, EDEADLK);
  ASSERT_EQ(Record(m, 102, F_SETLK, Lock(F_UNLCK, 10, 10)), 0);
  a.join();
  EXPECT_EQ(waited, 0);
}

// Shut-down ends an in-process wait without the lock.
TEST(FileLockManagerTest, ShutdownEndsAWaitWithEintr) {
  TempDir dir;
  FileLockManager m(FileLockMode::InProcessAndLockFiles, dir.path(), false);
  ASSERT_EQ(m.flock(101, 3, kPath, LOCK_EX, 3), 0);
  int result = 0, error = 0;
  std::thread b([&] {
    result = m.flock(102, 4, kPath, LOCK_EX, 4);
    error = errno;
  });
  while (m.WaitingThreads() == 0) std::this_thread::yield();
  m.Shutdown();
  b.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
}

// Mode 2: an unlock keeps the entry's lock descriptor until the last
// holder lets go, and a refused request leaves nothing behind.
TEST(FileLockManagerTest, InProcessFlockOwners) {
  TempDir dir;
  FileLockManager m(FileLockMode::InProcessAndLockFiles, dir.path(), false);
  ASSERT_EQ(m.flock(101, 3, kPath, LOCK_SH, 3), 0);
  ASSERT_EQ(m.flock(102, 4, kPath, LOCK_SH, 4), 0);
  errno = 0;
  EXPECT_EQ(m.flock(103, 5, kPath, LOCK_EX | LOCK_NB, 5), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(m.flock(101, 3, kPath, LOCK_UN | LOCK_NB, 3), -1);
  ASSERT_EQ(m.flock(101, 3, kPath, LOCK_UN, 3), 0);
  EXPECT_EQ(InChild(dir.path(), [](FileLockManager& c) {
              return c.flock(getpid(), 7, kPath, LOCK_EX | LOCK_NB, 7) == -1 ? 0 : 1;
            }),
            0);
  m.onDup(102, 4, 9, kPath);  // the handle's second descriptor
  m.onClose(102, 4, 4, kPath);
  EXPECT_EQ(m.flock(103, 5, kPath, LOCK_EX | LOCK_NB, 5), -1);
  m.onClose(102, 4, 9, kPath);
  EXPECT_EQ(m.EntryCount(), 0u);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

class TwoProcesses : public ::testing::Test {
 protected:
  TempDir dir;
  FileLockManager m{FileLockMode::LockFilesOnly, dir.path(), false};
  pid_t me = getpid();
};

TEST_F(TwoProcesses, FlockExcludesTheOther) {
  m.onDup(me, 3, 3, kPath);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX, 3), 0);
  auto tryLock = [](FileLockManager& c) {
    int r = c.flock(getpid(), 3, kPath, LOCK_EX | LOCK_NB, 3);
    return r == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 2;
  };
  EXPECT_EQ(InChild(dir.path(), tryLock), 1);
  // Shared locks share.
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_SH, 3), 0);
  EXPECT_EQ(InChild(dir.path(), [](FileLockManager& c) {
              return c.flock(getpid(), 3, kPath, LOCK_SH | LOCK_NB, 3);
            }),
            0);
  // A duplicate shares the lock: closing the first keeps it, the
  // duplicate's unlock ends it.
  m.onDup(me, 3, 8, kPath);
  m.onClose(me, 3, 3, kPath);
  EXPECT_EQ(InChild(dir.path(), tryLock), 1);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_UN, 8), 0);
  EXPECT_EQ(InChild(dir.path(), tryLock), 0);
  m.onClose(me, 3, 8, kPath);
  EXPECT_EQ(m.EntryCount(), 0u);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

TEST_F(TwoProcesses, RecordLocksAndTheirRelease) {
  m.onDup(me, 3, 3, kPath);
  m.onDup(me, 4, 4, kPath);  // a second open of the file
  // Through SEEK_CUR at position 100: the other process sees [100, 109].
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_WRLCK, 0, 10, SEEK_CUR), 100), 0);
  pid_t holder = me;
  EXPECT_EQ(InChild(dir.path(),
                    [holder](FileLockManager& c) {
                      struct flock got {};
                      if (Record(c, getpid(), F_GETLK, Lock(F_RDLCK, 105, 1), 0, O_RDWR, &got))
                        return 2;
                      if (got.l_type != F_WRLCK || got.l_start != 100 || got.l_len != 10 ||
                          got.l_pid != holder)
                        return 3;
                      if (Record(c, getpid(), F_SETLK, Lock(F_WRLCK, 0, 0)) == 0) return 4;
                      if (errno != EACCES && errno != EAGAIN) return 5;
                      return Record(c, getpid(), F_SETLK, Lock(F_WRLCK, 0, 100));
                    }),
            0);
  // The close of the other open releases the locks taken through the first.
  m.onClose(me, 4, 4, kPath);
  EXPECT_EQ(InChild(dir.path(),
                    [](FileLockManager& c) {
                      return Record(c, getpid(), F_SETLK, Lock(F_WRLCK, 0, 0));
                    }),
            0);
  m.onClose(me, 3, 3, kPath);
  EXPECT_EQ(m.EntryCount(), 0u);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

// Between locks a process keeps its lock descriptors. When another process
// lets go meanwhile and removes the files (nobody holding a lock there),
// the next requests must meet the others on the fresh files, not on the
// removed ones.
TEST_F(TwoProcesses, KeptDescriptorsFollowARemovedFile) {
  m.onDup(me, 3, 3, kPath);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX, 3), 0);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_UN, 3), 0);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_UNLCK, 0, 10)), 0);
  // 0 when both locks were granted; 1 for a refused flock, 2 for a
  // refused record lock.
  auto lockAndLetGo = [](FileLockManager& c) {
    c.onDup(getpid(), 3, 3, kPath);
    int refused = c.flock(getpid(), 3, kPath, LOCK_EX | LOCK_NB, 3) == 0 ? 0 : 1;
    if (Record(c, getpid(), F_SETLK, Lock(F_WRLCK, 5, 1)) != 0) refused |= 2;
    c.onClose(getpid(), 3, 3, kPath);
    return refused;
  };
  ASSERT_EQ(InChild(dir.path(), lockAndLetGo), 0);
  ASSERT_EQ(LockFilesIn(dir.path()), 0);

  // A holder elsewhere: its record lock shows in this process's F_GETLK.
  RecordHolder holder(dir.path(), 20, 5);
  ASSERT_TRUE(holder.holding());
  struct flock seen {};
  ASSERT_EQ(Record(m, me, F_GETLK, Lock(F_WRLCK, 0, 0), 0, O_RDWR, &seen), 0);
  EXPECT_EQ(seen.l_type, F_WRLCK);
  EXPECT_EQ(seen.l_pid, holder.pid());
  EXPECT_EQ(seen.l_start, 20);
  EXPECT_TRUE(holder.LetGo());

  // Locks taken now exclude the others.
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX | LOCK_NB, 3), 0);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  EXPECT_EQ(InChild(dir.path(), lockAndLetGo), 3);
  m.onClose(me, 3, 3, kPath);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

// A blocking record request of another process waits in the kernel and is
// granted on the holder's unlock.
TEST_F(TwoProcesses, SetlkwIsGrantedOnTheUnlock) {
  m.onDup(me, 3, 3, kPath);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int answer;
    {
      FileLockManager c(FileLockMode::LockFilesOnly, dir.path(), false);
      (void)!write(ready[1], "w", 1);
      answer = Record(c, getpid(), F_SETLKW, Lock(F_WRLCK, 5, 1));
    }
    _exit(answer == 0 ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_UNLCK, 0, 10)), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
  m.onClose(me, 3, 3, kPath);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

// Two descriptors of one file in one process are two flock owners: a
// thread waiting for the second must leave the stripe to the thread that
// releases the first.
TEST_F(TwoProcesses, BlockedFlockLeavesTheStripeFree) {
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX, 3), 0);
  int waited = -2;
  std::thread b([&] { waited = m.flock(me, 4, kPath, LOCK_EX, 4); });
  // Whether b waits already or not, the unlock must get through.
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_UN, 3), 0);
  b.join();
  EXPECT_EQ(waited, 0);
  ASSERT_EQ(m.flock(me, 4, kPath, LOCK_UN, 4), 0);
}

// A thread that asks for a lock on the manager, to be cancelled or not.
struct WaitingThread {
  std::function<int()> request;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  int result = -2;
  pthread_t thread{};

  void Start() {
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* self) -> void* {
                    auto* w = static_cast<WaitingThread*>(self);
                    w->tid = static_cast<pid_t>(syscall(SYS_gettid));
                    w->result = w->request();
                    w->returned = true;
                    pthread_testcancel();
                    return nullptr;
                  },
                  this),
              0);
    while (tid == 0) usleep(100);
  }

  // Blocks until the thread waits inside system call `number` or has
  // returned (a bound guards against a hang).
  void WaitUntilInSyscall(long number) {
    std::string name = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 20000 && !returned; ++i) {
      long current = -1;
      if (FILE* f = fopen(name.c_str(), "r")) {
        if (fscanf(f, "%ld", &current) != 1) current = -1;
        fclose(f);
      }
      if (current == number) return;
      usleep(500);
    }
  }
};

// A thread cancelled in a blocked flock waits for its grant, as flock(2)
// does on a local file, and holds the lock through its descriptor; the
// cancel acts at its next cancellation point. (The grant's clean-up used to
// meet the pending cancel in a destructor, which ended the process.)
TEST_F(TwoProcesses, CancelledFlockIsGrantedThenCancelled) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own stack bookkeeping fails on a cancelled thread's
  // unwinding (a check inside its sigaltstack interceptor).
  GTEST_SKIP() << "thread cancellation under the address sanitizer";
#endif
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX, 3), 0);
  WaitingThread waiter;
  waiter.request = [&] { return m.flock(me, 4, kPath, LOCK_EX, 4); };
  waiter.Start();
  waiter.WaitUntilInSyscall(SYS_flock);
  pthread_cancel(waiter.thread);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_UN, 3), 0);
  pthread_join(waiter.thread, nullptr);
  EXPECT_TRUE(waiter.returned);
  EXPECT_EQ(m.flock(me, 5, kPath, LOCK_EX | LOCK_NB, 5), -1);
  ASSERT_EQ(m.flock(me, 4, kPath, LOCK_UN, 4), 0);
  EXPECT_EQ(m.flock(me, 5, kPath, LOCK_EX | LOCK_NB, 5), 0);
  ASSERT_EQ(m.flock(me, 5, kPath, LOCK_UN, 5), 0);
}

// A blocking record lock is a cancellation point, in the kernel's wait for
// another process and in the wait for another pid of this one; a cancelled
// request holds nothing and leaves no wait for the deadlock check.
TEST_F(TwoProcesses, CancelledSetlkwHoldsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "thread cancellation under the address sanitizer";
#endif
  // In the kernel: another process holds [0, 10).
  RecordHolder holder(dir.path(), 0, 10);
  ASSERT_TRUE(holder.holding());
  {
    WaitingThread waiter;
    waiter.request = [&] { return Record(m, me, F_SETLKW, Lock(F_WRLCK, 0, 10)); };
    waiter.Start();
    waiter.WaitUntilInSyscall(SYS_fcntl);
    pthread_cancel(waiter.thread);
    pthread_join(waiter.thread, nullptr);
    EXPECT_FALSE(waiter.returned);
  }
  EXPECT_TRUE(holder.LetGo());
  // Another pid served here meets no leftover of the cancelled request.
  EXPECT_EQ(Record(m, 777, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  ASSERT_EQ(Record(m, 777, F_SETLK, Lock(F_UNLCK, 0, 10)), 0);

  // In this process: pid 101 holds [0, 10); 102 waits for it and is cancelled.
  ASSERT_EQ(Record(m, 101, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  {
    WaitingThread waiter;
    waiter.request = [&] { return Record(m, 102, F_SETLKW, Lock(F_WRLCK, 0, 10)); };
    waiter.Start();
    waiter.WaitUntilInSyscall(SYS_futex);
    pthread_cancel(waiter.thread);
    pthread_join(waiter.thread, nullptr);
  }
  // 101 then waiting for 102 is no deadlock: 102 waits for nobody.
  ASSERT_EQ(Record(m, 102, F_SETLK, Lock(F_WRLCK, 20, 10)), 0);
  WaitingThread b;
  b.request = [&] { return Record(m, 101, F_SETLKW, Lock(F_WRLCK, 20, 10)); };
  b.Start();
  b.WaitUntilInSyscall(SYS_futex);
  ASSERT_EQ(Record(m, 102, F_SETLK, Lock(F_UNLCK, 20, 10)), 0);
  pthread_join(b.thread, nullptr);
  EXPECT_EQ(b.result, 0);
  m.onClose(101, 3, 3, kPath);
  m.onClose(me, 3, 3, kPath);
}

// A fork child shares the parent's flock and holds none of its records.
TEST_F(TwoProcesses, ForkChildSharesFlockNotRecords) {
  m.onDup(me, 3, 3, kPath);
  ASSERT_EQ(m.flock(me, 3, kPath, LOCK_EX, 3), 0);
  ASSERT_EQ(Record(m, me, F_SETLK, Lock(F_WRLCK, 0, 10)), 0);
  pid_t child = fork();
  if (child == 0) {
    m.onForkChild();
    m.onClose(getpid(), 3, 3, kPath);  // the child's close keeps the parent's locks
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  auto tryFlock = [](FileLockManager& c) {
    return c.flock(getpid(), 3, kPath, LOCK_EX | LOCK_NB, 3) == 0 ? 0 : 1;
  };
  auto tryRecord = [](FileLockManager& c) {
    return Record(c, getpid(), F_SETLK, Lock(F_WRLCK, 0, 10)) == 0 ? 0 : 1;
  };
  EXPECT_EQ(InChild(dir.path(), tryFlock), 1);
  EXPECT_EQ(InChild(dir.path(), tryRecord), 1);
  // The child's LOCK_UN ends the shared flock for both.
  child = fork();
  if (child == 0) {
    m.onForkChild();
    _exit(m.flock(getpid(), 3, kPath, LOCK_UN, 3));
  }
  waitpid(child, &status, 0);
  EXPECT_EQ(InChild(dir.path(), tryFlock), 0);
  m.onClose(me, 3, 3, kPath);
  EXPECT_EQ(LockFilesIn(dir.path()), 0);
}

}  // namespace
