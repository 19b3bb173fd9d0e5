// The fcntl back end over a private context: the commands a descriptor of
// ours answers from its handle (a placeholder duplicate would answer
// F_GETFL with "/dev/null"'s flags and refuse F_SETFL and locks), the
// installation of F_DUPFD duplicates, and the lock manager's place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "clientfs/PlaceholderFd.h"
#include "clientfs/SharedHandleClientFile.h"
#include "interpose/context/ContextHooks.h"
#include "libc/FcntlShape.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

long Arg(void* p) { return reinterpret_cast<long>(p); }

struct SeenLock {
  std::string name;
  int fd = -1;
  int accessMode = -1;
  int command = -1;
};
SeenLock g_seen;

class FcntlBackendTest : public ::testing::Test {
 protected:
  void TearDown() override {
    GetContextHooks() = ContextHooks{};
    if (pipe_[0] >= 0) real_close(pipe_[0]), real_close(pipe_[1]);
  }
  int LocalFd() {
    if (pipe_[0] < 0) {
      EXPECT_EQ(pipe(pipe_), 0);
    }
    return pipe_[0];
  }

  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
  int pipe_[2] = {-1, -1};
};

// Each kind of handle a descriptor can stand on keeps its own status
// flags, and O_APPEND set later makes its writes append.
TEST_F(FcntlBackendTest, StatusFlagsComeFromTheHandleAndAppendTakesEffect) {
  enum Kind { kFake, kSharedFirst, kSharedClone };
  for (Kind kind : {kFake, kSharedFirst, kSharedClone}) {
    SCOPED_TRACE(kind);
    auto context = MakeContext(settings);
    auto memory = std::make_unique<MemoryClientFile>("s3://b/k", "abc", O_RDWR);
    MemoryClientFile* mem = memory.get();
    std::unique_ptr<HandleClientFile> fake = std::make_unique<FakeHandleClientFile>(
        std::move(memory), -1, "s3://b/k", O_RDWR | O_CREAT | O_TRUNC);
    std::shared_ptr<HandleClientFile> first;  // the sharers' common handle
    std::unique_ptr<HandleClientFile> made;
    if (kind == kFake) {
      made = std::move(fake);
    } else {
      auto shared = std::make_unique<SharedHandleClientFile>(std::move(fake));
      if (kind == kSharedFirst) {
        made = std::move(shared);
      } else {
        made = shared->Clone(real_dup(GetDevNullPlaceholderFd()), O_RDWR);
        first = std::move(shared);
      }
    }
    auto h = context->RegisterNewHandle(std::move(made), O_RDWR, "s3://b/k", false, false);
    ASSERT_NE(h, nullptr);
    int fd = h->fd();
    // The creation flags are not a descriptor's state.
    EXPECT_EQ(context->Fcntl(-2, fd, F_GETFL, 0), O_RDWR);
    // F_SETFL changes the status flags only, never the access mode.
    EXPECT_EQ(context->Fcntl(-2, fd, F_SETFL, O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(context->Fcntl(-2, fd, F_GETFL, 0), O_RDWR | O_APPEND);
    ASSERT_EQ(h->lseek(0, SEEK_SET), 0);
    ASSERT_EQ(h->write("de", 2), 2);
    EXPECT_EQ(mem->contents(), "abcde");
    if (first) {  // a clone's flags are its own
      EXPECT_EQ(first->openFlags() & O_APPEND, 0);
    }
    EXPECT_EQ(context->Fcntl(-2, fd, F_SETFL, 0), 0);
    EXPECT_EQ(context->Fcntl(-2, fd, F_GETFL, 0), O_RDWR);
  }
  // Not ours: the real call decides.
  EXPECT_EQ(ctx->Fcntl(-2, LocalFd(), F_GETFL, 0), -2);
  EXPECT_EQ(ctx->Fcntl(-2, LocalFd(), F_SETFL, O_NONBLOCK), -2);
}

// A handle filed under the number after the descriptor it stands on still
// answers for that descriptor.
TEST_F(FcntlBackendTest, StatusFlagsOfAHandleFiledUnderTheNextNumber) {
  std::shared_ptr<HandleClientFile> h = MemoryHandle("s3://b/k", "", O_WRONLY | O_APPEND);
  int fd = h->fd();
  ASSERT_TRUE(ctx->InstallHandle(fd + 1, h));
  EXPECT_EQ(ctx->Fcntl(-2, fd, F_GETFL, 0), O_WRONLY | O_APPEND);
  char buffer[4096];
  EXPECT_EQ(ctx->Fcntl(-2, fd, tavo::FcntlPathQuery, Arg(buffer)), 8);
  EXPECT_STREQ(buffer, "s3://b/k");
}

TEST_F(FcntlBackendTest, DuplicatesAreInstalledUnderTheirNewNumber) {
  auto h = RegisterMemoryFile(*ctx, "data", O_RDONLY);
  int fd = h->fd();
  for (int command : {F_DUPFD, F_DUPFD_CLOEXEC}) {
    SCOPED_TRACE(command);
    int n = real_fcntl(fd, command, 10);
    ASSERT_GE(n, 10);
    EXPECT_EQ(ctx->Fcntl(n, fd, command, 10), n);
    EXPECT_EQ(ctx->FindHandle(n), h);
    EXPECT_TRUE(ctx->HandleRecordOf(h.get()).fds.count(n));
    // A failed real call is answered unchanged.
    EXPECT_EQ(ctx->Fcntl(-1, fd, command, 10), -1);
  }
  // A local descriptor's duplicate stays the kernel's.
  int n = real_fcntl(LocalFd(), F_DUPFD, 0);
  ASSERT_GE(n, 0);
  EXPECT_EQ(ctx->Fcntl(n, LocalFd(), F_DUPFD, 0), n);
  EXPECT_FALSE(ctx->IsOurs(n));
  real_close(n);
}

TEST_F(FcntlBackendTest, RecordLocksWithoutAndWithALockManager) {
  auto h = RegisterMemoryFile(*ctx, "data", O_RDWR);
  int fd = h->fd();
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  // An object with no local file and no manager has no locks to offer.
  errno = 0;
  EXPECT_EQ(ctx->Fcntl(-2, fd, F_SETLK, Arg(&lock)), -1);
  EXPECT_EQ(errno, ENOLCK);
  errno = 0;
  EXPECT_EQ(ctx->Fcntl(-2, fd, F_GETLK, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(ctx->Fcntl(-2, LocalFd(), F_SETLK, Arg(&lock)), -2);

  ContextHooks& hooks = GetContextHooks();
  static int manager = 0;
  hooks.createFileLockManager = [](int, const std::string&, bool) -> void* { return &manager; };
  hooks.fileLockRecord = [](void* m, pid_t, const std::string& name, int, int fd, int64_t, int64_t,
                            int accessMode, int command, struct flock* l) -> int {
    EXPECT_EQ(m, &manager);
    g_seen = {name, fd, accessMode, command};
    l->l_type = F_RDLCK;  // the holder's lock, as F_GETLK answers it
    l->l_pid = 77;
    return 0;
  };
  auto managed = MakeContext(settings);
  auto h2 = RegisterMemoryFile(*managed, "data", O_WRONLY);
  struct flock query = {};
  query.l_type = F_WRLCK;
  EXPECT_EQ(managed->Fcntl(-2, h2->fd(), F_GETLK, Arg(&query)), 0);
  EXPECT_EQ(g_seen.name, "s3://b/k");
  EXPECT_EQ(g_seen.fd, h2->fd());
  EXPECT_EQ(g_seen.accessMode, O_WRONLY);
  EXPECT_EQ(g_seen.command, F_GETLK);
  EXPECT_EQ(query.l_type, F_RDLCK);
  EXPECT_EQ(query.l_pid, 77);
}

TEST_F(FcntlBackendTest, PathQueryNamesTheCloudFileOrTheLink) {
  auto h = RegisterMemoryFile(*ctx, "data", O_RDONLY);
  char buffer[4096];
  EXPECT_EQ(ctx->Fcntl(-2, h->fd(), tavo::FcntlPathQuery, Arg(buffer)), 8);
  EXPECT_STREQ(buffer, "s3://b/k");
  errno = 0;
  EXPECT_EQ(ctx->Fcntl(-2, h->fd(), tavo::FcntlPathQuery, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // The placeholder itself keeps a name of its own, the link's length.
  int placeholder = GetDevNullPlaceholderFd();
  ASSERT_GE(placeholder, 0);
  EXPECT_EQ(ctx->Fcntl(-2, placeholder, tavo::FcntlPathQuery, Arg(buffer)), 9);
  EXPECT_STREQ(buffer, PlaceholderFdName(placeholder));
  int n = ctx->Fcntl(-2, LocalFd(), tavo::FcntlPathQuery, Arg(buffer));
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::strncmp(buffer, "pipe:", 5), 0) << buffer;
  // Commands the back end does not answer keep the previous result.
  EXPECT_EQ(ctx->Fcntl(-2, h->fd(), F_GETFD, 0), -2);
}

}  // namespace
