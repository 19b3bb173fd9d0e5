// The context around exec and vfork: a vfork child's table changes are
// undone in the parent, and an exec whose program will not adopt
// descriptors ("pipes" off) exports nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interpose/exec/SpRedirection.h"
#include "interpose/exec/StoreRedirectedFiles.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

volatile int g_childFd = -1;

// The child closes the parent's cloud descriptor (as subprocess does with
// every descriptor above 2) and opens a file of its own, on the parent's
// memory: afterwards the parent has its descriptor and nothing of the
// child's, and its kernel descriptor was never touched.
TEST(VforkSteps, ChildTableChangesAreUndoneInTheParent) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  auto mine = RegisterMemoryFile(*ctx, "parent", O_RDONLY);
  ASSERT_NE(mine, nullptr);
  const int fd = mine->fd();
  AlternateFS* context = ctx.get();
  context->VforkBegin();
  pid_t pid = vfork();
  if (pid == 0) {
    (void)context->CloseHandle(fd, AlternateFS::kCloseDescriptor);
    bool closed = context->FindHandle(fd) == nullptr;
    // Likely under the number just closed: the lowest free one.
    auto theirs = RegisterMemoryFile(*context, "child", O_RDONLY);
    g_childFd = theirs ? theirs->fd() : -1;
    _exit(closed ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  context->VforkEnd();
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the child did see its close
  EXPECT_EQ(context->FindHandle(fd), mine);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  ASSERT_NE(g_childFd, -1);
  if (g_childFd != fd) {
    EXPECT_EQ(context->FindHandle(g_childFd), nullptr);
  }
  EXPECT_EQ(context->HandleRecordOf(mine.get()).fds, std::set<int>{fd});
  char buf[6];
  EXPECT_EQ(mine->read(buf, 6), 6);
}

TEST(ExecSteps, NoRecordsForAProgramWithPipesOff) {
  sptest::TestStore store;
  SetRedirectionStoreForTesting(store.store.get());
  SetRedirectedFilesFactory(
      []() -> std::unique_ptr<RedirectedFiles> { return std::make_unique<StoreRedirectedFiles>(); });
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  auto h = RegisterMemoryFile(*ctx, "data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  char off[] = "TAVO_OPTIONS=-pipes";
  char* env[] = {off, nullptr};
  EXPECT_FALSE(ctx->ExportHandlesForExec(env));
  EXPECT_EQ(GetRedirectionRecord(SpRedirection::Key(getpid(), h->fd())).record, nullptr);
  char on[] = "PATH=/bin";
  char* plain[] = {on, nullptr};
  EXPECT_TRUE(ctx->ExportHandlesForExec(plain));
  EXPECT_NE(GetRedirectionRecord(SpRedirection::Key(getpid(), h->fd())).record, nullptr);
  SetRedirectedFilesFactory(nullptr);
  SetRedirectionStoreForTesting(nullptr);
}

}  // namespace
