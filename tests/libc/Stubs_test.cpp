// Call-through stubs with steps of their own: argument shapes of the
// variadic ones, the allocating path stubs, the error functions' formats,
// vfork's stack restore and the re-entry registry.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "libc/FcntlShape.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"
#include "libc/ReentryRegistry.h"
#include "libc/Resolver.h"
#include "tests/support/TestEnv.h"

using namespace tavo::real;

namespace {

TEST(FcntlShape, CommandsTakeTheirArgumentKind) {
  struct {
    int command;
    int kind;  // 0 none, 1 int, 2 64-bit word
  } cases[] = {
      {F_GETFL, 0}, {F_GETFD, 0}, {F_SETFL, 1}, {F_DUPFD, 1}, {F_DUPFD_CLOEXEC, 1},
      {F_SETLK, 2}, {F_GETOWN_EX, 2}, {tavo::FcntlPathQuery, 2}, {tavo::FcntlRawGetfl, 0},
      {-1, 2},      {12345, 2},  // not in the table: a 64-bit word
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavo::FcntlArgKind(tavo::FcntlCommandArgShape(c.command)), c.kind) << c.command;
}

TEST(FcntlStub, PassesEachShapeThrough) {
  tavo::test::TempDir dir;
  int fd = real_open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(real_fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0);
  EXPECT_EQ(real_fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(real_fcntl(fd, F_SETLK, reinterpret_cast<long>(&lock)), 0);
  int dup = real_fcntl(fd, F_DUPFD_CLOEXEC, 100);
  EXPECT_GE(dup, 100);
  EXPECT_EQ(real_fcntl(dup, F_GETFD), FD_CLOEXEC);
  real_close(dup);
  real_close(fd);
}

TEST(OpenStub, ModeOnlyWithCreate) {
  tavo::test::TempDir dir;
  std::string path = dir / "f";
  int fd = real_open(path.c_str(), O_CREAT | O_WRONLY, 0604);
  ASSERT_GE(fd, 0);
  real_close(fd);
  struct stat st;
  ASSERT_EQ(real_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u & ~0022u & 0777);
  // Without O_CREAT the mode is not passed and not needed.
  fd = real_openat(AT_FDCWD, path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  real_close(fd);
  // O_TMPFILE creates a file too, so its mode is passed.
  fd = real_open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0) {
    ASSERT_EQ(real_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    real_close(fd);
  }
}

TEST(PathStubs, AllocatedResultsComeFromTheRightHeap) {
  tavo::test::TempDir dir;
  char* resolved = real_realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(std::string(resolved), std::string(realpath(dir.path().c_str(), nullptr)));
  PrivateFree(resolved);
  errno = 0;
  EXPECT_EQ(real_realpath_private((dir / "missing/x").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  char* viaMalloc = real_realpath_with_alloc(dir.path().c_str(), nullptr, malloc);
  ASSERT_NE(viaMalloc, nullptr);
  free(viaMalloc);

  char* cwd = real_get_current_dir_name();
  ASSERT_NE(cwd, nullptr);
  char expected[4096];
  EXPECT_STREQ(cwd, getcwd(expected, sizeof expected));
  PrivateFree(cwd);
}

// error() never receives the caller's directives; long messages are cut.
TEST(ErrorStub, FormatsBeforeCallingTheRealFunction) {
  std::string longText(2000, 'x');
  struct Case {
    const char* format;
    const char* arg;
    std::string message;
  } cases[] = {
      {"plain %d text", nullptr, ""},  // filled below
      {"no directives", nullptr, "no directives"},
      {"%s", "as is", "as is"},
      {"%s and %s", longText.c_str(), std::string(999, 'x') + " (truncated)"},
  };
  for (Case& c : cases) {
    testing::internal::CaptureStderr();
    if (c.message.empty()) {
      real_error(0, 0, c.format, 42);
      c.message = "plain 42 text";
    } else {
      real_error(0, 0, c.format, c.arg, "tail");
    }
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(": " + c.message + "\n"), std::string::npos) << out;
  }
  // A message that cannot be formatted (a wide character with no narrow
  // form) is replaced, naming the caller's format.
  const wchar_t unpaired[] = {static_cast<wchar_t>(0xD800), 0};
  testing::internal::CaptureStderr();
  real_error(0, 0, "bad %ls", unpaired);
  std::string bad = testing::internal::GetCapturedStderr();
  EXPECT_NE(bad.find(": Could not format message: bad %ls\n"), std::string::npos) << bad;

  testing::internal::CaptureStderr();
  real_error_at_line(0, ENOENT, "file.c", 7, "at %s", "line");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("file.c:7: at line: "), std::string::npos) << out;
}

TEST(ExeclStub, BuildsTheVectorUpToTheNull) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    real_execl("/bin/echo", "echo", "one", "two", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  char buf[64] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "one two\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Called the way the exported vfork calls it: the top is this frame's
// return slot.
__attribute__((noinline, returns_twice)) pid_t VforkLikeTheExport() {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
}

__attribute__((noinline)) void ClobberStack() {
  volatile char junk[4096];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<char>(0xA5);
}

// The child overwrites the frames that vfork returned through; without the
// restore the parent would return through the child's garbage.
TEST(VforkStub, ParentGetsItsStackBack) {
  volatile int marker = 0x5eed;
  pid_t pid = VforkLikeTheExport();
  if (pid == 0) {
    ClobberStack();
    _exit(marker == 0x5eed ? 7 : 8);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(marker, 0x5eed);
}

// A wrapper that forwards getxattr through the global scope back into the
// stub: the second, nested entry re-points the slot past the wrapper.
std::atomic<int> gWrapperCalls{0};
ssize_t LoopingWrapper(const char* path, const char* name, void* value, size_t size) {
  ++gWrapperCalls;
  return real_getxattr(path, name, value, size);
}

TEST(ReentryRegistry, LoopThroughAWrapperIsBroken) {
  tavo::test::TempDir dir;
  std::string path = dir / "f";
  real_close(real_open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  errno = 0;
  ssize_t expected = getxattr(path.c_str(), "user.none", nullptr, 0);
  int expectedErrno = errno;

  ASSERT_NE(Resolve(kSlot_getxattr), nullptr);
  gRealFunctionTable.slots[kSlot_getxattr].store(reinterpret_cast<void*>(&LoopingWrapper));
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(real_getxattr(path.c_str(), "user.none", nullptr, 0), expected);
    EXPECT_EQ(errno, expectedErrno);
  }
  EXPECT_EQ(gWrapperCalls.load(), 1);
  EXPECT_EQ(LoadSlot(kSlot_getxattr), dlsym(RTLD_NEXT, "getxattr"));
}

TEST(ReentryRegistry, ThreadsKeepTheirOwnEntries) {
  tavo::test::TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  real_close(real_open(a.c_str(), O_CREAT | O_WRONLY, 0600));
  real_close(real_open(b.c_str(), O_CREAT | O_WRONLY, 0600));
  void* before = Resolve(kSlot_listxattr);
  auto work = [](std::string path) {
    for (int i = 0; i < 2000; ++i) {
      char list[256];
      if (real_listxattr(path.c_str(), list, sizeof list) < 0 && errno != ENOTSUP) return false;
    }
    return true;
  };
  bool ok1 = false, ok2 = false;
  std::thread t1([&] { ok1 = work(a); });
  std::thread t2([&] { ok2 = work(b); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1 && ok2);
  EXPECT_EQ(LoadSlot(kSlot_listxattr), before);  // never mistaken for re-entry
}

// An attribute call from an exit-time handler that runs after the
// registry's destructor goes through the replacement registry.
// The size query: a folder with many attributes cannot make it ERANGE.
void ListAfterDestruction() {
  ssize_t r = real_listxattr("/", nullptr, 0);
  _exit(r >= 0 || errno == ENOTSUP || errno == ENODATA ? 5 : 6);
}

TEST(ReentryRegistry, WorksAfterStaticDestruction) {
  pid_t pid = fork();
  if (pid == 0) {
    atexit(ListAfterDestruction);  // registered first: runs after the registry's destructor
    real_listxattr("/", nullptr, 0);  // creates the registry
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
