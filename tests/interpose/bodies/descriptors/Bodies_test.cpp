// The interposer bodies over a private context and the test cloud: which
// attempt's errno an open reports, an escaping exception's errno, close of
// our, other and the library's own descriptors, the quick pass-through
// tests, the control entry, vector and fortified reads, and the positional
// gate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "common/PrivateRange.h"
#include "interpose/bodies/descriptors/DescriptorIOBodies.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/bodies/descriptors/PositionalIoGate.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using namespace tavo::test;

namespace {

// The local attempt of the open under test: fails with this errno, or
// opens /dev/null when it is 0.
thread_local int g_localError = 0;
thread_local int g_localCalls = 0;
int FakeLocalOpen(const char* path, int flags, mode_t) {
  ++g_localCalls;
  if (g_localError == 0) return ::open("/dev/null", O_RDONLY);
  errno = g_localError;
  return -1;
}

void* const kUnmapped = reinterpret_cast<void*>(8);

class BodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctx->EnableTestFileSystems(true));
    WriteFileText(dir / "data", "0123456789");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  }
  std::string Cloud(const std::string& name) { return "testLocal://?" + (dir / name); }

  TempDir dir;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings, true);
};

TEST_F(BodiesTest, OpenReportsTheTellingError) {
  const struct {
    const char* name;
    int flags;
    int localError;  // 0: the local open succeeds
    int result;      // 1 a descriptor, -1 failure
    int error;
    bool contextTried;
  } cases[] = {
      {"missing", O_RDONLY, ENOENT, -1, ENOENT, true},
      {"data", O_RDONLY, EACCES, -1, EACCES, false},  // final local error
      {"data", O_RDONLY, EMFILE, -1, EMFILE, false},
      {"sub/", O_WRONLY, ENOENT, -1, EISDIR, true},   // the context's error tells more
      {"missing", O_RDONLY, ENXIO, -1, ENXIO, true},  // "not there either" keeps the local one
      {"data", O_RDONLY | __O_TMPFILE, ENOENT, -1, ENOENT, true},
      {"data", O_RDONLY, ENOENT, 1, 0, true},
      {"data", O_RDONLY, 0, 1, 0, false},
  };
  for (const auto& c : cases) {
    g_localError = c.localError;
    g_localCalls = 0;
    errno = 0;
    int fd = OpenBody(ctx.get(), FakeLocalOpen, Cloud(c.name).c_str(), c.flags, 0);
    SCOPED_TRACE(std::string(c.name) + " local errno " + std::to_string(c.localError));
    EXPECT_EQ(g_localCalls, 1);
    if (c.result == -1) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(ctx->LookupHandle(fd) != nullptr, c.contextTried);
      EXPECT_EQ(CloseBody(ctx.get(), fd), 0);
    }
  }
  // A bad path pointer: EFAULT before anything is called.
  g_localCalls = 0;
  EXPECT_EQ(OpenBody(ctx.get(), FakeLocalOpen, static_cast<const char*>(kUnmapped), 0, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(g_localCalls, 0);
  // Without a context (interception off) the real function alone answers.
  g_localError = ENOENT;
  EXPECT_EQ(OpenBody(nullptr, FakeLocalOpen, Cloud("data").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(g_localCalls, 1);
}

// The exports jump to their bodies and have no boundary of their own: an
// exception that escapes a body's step must come back as its errno.
TEST_F(BodiesTest, AnEscapingExceptionBecomesTheErrno) {
  const struct {
    const char* what;
    RealOpenFn open;
    int error;
  } cases[] = {
      {"out of memory", [](const char*, int, mode_t) -> int { throw std::bad_alloc(); }, ENOMEM},
      {"system error",
       [](const char*, int, mode_t) -> int {
         throw std::system_error(EROFS, std::generic_category());
       },
       EROFS},
      {"anything else", [](const char*, int, mode_t) -> int { throw 7; }, EIO},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(OpenBody(ctx.get(), c.open, Cloud("data").c_str(), O_RDONLY, 0), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
}

TEST_F(BodiesTest, OpenatResolvesAgainstOurDirectoryDescriptor) {
  int dirFd = OpenatBody(ctx.get(), AT_FDCWD, Cloud("sub").c_str(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(dirFd, 0);
  WriteFileText(dir / "sub/inner", "in");
  int fd = OpenatBody(ctx.get(), dirFd, "inner", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char buf[4];
  EXPECT_EQ(ReadBody(ctx.get(), fd, buf, sizeof buf), 2);
  EXPECT_EQ(CloseBody(ctx.get(), fd), 0);
  EXPECT_EQ(CloseBody(ctx.get(), dirFd), 0);
}

TEST_F(BodiesTest, CloseOfOursAndOfOthers) {
  int fd = OpenBody(ctx.get(), [](const char*, int, mode_t) { return errno = ENOENT, -1; },
                    Cloud("data").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CloseBody(ctx.get(), fd), 0);
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  // A number nobody holds is the kernel's EBADF. (The closed number itself
  // may already be another thread's.)
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int unused = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 1;
  ASSERT_EQ(fcntl(unused, F_GETFD), -1);
  errno = 0;
  EXPECT_EQ(CloseBody(ctx.get(), unused), -1);
  EXPECT_EQ(errno, EBADF);
  int local = ::open("/dev/null", O_RDONLY);
  const struct stat file = tavo::test::FileOf(local);
  EXPECT_EQ(CloseBody(ctx.get(), local), 0);
  EXPECT_FALSE(tavo::test::StillOpenOn(local, file));
}

// A program's close of a number the library keeps (a daemon closing every
// number) answers as for a number not open, and the number stays the
// library's. The library's own close, under its private scope, closes it;
// an entry whose number the program has reopened since closes as asked.
TEST_F(BodiesTest, CloseOfTheLibrarysOwnNumber) {
  auto own = [&] {
    return MoveToPrivateRange(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
  };
  int kept = own();
  ASSERT_GE(kept, kPrivateFdFloor);
  const struct stat file = tavo::test::FileOf(kept);
  errno = 0;
  EXPECT_EQ(CloseBody(ctx.get(), kept), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(tavo::test::StillOpenOn(kept, file));
  {
    PrivateOpensScope library;
    EXPECT_EQ(CloseBody(ctx.get(), kept), 0);
  }
  EXPECT_FALSE(tavo::test::StillOpenOn(kept, file));
  EXPECT_FALSE(IsRecordedPrivateFd(kept));

  int stale = own();
  ASSERT_GE(stale, kPrivateFdFloor);
  ASSERT_EQ(::close(stale), 0);  // behind the record's back
  int program = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(program, stale), stale);
  ::close(program);
  const struct stat programs = tavo::test::FileOf(stale);
  EXPECT_EQ(CloseBody(ctx.get(), stale), 0);
  EXPECT_FALSE(tavo::test::StillOpenOn(stale, programs));
}

pid_t FixedPid(int) { return 4242; }
pid_t OtherPid(int) { return 1; }

// The descriptor bodies jump to the C library when the quick tests call a
// number foreign, so those may say so only where the table's lookup finds
// nothing: never for our descriptor, nor above the bitmap.
TEST_F(BodiesTest, QuickTestsCallOnlyPlainNumbersForeign) {
  int ours = OpenatBody(ctx.get(), AT_FDCWD, Cloud("data").c_str(), O_RDONLY, 0);
  ASSERT_GE(ours, 0);
  int local = ::open((dir / "data").c_str(), O_RDONLY);
  ASSERT_GE(local, 0);
  const struct {
    const char* what;
    int fd;
    bool noHandle;
  } cases[] = {
      {"our descriptor", ours, false},
      {"a local descriptor", local, true},
      {"-1", -1, true},
      {"AT_FDCWD", AT_FDCWD, true},
      {"above the bitmap", 5000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx->HoldsNoHandle(c.fd), c.noHandle) << c.what;
    if (ctx->KnownForeign(c.fd)) {
      EXPECT_TRUE(c.noHandle) << c.what;
      EXPECT_EQ(ctx->LookupHandle(c.fd), nullptr) << c.what;
    }
  }
  char buf[4];
  EXPECT_EQ(ReadBody(ctx.get(), ours, buf, sizeof buf), 4);  // served by the handle
  EXPECT_EQ(ReadBody(ctx.get(), local, buf, sizeof buf), 4);
  EXPECT_EQ(CloseBody(ctx.get(), ours), 0);
  EXPECT_TRUE(ctx->HoldsNoHandle(ours));
  EXPECT_EQ(CloseBody(ctx.get(), local), 0);
}

TEST_F(BodiesTest, ControlEntry) {
  struct {
    char path[128];
    int32_t lock;
  } request;
  memset(request.path, 'x', sizeof request.path);
  request.lock = 1;
  const struct {
    int command;
    void* argument;
    int result;
  } cases[] = {
      {0x1234, nullptr, -1},
      {0, nullptr, -1},
      {0x4000, nullptr, -1},
      {0x4000, kUnmapped, -1},
      {0x4000, &request, -1},  // no NUL within the record's 128 bytes
      {0x8000, reinterpret_cast<void*>(FixedPid), 0},
      {0x8000, reinterpret_cast<void*>(OtherPid), 0},  // the first stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ControlBody(ctx.get(), c.command, c.argument), c.result) << std::hex << c.command;
  }
  EXPECT_EQ(ControlLockPid(), 4242);
  snprintf(request.path, sizeof request.path, "%.127s", Cloud("data").c_str());
  EXPECT_EQ(ControlBody(ctx.get(), 0x4000, &request), 0);
  EXPECT_EQ(ControlBody(nullptr, 0x4000, &request), -1);  // nothing before the context exists
}

TEST_F(BodiesTest, VectorReadsServeEveryEntry) {
  MemoryClientFile* raw = nullptr;
  auto h = RegisterMemoryFile(*ctx, "abcdefgh", O_RDONLY, &raw);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  char a[3], b[1], c[10];
  struct iovec v[3] = {{a, 3}, {b, 0}, {c, 10}};
  EXPECT_EQ(ReadvBody(ctx.get(), fd, v, 3), 8);
  EXPECT_EQ(raw->calls("read"), 3);  // the empty entry is read too
  EXPECT_EQ(std::string(c, 5), "defgh");
  raw->failNextRead(EIO);
  EXPECT_EQ(PreadvBody(ctx.get(), fd, v, 3, 0), -1);
  struct iovec bad[1] = {{kUnmapped, 4}};
  errno = 0;
  EXPECT_EQ(ReadvBody(ctx.get(), fd, bad, 1), -1);
  EXPECT_EQ(errno, EFAULT);
  // writev checks its array for every descriptor, ours or not.
  errno = 0;
  EXPECT_EQ(WritevBody(nullptr, 1, static_cast<const struct iovec*>(kUnmapped), 1), -1);
  EXPECT_EQ(errno, EFAULT);
  // pread that succeeds leaves errno 0; an unknown whence is refused.
  errno = 5;
  EXPECT_EQ(PreadBody(ctx.get(), fd, a, 2, 6), 2);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(LseekBody(ctx.get(), fd, 0, 42), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(BodiesTest, FortifiedReadNeverWritesPastTheBuffer) {
  int fd = OpenBody(ctx.get(), [](const char*, int, mode_t) { return errno = ENOENT, -1; },
                    Cloud("data").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char buf[16];
  memset(buf, '#', sizeof buf);
  // 10 bytes left, buffer of 12, request of 16: the 10 bytes.
  EXPECT_EQ(ReadChkBody(ctx.get(), fd, buf, 16, 12), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(buf[10], '#');
  EXPECT_EQ(LseekBody(ctx.get(), fd, 0, SEEK_SET), 0);
  EXPECT_DEATH((void)ReadChkBody(ctx.get(), fd, buf, 16, 4), "buffer overflow");
}

TEST(PositionalIoGateTest, OneWriterPerDescriptor) {
  PositionalIoGate gate;
  gate.Acquire(5);
  gate.Acquire(6);  // another descriptor does not wait
  std::atomic<bool> entered{false};
  std::thread second([&] {
    gate.Acquire(5);
    entered = true;
    gate.Release(5);
  });
  EXPECT_FALSE(entered.load());  // still held here
  gate.Release(5);
  second.join();
  EXPECT_TRUE(entered.load());
  gate.Release(6);
}

}  // namespace
