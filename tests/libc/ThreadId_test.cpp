// The cached thread id: each thread reads its own kernel id, a fork child
// sees its new id at once (the fork handlers that compare lock owners rely
// on it), and a vfork child leaves its parent thread's cache alone.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "libc/RealFunctions.h"
#include "libc/ThreadId.h"

using tavo::real::CurrentThreadId;

namespace {

int KernelThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// The child's exit status says whether its cached id is its own.
int ForkChildSeesItsOwnId() {
  CurrentThreadId();  // the parent's cache is filled before the fork
  pid_t pid = fork();
  if (pid == 0) _exit(CurrentThreadId() == KernelThreadId() && CurrentThreadId() == getpid() ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

__attribute__((noinline, returns_twice)) pid_t VforkLikeTheExport() {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
}

TEST(ThreadId, EachThreadAndEachForkChildHasItsOwn) {
  EXPECT_EQ(CurrentThreadId(), KernelThreadId());
  EXPECT_EQ(ForkChildSeesItsOwnId(), 0);
  int inThread = 0, kernelInThread = 0, forkStatus = -1;
  std::thread([&] {
    inThread = CurrentThreadId();
    kernelInThread = KernelThreadId();
    forkStatus = ForkChildSeesItsOwnId();
  }).join();
  EXPECT_EQ(inThread, kernelInThread);
  EXPECT_NE(inThread, CurrentThreadId());
  EXPECT_EQ(forkStatus, 0);
}

// A thread that never asked for its id vforks; the child, running on the
// parent's thread-locals, asks. The parent must still read its own id.
TEST(ThreadId, VforkChildLeavesTheParentsCache) {
  int after = 0, kernel = 0;
  std::thread([&] {
    pid_t pid = VforkLikeTheExport();
    if (pid == 0) {
      CurrentThreadId();
      _exit(0);
    }
    waitpid(pid, nullptr, 0);
    after = CurrentThreadId();
    kernel = KernelThreadId();
  }).join();
  EXPECT_EQ(after, kernel);
}

}  // namespace
