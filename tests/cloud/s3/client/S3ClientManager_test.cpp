// The S3 manager: path parsing with access-point ARNs, client keys, the
// one instance and what a forked child does with it.
#include "cloud/s3/client/S3ClientManager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/client/GetClient.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/client/S3Client.h"
#include "common/EnvMap.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"

namespace {

constexpr const char* kAccessPoint = "arn:aws:s3:us-west-2:123456789012:accesspoint";

TEST(S3ClientManagerTest, ParseUriTable) {
  const std::string ap = std::string("s3://") + kAccessPoint;
  struct Case {
    std::string path;
    std::string bucket, prefix, name;
  } cases[] = {
      {"s3://bucket/dir/sub/file", "bucket", "dir/sub/", "file"},
      {"s3://bucket/file", "bucket", "/", "file"},
      {"s3://bucket/", "bucket", "/", ""},
      {ap + "/reports/2024/a.csv", std::string(kAccessPoint) + "/reports", "2024/", "a.csv"},
      {ap + "/reports", std::string(kAccessPoint) + "/reports", "/", ""},
      // Seven ':' make it an ordinary path.
      {"s3://b/arn:aws:s3:x:y:z:w:v/f", "b", "arn:aws:s3:x:y:z:w:v/", "f"},
  };
  S3ClientManager manager;
  for (const Case& c : cases) {
    CLOUDURI uri = manager.ParseUri(c.path);
    EXPECT_EQ(uri.bucket, c.bucket) << c.path;
    EXPECT_EQ(uri.prefix, c.prefix) << c.path;
    EXPECT_EQ(uri.name, c.name) << c.path;
    EXPECT_EQ(uri.scheme, "s3") << c.path;
    EXPECT_TRUE(uri.account.empty());
  }
}

TEST(S3ClientManagerTest, ArnPathsAndKeys) {
  EXPECT_TRUE(S3ClientManager::IsArnPath(std::string("s3://") + kAccessPoint + "/ap/x"));
  EXPECT_FALSE(S3ClientManager::IsArnPath("s3://b/arn:aws:s3:x:y:z:w:v/f"));
  EXPECT_FALSE(S3ClientManager::IsArnPath("s3://bucket/key"));

  S3ClientManager manager;
  EXPECT_TRUE(manager.IsAlternateUri("alts3://b/k"));
  EXPECT_FALSE(manager.IsAlternateUri("s3://b/k"));
  EXPECT_EQ(manager.SchemeName(), "s3");
  CLOUDURI root = manager.ParseUri("s3://");
  EXPECT_EQ(manager.ClientKey(root, true), "alt___DEFAULT&^$\xC2\xA3$_");
  EXPECT_EQ(std::string(kDefaultClientKey).size(), 16u);
  EXPECT_EQ(manager.ClientKey(manager.ParseUri("s3://b/k"), false), "b");
}

// The key read from the text must be the key of the parsed location, or a
// path would find another bucket's client.
TEST(S3ClientManagerTest, ClientKeyOfTextIsTheParsedLocationsKey) {
  const std::string ap = std::string("s3://") + kAccessPoint;
  const std::string texts[] = {
      "s3://bucket/dir/sub/file", "s3://bucket/", "s3://bucket", "s3://", "s3:", "",
      "alts3://bucket/k", "alts3://", ap + "/reports/2024/a.csv", ap + "/reports",
      "s3://b/arn:aws:s3:x:y:z:w:v/f", "s3://b//double", "s3:///nobucket",
  };
  S3ClientManager manager;
  for (const std::string& text : texts) {
    for (bool alternate : {false, true}) {
      const CLOUDURI location = manager.ParseUri(text);
      bool hasBucket = !location.bucket.empty();
      const std::string key = manager.ClientKeyOf(text, alternate, &hasBucket);
      EXPECT_EQ(key, manager.ClientKey(location, alternate)) << text;
      EXPECT_EQ(hasBucket, !location.bucket.empty()) << text;
    }
  }
}

TEST(S3ClientManagerTest, StoredPosixModeWithoutCache) {
  S3ClientManager manager;
  Credentials grid;
  grid.server_type = Credentials::kStorageGrid;
  EXPECT_EQ(manager.GetStoredPosixMode("s3://b/", grid), Credentials::PosixMode::None);
  manager.StorePosixMode("s3://b/", Credentials::PosixMode::Enabled);  // nothing to store in
  EXPECT_EQ(StoredPosixModeMaxAgeMs(Credentials::kStorageGrid), 86400000);
  EXPECT_EQ(StoredPosixModeMaxAgeMs(Credentials::kDefaultServer), 60000);
}

// TAVO_WAIT_LISTER, whatever its value, makes a shutting-down manager let
// its background worker finish before it is told to stop.
TEST(S3ClientManagerTest, WaitListerLetsTheWorkerFinishAtShutdown) {
  struct Case {
    const char* value;  // null: unset
    bool waits;
  } cases[] = {{nullptr, false}, {"", true}, {"0", true}, {"yes", true}};
  for (const Case& c : cases) {
    if (c.value)
      ASSERT_EQ(SetEnvIfLoaded("TAVO_WAIT_LISTER", c.value, 1), 0);
    else
      (void)UnsetEnvIfLoaded("TAVO_WAIT_LISTER");
    S3ClientManager manager;
    EXPECT_EQ(manager.waitForLister, c.waits) << (c.value ? c.value : "unset");
    if (!c.waits) continue;
    std::atomic<bool> stillRunning{false};
    manager.SetBackgroundThread(std::make_unique<std::thread>([&] {
      while (!manager.IsShuttingDown()) std::this_thread::yield();
      stillRunning = manager.keepRunning.load();
    }));
    manager.Shutdown();
    EXPECT_TRUE(stillRunning.load()) << "the worker was told to stop before it finished";
    EXPECT_FALSE(manager.keepRunning.load());
  }
  (void)UnsetEnvIfLoaded("TAVO_WAIT_LISTER");
}

// Threads asking at once get one manager.
TEST(S3ClientManagerTest, OneInstanceForAllThreads) {
  S3ClientManagerShutdown(true);
  std::vector<S3ClientManager*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &S3ClientManager::Inst(); });
  for (auto& t : threads) t.join();
  for (S3ClientManager* m : seen) EXPECT_EQ(m, seen[0]);

  S3ClientManagerShutdown(false);
  EXPECT_TRUE(S3ClientManager::Inst().IsShuttingDown());
  S3ClientManagerShutdown(true);
  EXPECT_FALSE(S3ClientManager::Inst().IsShuttingDown()) << "a fresh manager after destroy";
  S3ClientManagerShutdown(true);
}

// A forked child builds its own manager and clients; the parent's stay
// as they were.
TEST(S3ClientManagerTest, ChildBuildsItsOwnManager) {
  tavo::test::S3ClientSandbox sandbox;
  tavo::test::CredentialStoreFixture store;
  std::string cred = store.ImportCredentialFile(
      "s3", "forked",
      "aws_access_key_id=AKID\naws_secret_access_key=s\nendpoint=http://127.0.0.1:9\n");
  tavo::test::PairingFields fields;
  fields.credpath = cred;
  store.PairBucket("s3", "forked", fields);

  S3ClientManager& parent = S3ClientManager::Inst();
  auto parentClient = GetClient<S3Client>(parent, "s3://forked/a", true);
  ASSERT_TRUE(parentClient);
  pid_t pid = fork();
  if (pid == 0) {
    S3ClientManagerDropInChild();
    S3ClientManager& child = S3ClientManager::Inst();
    auto childClient = GetClient<S3Client>(child, "s3://forked/a", true);
    bool ok = &child != &parent && childClient && childClient != parentClient &&
              parent.clients.size() == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(&S3ClientManager::Inst(), &parent);
  EXPECT_EQ(GetClient<S3Client>(parent, "s3://forked/a", true), parentClient);
  S3ClientManagerShutdown(true);
}

// A mode save that waits in the store until the test releases it.
struct BlockingStore : PosixModeStore {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false, ended = false;
  std::atomic<bool> destroyed{false};
  bool destroyedBeforeSaveEnded = false;
  Credentials::PosixMode GetPosixModeForBucket(const std::string&, int64_t) override {
    return Credentials::PosixMode::None;
  }
  void SetPosixModeForBucket(const std::string&, Credentials::PosixMode) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    destroyedBeforeSaveEnded = destroyed.load();
    ended = true;
    changed.notify_all();
  }

  // Queues a mode save of manager's that this store holds, and returns once
  // it runs.
  bool QueueSaveAndWaitForIt(S3ClientManager& manager) {
    if (!UpstreamManager::Instance().EnqueuePosixModeSave(&CloudClientManager::StorePosixMode, manager, "s3://b/",
                                                          Credentials::PosixMode::Disabled))
      return false;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered; });
    return true;
  }
};

// A bucket's newly resolved POSIX mode is saved on "gen_pool" after the
// lookup returns. The file system's shut-down destroyed the manager while
// such a save was still queued, and the save then called the destroyed
// object (SIGSEGV in the router tests that route s3:// paths).
TEST(S3ClientManagerTest, DestructionWaitsForAQueuedModeSave) {
  BlockingStore store;
  auto* manager = new S3ClientManager;
  manager->metadataCache = &store;
  ASSERT_TRUE(store.QueueSaveAndWaitForIt(*manager));
  std::thread destroyer([&] {
    delete manager;
    store.destroyed = true;
  });
  // Give a destructor that does not wait the chance to finish first; one
  // that waits never does, however long this is.
  for (int i = 0; i < 50 && !store.destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    store.released = true;
  }
  store.changed.notify_all();
  destroyer.join();
  std::unique_lock<std::mutex> lock(store.mutex);
  store.changed.wait(lock, [&] { return store.ended; });
  EXPECT_FALSE(store.destroyedBeforeSaveEnded);
}

// A fork child copies the count of its parent's running saves but not the
// worker running them: its managers' destructors waited for ever (the
// child's exit hung after its parent's first S3 access).
TEST(S3ClientManagerTest, AForkChildDoesNotWaitForItsParentsSaves) {
  BlockingStore store;
  auto* manager = new S3ClientManager;
  manager->metadataCache = &store;
  ASSERT_TRUE(store.QueueSaveAndWaitForIt(*manager));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UpstreamManager::WaitForPosixModeSaves(*manager);
    _exit(0);
  }
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    store.released = true;
  }
  store.changed.notify_all();
  delete manager;
  EXPECT_TRUE(store.ended);
}

}  // namespace
