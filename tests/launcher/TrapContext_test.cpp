#include "launcher/TrapContext.h"

#include <asm/prctl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" unsigned char LauncherHasFsgsbase;

namespace {

// What the action saw: pthread_self reads the thread pointer, so it names
// the thread whose FS base the action ran on.
std::atomic<pthread_t> g_seenBy{};
void RecordingAction(int, siginfo_t *, void *) { g_seenBy = pthread_self(); }

uint64_t FsBase() {
  uint64_t base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
  return base;
}

// A second thread's FS base stands in for the program's: the program's
// action must run on it, and the caller be back on its own afterwards.
// With no program FS base known (or another thread's record) the action
// is a plain call.
TEST(TrapContext, TheProgramsActionRunsOnTheProgramsThreadPointer) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<uint64_t> otherFs{0};
  pthread_t other{};
  std::thread parked([&] {
    other = pthread_self();
    otherFs = FsBase();
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
  });
  while (otherFs.load() == 0)
    std::this_thread::yield();

  // Both ways of reaching the registers: arch_prctl, and the FSGSBASE
  // instructions where the kernel allows them.
  for (unsigned char instructions : {0, 1}) {
    if (instructions && !(getauxval(AT_HWCAP2) & 2))
      continue;
    SCOPED_TRACE(instructions ? "FSGSBASE" : "arch_prctl");
    LauncherHasFsgsbase = instructions;
    TrapContextRecord *record = InstallThreadRecord();
    EXPECT_EQ(record->launcherFsBase, FsBase());
    const uint64_t handler = reinterpret_cast<uint64_t>(&RecordingAction);

    LauncherCallProgramAction(handler, 1, SIGSEGV, nullptr, nullptr);
    EXPECT_TRUE(pthread_equal(g_seenBy.load(), pthread_self()))
        << "no program FS base yet";

    record->programFsBase = otherFs;
    LauncherCallProgramAction(handler, 1, SIGSEGV, nullptr, nullptr);
    EXPECT_TRUE(pthread_equal(g_seenBy.load(), other));
    EXPECT_EQ(FsBase(), record->launcherFsBase);

    record->ownerTid += 1; // a record inherited from another thread
    LauncherCallProgramAction(handler, 1, SIGSEGV, nullptr, nullptr);
    EXPECT_TRUE(pthread_equal(g_seenBy.load(), pthread_self()));

    syscall(SYS_arch_prctl, ARCH_SET_GS, 0);
  }
  LauncherHasFsgsbase = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_one();
  parked.join();
}

} // namespace
