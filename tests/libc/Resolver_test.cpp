// The resolver: recursion guard, lazy lookup and full resolution, the
// failure report and the exported calloc's body, exercised on the core as
// linked into this test program (RTLD_NEXT from here is the C library).
#include "libc/Resolver.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "libc/RealFunctions.h"
#include "tests/support/TestEnv.h"

using namespace tavo::real;

extern "C" void __libc_free(void*);

namespace {

// Puts the lookup state back as the bootstrap left it.
class ResolverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gRealFunctionTable.lazyLookupEnabled.store(1);
    gRealFunctionTable.allResolved.store(0);
    ResolveAllRealFunctions();
  }
};

// Holds guard slots from other threads until released.
class GuardHolders {
 public:
  explicit GuardHolders(int count) : entered_(count + 1), release_(count + 1) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        int index = EnterInterposerGuard();
        granted_ += index > 0;
        entered_.arrive_and_wait();
        release_.arrive_and_wait();
        LeaveInterposerGuard(index);
      });
    entered_.arrive_and_wait();
  }
  ~GuardHolders() {
    release_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  int granted() const { return granted_; }

 private:
  std::barrier<> entered_, release_;
  std::atomic<int> granted_{0};
  std::vector<std::thread> threads_;
};

TEST_F(ResolverTest, GuardRefusesReentryAndFreesItsSlot) {
  int index = EnterInterposerGuard();
  ASSERT_GT(index, 0);
  EXPECT_EQ(EnterInterposerGuard(), 0);  // the same thread is already inside
  LeaveInterposerGuard(index);
  int again = EnterInterposerGuard();
  EXPECT_GT(again, 0);
  LeaveInterposerGuard(again);
  LeaveInterposerGuard(0);  // a refused index is a no-op
}

// With 16 threads inside guarded regions a 17th gets its fallback: the
// stub's built-in routine serves the call and the slot stays empty, so
// that a later call looks the name up again.
TEST_F(ResolverTest, SeventeenthThreadTakesTheFallback) {
  tavo::test::TempDir dir;
  std::string path = dir / "f";
  ASSERT_EQ(real_close(real_open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  {
    GuardHolders holders(16);
    ASSERT_EQ(holders.granted(), 16);
    EXPECT_EQ(EnterInterposerGuard(), 0);
    gRealFunctionTable.slots[kSlot_open].store(nullptr);
    int fd = real_open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(LoadSlot(kSlot_open), nullptr);
    real_close(fd);
  }
  int fd = real_open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(LoadSlot(kSlot_open), dlsym(RTLD_NEXT, "open"));
  real_close(fd);
}

// Start-up leaves the slots empty: a call fills its own slot and no other,
// versioned names by their version.
TEST_F(ResolverTest, LazyLookupFillsOnlyItsOwnSlot) {
  for (auto& slot : gRealFunctionTable.slots) slot.store(nullptr);
  gRealFunctionTable.allResolved.store(0);
  EXPECT_EQ(real_close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(LoadSlot(kSlot_close), dlsym(RTLD_NEXT, "close"));
  char resolved[PATH_MAX];
  EXPECT_NE(real_realpath("/", resolved), nullptr);
  EXPECT_EQ(LoadSlot(kSlot_realpath), dlvsym(RTLD_NEXT, "realpath", "GLIBC_2.3"));
  EXPECT_EQ(LoadSlot(kSlot_fopen), nullptr);
  EXPECT_EQ(gRealFunctionTable.allResolved.load(), 0);
  EXPECT_NE(gRealFunctionTable.realCalloc.load(), nullptr);
}

// A child process must never enter the loader (another thread of the
// parent may have held its lock at fork): fork, vfork and clone resolve
// every slot first. The child's exit status says whether it found the
// table full, versioned names by their version and lazy-only ones empty.
__attribute__((noinline, returns_twice)) pid_t VforkLikeTheExport() {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
}

int ChildFindsTheTableFull(void*) {
  bool full = LoadSlot(kSlot_fopen) == dlsym(RTLD_NEXT, "fopen") &&
              LoadSlot(kSlot___xstat) == dlsym(RTLD_NEXT, "__xstat") &&
              LoadSlot(kSlot_posix_spawn) == dlvsym(RTLD_NEXT, "posix_spawn", "GLIBC_2.15") &&
              LoadSlot(kSlot_link) == nullptr && gRealFunctionTable.allResolved.load() == 1;
  return full ? 0 : 1;
}

enum class Start { kFork, kVfork, kClone };

// The child's pid, with the child exiting by ChildFindsTheTableFull.
__attribute__((noinline)) pid_t StartChild(Start start, std::vector<char>& stack) {
  pid_t pid = -1;
  switch (start) {
    case Start::kFork:
      pid = fork();
      if (pid == 0) _exit(ChildFindsTheTableFull(nullptr));
      break;
    case Start::kVfork:
      pid = VforkLikeTheExport();
      if (pid == 0) _exit(ChildFindsTheTableFull(nullptr));
      break;
    case Start::kClone:
      pid = real_clone(ChildFindsTheTableFull, stack.data() + stack.size(), SIGCHLD, nullptr);
      break;
  }
  return pid;
}

TEST_F(ResolverTest, ChildProcessesFindEverySlotFilled) {
  std::vector<char> stack(64 * 1024);
  for (Start start : {Start::kFork, Start::kVfork, Start::kClone}) {
    SCOPED_TRACE(static_cast<int>(start));
    for (auto& slot : gRealFunctionTable.slots) slot.store(nullptr);
    gRealFunctionTable.allResolved.store(0);
    pid_t pid = StartChild(start, stack);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Before lazy lookups are enabled (constructors that run before the
// bootstrap) each kind of stub still works as it should.
TEST_F(ResolverTest, StubsBeforeLookupsAreEnabled) {
  gRealFunctionTable.lazyLookupEnabled.store(0);
  for (int slot : {kSlot_open, kSlot_read, kSlot_close, kSlot___xstat, kSlot_fflush,
                   kSlot_getxattr})
    gRealFunctionTable.slots[slot].store(nullptr);
  tavo::test::TempDir dir;
  std::string path = dir / "f";
  testing::internal::CaptureStderr();

  // Built-in routines serve the descriptor and stat calls.
  int fd = real_open(path.c_str(), O_CREAT | O_RDWR, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(real_write(fd, "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(real_pread(fd, buf, 3, 0), 3);
  EXPECT_STREQ(buf, "abc");
  struct stat st;
  EXPECT_EQ(real_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(real_close(fd), 0);
  EXPECT_EQ(LoadSlot(kSlot_open), nullptr);
  // A stream function resolves its own slot.
  EXPECT_EQ(real_fflush(nullptr), 0);
  EXPECT_EQ(LoadSlot(kSlot_fflush), dlsym(RTLD_NEXT, "fflush"));
  // An attribute function fails quietly.
  char value[8];
  errno = 0;
  EXPECT_EQ(real_getxattr(path.c_str(), "user.x", value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// mmap2 does not exist on x86-64: every call reports on descriptor 2, with
// the wording chosen by whether the start-up has finished.
TEST_F(ResolverTest, MissingFunctionIsReportedOncePerCall) {
  const std::string head = std::string("tavo interception failed for ") + "mmap2";
  const std::string early =
      head + ": sorry, this API is not correctly intercepted by tavo during early program startup.\n";
  const std::string run =
      head + ": somehow this API is not correctly intercepted by tavo during the program run.\n";
  const std::string tail = std::string("The program will probably crash now.\n\n");

  struct Case {
    int lookupsEnabled;
    int allResolved;
    const std::string& wording;
  } cases[] = {{1, 0, run}, {0, 1, run}, {0, 0, early}};
  for (const Case& c : cases) {
    gRealFunctionTable.lazyLookupEnabled.store(c.lookupsEnabled);
    gRealFunctionTable.allResolved.store(c.allResolved);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(real_mmap2(nullptr, 4096, 0, 0, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, EOPNOTSUPP);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(0, c.wording.size()), c.wording);
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find("tavo interception failed", 1), std::string::npos);
  }
}

// While this thread is inside dlsym (it holds a guard slot) the exported
// calloc's body serves from the C library's allocator without a lookup.
TEST_F(ResolverTest, CallocInsideDlsymIsServed) {
  gRealFunctionTable.allResolved.store(0);
  int index = EnterInterposerGuard();
  ASSERT_GT(index, 0);
  auto* block = static_cast<unsigned char*>(InterposedCalloc(100, 8));
  LeaveInterposerGuard(index);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 800; ++i) ASSERT_EQ(block[i], 0);
  __libc_free(block);

  gRealFunctionTable.allResolved.store(1);
  block = static_cast<unsigned char*>(InterposedCalloc(3, 5));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[14], 0);
  free(block);
}

TEST(ResolverBootstrap, LocatesItselfAndKnowsTheAllocator) {
  EXPECT_NE(SelfObjectInfo.dli_fname, nullptr);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer brings its own malloc
  EXPECT_EQ(AllocatorMismatch, 0);
#endif
  EXPECT_EQ(gRealFunctionTable.lazyLookupEnabled.load(), 1);
}

}  // namespace
