// The cached process id: a thread's cache never answers for another
// process. Each way a new process starts on this memory is a case: fork's
// child, both sides of vfork (the child runs on the parent thread's
// thread-locals), and clone, whose children that run beside their parent
// on shared memory turn the cache off.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"

using tavo::real::CurrentProcessId;

namespace {

int KernelProcessId() { return static_cast<int>(syscall(SYS_getpid)); }

// The exit status of a child that reports whether its cache is right.
int Status(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, __WALL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildChecks(void*) { return CurrentProcessId() == KernelProcessId() ? 0 : 1; }

__attribute__((noinline, returns_twice)) pid_t VforkLikeTheExport() {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
}

TEST(ProcessId, ForkAndVforkChildrenAndTheirParentsEachReadTheirOwn) {
  ASSERT_EQ(CurrentProcessId(), KernelProcessId());  // the cache is filled
  pid_t pid = fork();
  if (pid == 0) _exit(ChildChecks(nullptr));
  EXPECT_EQ(Status(pid), 0);

  pid = VforkLikeTheExport();
  if (pid == 0) _exit(ChildChecks(nullptr));  // fills the shared cache
  EXPECT_EQ(Status(pid), 0);
  EXPECT_EQ(CurrentProcessId(), KernelProcessId());
}

TEST(ProcessId, CloneChildrenAndTheirParentsEachReadTheirOwn) {
  std::vector<char> stack(1 << 16);
  char* top = stack.data() + stack.size();
  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {
      {"a copy of the memory", SIGCHLD},
      {"this memory, the parent waiting", CLONE_VM | CLONE_VFORK | SIGCHLD},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(CurrentProcessId(), KernelProcessId());
    pid_t pid = real_clone(ChildChecks, top, c.flags, nullptr);
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_EQ(Status(pid), 0) << c.name;
    EXPECT_EQ(CurrentProcessId(), KernelProcessId()) << c.name;
  }
}

// In a forked child, as it turns the cache off for the rest of the process.
TEST(ProcessId, ACloneBesideItsParentOnThisMemoryTurnsTheCacheOff) {
  pid_t tester = fork();
  if (tester == 0) {
    std::vector<char> stack(1 << 16);
    (void)CurrentProcessId();
    pid_t pid = real_clone([](void*) { return CurrentProcessId() == KernelProcessId() ? 0 : 1; },
                           stack.data() + stack.size(), CLONE_VM | SIGCHLD, nullptr);
    int child = Status(pid);
    _exit(child == 0 && CurrentProcessId() == KernelProcessId() ? 0 : 1);
  }
  EXPECT_EQ(Status(tester), 0);
}

}  // namespace
