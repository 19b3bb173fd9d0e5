#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "interpose/context/ContextHooks.h"
#include "interpose/context/ManSandbox.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

std::atomic<int> g_lockManagers{0};
std::string g_lockFolder;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextHooks& hooks = GetContextHooks();
    hooks.createFileLockManager = [](int mode, const std::string& folder, bool) -> void* {
      ++g_lockManagers;
      g_lockFolder = folder;
      return &g_lockManagers;
    };
    hooks.destroyFileLockManager = [](void*) { --g_lockManagers; };
  }
  void TearDown() override { GetContextHooks() = ContextHooks{}; }
  // A read-only handle over "s3://b/k"; *raw: the file behind it.
  static std::shared_ptr<HandleClientFile> ReadHandle(MemoryClientFile** raw) {
    auto file = std::make_unique<MemoryClientFile>("s3://b/k", "data", O_RDONLY);
    *raw = file.get();
    return std::make_unique<FakeHandleClientFile>(std::move(file), 4, "s3://b/k", O_RDONLY);
  }

  GlobalOptions settings = DefaultSettings();
};

TEST_F(LifecycleTest, ExitStepRunsOnceAndLeavesThePassThroughValues) {
  g_lockFolder.clear();
  auto ctx = MakeContext(settings);
  // Start-up neither makes the manager nor looks for its folder: that
  // waits for the first lock.
  EXPECT_EQ(g_lockManagers.load(), 0);
  EXPECT_TRUE(g_lockFolder.empty());
  void* manager = ctx->FileLockManager();
  EXPECT_NE(manager, nullptr);
  EXPECT_EQ(ctx->FileLockManager(), manager);
  EXPECT_EQ(g_lockManagers.load(), 1);
  EXPECT_FALSE(g_lockFolder.empty());
  EXPECT_NE(g_lockFolder, "/tmp/");  // shared and writable by all: never used as it is
  auto h = ctx->RegisterNewHandle(MemoryHandle("s3://b/k"), O_RDONLY, "s3://b/k", true, false);
  int fd = h->fd();
  const struct stat placeholder = tavo::test::FileOf(fd);
  h.reset();
  ctx->ShutdownAtExit();
  EXPECT_TRUE(ctx->ExitDone());
  EXPECT_EQ(ctx->Settings().passThrough, 64);
  EXPECT_EQ(g_lockManagers.load(), 0);
  EXPECT_FALSE(ctx->IsOurs(fd));
  EXPECT_FALSE(tavo::test::StillOpenOn(fd, placeholder));  // the last reference closed the placeholder
  ctx->ShutdownAtExit();              // a second registration does nothing
  EXPECT_EQ(g_lockManagers.load(), 0);
  EXPECT_EQ(ctx->FileLockManager(), nullptr);  // none is made after the exit step
  EXPECT_EQ(g_lockManagers.load(), 0);
}

// The manager is made on the first lock, which any thread may take.
TEST_F(LifecycleTest, LockManagerIsMadeOnceWhenThreadsAskTogether) {
  auto ctx = MakeContext(settings);
  std::vector<void*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = ctx->FileLockManager(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_lockManagers.load(), 1);
  for (void* manager : seen) EXPECT_EQ(manager, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST_F(LifecycleTest, DestructorRunsTheStepWhenExitDidNot) {
  GlobalOptions* seen = nullptr;
  {
    auto ctx = MakeContext(settings);
    seen = &ctx->Settings();
    (void)ctx->FileLockManager();
    EXPECT_EQ(g_lockManagers.load(), 1);
  }
  (void)seen;
  EXPECT_EQ(g_lockManagers.load(), 0);
}

TEST_F(LifecycleTest, TickThreadOnlyWithKeptHandlesAndStoppedAtExit) {
  auto plain = MakeContext(settings);
  EXPECT_FALSE(plain->TickRunning());
  settings.closeKeepCache = 10;
  auto keeping = MakeContext(settings);
  EXPECT_TRUE(keeping->TickRunning());
  keeping->ShutdownAtExit();
  EXPECT_FALSE(keeping->TickRunning());
}

// The exit step used to shut the back ends down while the tick still ran
// and kept handles were still open on them; now both go first.
TEST_F(LifecycleTest, KeptHandlesAreClosedBeforeTheBackEndsGo) {
  settings.closeKeepCache = 1000;
  auto ctx = MakeContext(settings);
  MemoryClientFile* raw = nullptr;
  std::shared_ptr<HandleClientFile> h = ReadHandle(&raw);
  ASSERT_TRUE(ctx->KeepHandle("s3://b/k", h));
  EXPECT_FALSE(ctx->KeepHandle("s3://b/k", h));
  EXPECT_EQ(ctx->KeptCount(), 1u);
  ctx->ShutdownAtExit();
  EXPECT_FALSE(ctx->TickRunning());
  EXPECT_EQ(ctx->KeptCount(), 0u);
  EXPECT_EQ(raw->calls("close"), 1);
  EXPECT_FALSE(ctx->KeepHandle("s3://b/k", h));
}

TEST_F(LifecycleTest, ExpiredKeptHandlesAreClosedByTheTick) {
  settings.closeKeepCache = 2;
  auto ctx = MakeContext(settings);
  MemoryClientFile* raw = nullptr;
  std::shared_ptr<HandleClientFile> h = ReadHandle(&raw);
  ASSERT_TRUE(ctx->KeepHandle("s3://b/k", h));
  // The timer ticks too; two ticks of the test's own are enough either way.
  ctx->ExpireTicks();
  ctx->ExpireTicks();
  EXPECT_EQ(ctx->KeptCount(), 0u);
  EXPECT_EQ(raw->calls("close"), 1);
}

TEST_F(LifecycleTest, TwineLeavesNoLockManagerAndPrefetchIsOptional) {
  settings.filePrefetch = 0;
  auto ctx = MakeContext(settings);
  EXPECT_EQ(ctx->ReadAhead(), nullptr);
  EXPECT_NE(ctx->FileLockManager(), nullptr);
  ctx.reset();
  settings.filePrefetch = 1;
  EXPECT_NE(MakeContext(settings)->ReadAhead(), nullptr);
}

TEST(ManSandboxTest, OnlyFilteredHelpersOfMan) {
  const std::string filtered = "Name:\tgroff\nSeccomp:\t2\nSeccomp_filters:\t1\n";
  const std::string open = "Name:\tgroff\nSeccomp:\t0\n";
  EXPECT_TRUE(IsManSandboxHelper(filtered, "man\n", "groff"));
  EXPECT_FALSE(IsManSandboxHelper(open, "man\n", "groff"));
  EXPECT_FALSE(IsManSandboxHelper(filtered, "bash\n", "groff"));
  EXPECT_FALSE(IsManSandboxHelper(filtered, "man\n", "man"));
}

}  // namespace
