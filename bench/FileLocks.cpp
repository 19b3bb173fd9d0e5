// Uncontended lock pairs on a cloud file's lock manager against the
// kernel's on a local file: microseconds per flock LOCK_EX/LOCK_UN pair and
// per F_SETLK write/unlock pair (goal: at most 10 x the kernel's).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "locks/FileLockManager.h"
#include "tests/support/TestEnv.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPairs = 20000;

double MicrosPerPair(const std::function<bool()>& pair) {
  auto t0 = Clock::now();
  for (int i = 0; i < kPairs; ++i)
    if (!pair()) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPairs;
}

struct flock WriteLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_len = 100;
  return lock;
}

}  // namespace

int main() {
  tavo::test::TempDir dir;
  const std::string path = "testLocal://?/bench/file";
  FileLockManager manager(FileLockMode::LockFilesOnly, dir.path(), false);
  const pid_t me = getpid();
  manager.onDup(me, 3, 3, path);  // an open descriptor, as under preload

  int local = open((dir / "local").c_str(), O_RDWR | O_CREAT, 0600);
  double kernelFlock = MicrosPerPair(
      [&] { return flock(local, LOCK_EX) == 0 && flock(local, LOCK_UN) == 0; });
  double ourFlock = MicrosPerPair([&] {
    return manager.flock(me, 3, path, LOCK_EX, 3) == 0 &&
           manager.flock(me, 3, path, LOCK_UN, 3) == 0;
  });
  double kernelRecord = MicrosPerPair([&] {
    struct flock lock = WriteLock(F_WRLCK), unlock = WriteLock(F_UNLCK);
    return fcntl(local, F_SETLK, &lock) == 0 && fcntl(local, F_SETLK, &unlock) == 0;
  });
  double ourRecord = MicrosPerPair([&] {
    struct flock lock = WriteLock(F_WRLCK), unlock = WriteLock(F_UNLCK);
    return manager.posix_lock(me, path, 3, 0, 0, O_RDWR, F_SETLK, &lock) == 0 &&
           manager.posix_lock(me, path, 3, 0, 0, O_RDWR, F_SETLK, &unlock) == 0;
  });
  manager.onClose(me, 3, 3, path);
  close(local);

  std::printf("flock pair:       %.2f us (kernel %.2f us, %.1f x)\n", ourFlock, kernelFlock,
              ourFlock / kernelFlock);
  std::printf("F_SETLK pair:     %.2f us (kernel %.2f us, %.1f x)\n", ourRecord, kernelRecord,
              ourRecord / kernelRecord);
  bool ok = ourFlock > 0 && ourRecord > 0;
  return ok ? 0 : 1;
}
