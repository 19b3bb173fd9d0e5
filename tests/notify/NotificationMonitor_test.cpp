// The monitor's registry without its thread (so no pass completes a
// removal behind the test's back), the configuration's watchers, and a
// forked child's monitor.
#include "notify/NotificationMonitor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/GlobalOptions.h"
#include "notify/NotificationConfig.h"
#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::LogCapture;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { GetGlobalOptions().primary.notificationUrl = "http://127.0.0.1:1"; }
  void TearDown() override {
    GetGlobalOptions().primary.notificationUrl.clear();
    GetGlobalOptions().primary.notificationConfig.clear();
  }
  tavo::test::FakeSyncInfoStore::State state;
  std::unique_ptr<SyncInfoCache> cache = tavo::test::FakeSyncInfoCache(&state);
  NotificationMonitor monitor{cache.get(), [](const FileSyncEvent&, const std::string&) {}, false};
};

TEST_F(MonitorTest, OneLocationWithAndWithoutItsSlashIsOneWatcher) {
  LogCapture log;
  EXPECT_TRUE(monitor.RegisterWatcher("s3://b/dir/"));
  EXPECT_TRUE(monitor.RegisterWatcher("/tavo/s3/b/dir"));
  EXPECT_EQ(monitor.ReferenceCount("s3://b/dir"), 2);
  EXPECT_EQ(log.Count("Registered watcher for: s3://b/dir"), 1);
  // Ensuring a registered location adds no reference.
  EXPECT_TRUE(monitor.EnsureWatcher("s3://b/dir"));
  EXPECT_EQ(monitor.ReferenceCount("s3://b/dir"), 2);
  // A watcher that cannot be built is not kept.
  EXPECT_FALSE(monitor.RegisterWatcher("nothing-known"));
  EXPECT_TRUE(log.Contains("Failed to create watcher for"));
}

TEST_F(MonitorTest, ARegistrationBeforeTheRemovalRevivesTheWatcher) {
  ASSERT_TRUE(monitor.RegisterWatcher("s3://b/dir"));
  LogCapture log;
  monitor.UnregisterWatcher("s3://b/dir");
  EXPECT_TRUE(log.Contains("Scheduled deferred unregistration of watcher for: s3://b/dir"));
  EXPECT_EQ(monitor.ReferenceCount("s3://b/dir"), 0);
  EXPECT_TRUE(monitor.RegisterWatcher("s3://b/dir"));
  EXPECT_TRUE(log.Contains("Cancelled pending unregistration for: s3://b/dir"));
  EXPECT_EQ(monitor.ReferenceCount("s3://b/dir"), 1);
  monitor.UnregisterWatcher("s3://b/dir");
  EXPECT_TRUE(monitor.EnsureWatcher("s3://b/dir"));
  EXPECT_TRUE(log.Contains("EnsureWatcher: cancelled pending unregistration for: s3://b/dir"));
  monitor.UnregisterWatcher("s3://b/other");
  EXPECT_TRUE(log.Contains("Trying to unregister non-existant watcher: s3://b/other"));
}

TEST_F(MonitorTest, TheConfigurationsWatcherStringsAreRegistered) {
  EXPECT_EQ(ConfiguredUris(R"({"watchers": [1, "s3://b/x", "s3://b/y/"], "senders": ["s3://b"]})", "watchers"),
            (std::vector<std::string>{"s3://b/x", "s3://b/y/"}));
  EXPECT_TRUE(ConfiguredUris("not json", "watchers").empty());
  EXPECT_TRUE(ConfiguredUris(R"({"watchers": "s3://b/x"})", "watchers").empty());

  tavo::test::TempDir dir;
  const std::string path = dir / "notify.json";
  std::ofstream(path) << R"({"watchers": [1, "s3://b/x", "s3://b/y"]})";
  GetGlobalOptions().primary.notificationConfig = path;
  monitor.LoadConfig();
  EXPECT_TRUE(monitor.HasWatcher("s3://b/x"));
  EXPECT_TRUE(monitor.HasWatcher("s3://b/y"));
}

// The child used to keep the parent's monitor: its exit step joined a
// thread the child does not have and wrote to the parent's pipe.
TEST(MonitorFork, AChildLetsGoOfTheParentsMonitorAndMakesItsOwn) {
  NotificationMonitor* parent = NotificationMonitor::Instance();
  ASSERT_NE(parent, nullptr);
  // The monitor's thread may still be starting; the child allocates.
  ASSERT_TRUE(tavo::test::WaitUntilOtherThreadsSleep());
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NotificationMonitor::AbandonInChild();
    NotificationMonitor::DestroyInstance();  // nothing of the parent's is touched
    NotificationMonitor* own = NotificationMonitor::Instance();
    const bool fresh = own && own != parent;
    NotificationMonitor::DestroyInstance();
    _exit(fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(NotificationMonitor::Instance(), parent);
  NotificationMonitor::DestroyInstance();
}

}  // namespace
