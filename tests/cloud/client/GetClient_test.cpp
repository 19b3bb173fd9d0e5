/*
 * Checks the cloud client lookup from URI to cached client: one verified client per bucket, a
 * refusal period after a failed verification, replacement on reload, and POSIX mode resolution. A
 * fake manager stands in for a cloud: the lookup asks it to parse the URI and build a client, and
 * both manager and clients add to one shared set of counters, so a test can tell a cached answer
 * from a repeated one. Modes are saved on a background pool, so saves must be read through the
 * accessor that first waits for that pool. Further tests cover tag parsing, the unreachable-bucket
 * cache, and the manager's keys and shutdown.
 */
#include "cloud/client/GetClient.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "clientfs/TestCloudClient.h"
#include "cloud/client/TransportSafety.h"
#include "cloud/client/UpstreamManager.h"
#include "tests/support/LogCapture.h"

namespace {

using PosixMode = Credentials::PosixMode;
using tavo::test::LogCapture;

// One instance lives in the manager and its clients hold a reference to it, so counts add up
// across all clients of a test, replaced ones included.
struct Counters {
  int builds = 0;
  int verifications = 0;
  int tagQueries = 0;
  int storedReads = 0;
};

// A client that counts what the lookup asks of it.
class FakeClient : public TestCloudClient {
 public:
  // The counters are kept by reference and must outlive the client; the tags are the client's own
  // copy, so changing the manager's tags later does not reach clients already built.
  FakeClient(Counters& counters, bool verifies, bool reload, std::vector<BucketTag> tags)
      : TestCloudClient(nullptr, nullptr),
        counters_(counters),
        verifies_(verifies),
        reload_(reload),
        tags_(std::move(tags)) {}
  bool VerifyClient() override {
    ++counters_.verifications;
    return verifies_;
  }
  // Answers true at most once: the exchange clears the flag as it reads it, so a client asked
  // again no longer wants a reload.
  bool NeedsReload() override { return std::exchange(reload_, false); }
  // Runs the real tag parser on the fake tags, so the lookup tests depend on the same rules as the
  // table test further down.
  PosixMode QueryBucketPosixMode(const std::string& bucketUri) override {
    ++counters_.tagQueries;
    return PosixModeFromTags(tags_, bucketUri);
  }

 private:
  Counters& counters_;
  bool verifies_;
  bool reload_;
  std::vector<BucketTag> tags_;
};

// The thread name is kept to show that a save ran on a pool worker and not on the thread doing the
// lookup.
struct SavedMode {
  std::string bucketUri;
  PosixMode mode;
  std::string threadName;
};

// The test manager with locations of a made-up cloud "fake" (generic
// parse, "altfake://" alternate) and fake clients.
class FakeManager : public TestCloudClientManager {
 public:
  CLOUDURI ParseUri(std::string_view text) override {
    CLOUDURI uri = ParseGenericUri(text, "fake");
    return uri;
  }
  bool IsAlternateUri(std::string_view text) const override { return text.starts_with("altfake://"); }
  // The new client takes the manager's settings as they are now, so a test sets verifies, tags or
  // skipSsl before the lookup that builds. reloadNext is used up by the first build; the
  // replacement built next gets false, which keeps a reload from repeating.
  std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location, bool alternate) override {
    ++counters.builds;
    builtFor.push_back(location.bucket);
    auto client = std::make_shared<FakeClient>(counters, verifies, std::exchange(reloadNext, false),
                                               tags);
    client->alternate = alternate;
    client->credentials.bucket = location.bucket;
    client->credentials.skip_ssl_verify = skipSsl;
    // A custom endpoint, not an Amazon one, because only there does skip_ssl_verify really turn
    // certificate checks off.
    client->credentials.endpoint = "https://store.example:9000";
    return client;
  }
  PosixMode GetStoredPosixMode(const std::string&, const Credentials&) override {
    ++counters.storedReads;
    return stored;
  }
  // Called from a pool thread while the test thread may be reading, hence the lock around the
  // list.
  void StorePosixMode(const std::string& bucketUri, PosixMode mode) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> guard(savedMutex);
    saved.push_back({bucketUri, mode, name});
  }
  // Waits for the pool before taking the lock. In the other order a pending StorePosixMode would
  // block on savedMutex while this thread waited for it to finish.
  std::vector<SavedMode> Saved() {
    UpstreamManager::Instance().GeneralPool().WaitIdle();
    std::lock_guard<std::mutex> guard(savedMutex);
    return saved;
  }

  Counters counters;
  std::vector<std::string> builtFor;
  bool verifies = true;
  bool reloadNext = false;
  bool skipSsl = false;
  std::vector<BucketTag> tags;
  // Unset counts as a stored answer, so by default a lookup neither queries tags nor saves. A test
  // that wants the full resolution must set None, which means nothing is stored.
  PosixMode stored = PosixMode::Unset;
  std::mutex savedMutex;
  std::vector<SavedMode> saved;
};

class GetClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Replaces the clock of the unreachable marks with nowNs_, read afresh on each call, so the
    // refusal period can pass without sleeping.
    manager_.unreachable.SetClock([this] { return nowNs_; });
  }
  std::shared_ptr<CloudClient> Get(const char* uri, bool skipPosix = false) {
    return GetCloudClient(manager_, uri, skipPosix);
  }
  // The clock counts nanoseconds: 59 seconds add 59,000,000,000.
  void AdvanceSeconds(int64_t s) { nowNs_ += s * 1000000000; }

  FakeManager manager_;
  int64_t nowNs_ = 1000000000;
};

TEST_F(GetClientTest, OneVerifiedClientPerBucket) {
  auto first = Get("fake://b/dir/file");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Get("fake://b/other"), first);
  EXPECT_NE(Get("fake://c/"), first);
  // Three lookups, two buckets, two builds: the second path in bucket b was answered from the
  // cache.
  EXPECT_EQ(manager_.counters.builds, 2);
  EXPECT_EQ(manager_.counters.verifications, 2);
  EXPECT_EQ(manager_.clients.size(), 2u);
  EXPECT_EQ(first->credentials.bucket, "b");
  // The typed lookup: a client of another type gives nothing, and stays.
  EXPECT_NE(GetClient<FakeClient>(manager_, "fake://b/", false), nullptr);
  // The cached object is a FakeClient, so asking for it as a FakeManager cannot match.
  EXPECT_EQ(GetClient<FakeManager>(manager_, "fake://b/", false), nullptr);
  EXPECT_EQ(manager_.clients.count("b"), 1u);
}

TEST_F(GetClientTest, ConcurrentLookupsShareOneClient) {
  // With None the lookup also has to query tags and save, so the threads race on the mode
  // resolution as well as on the build.
  manager_.stored = PosixMode::None;
  std::vector<std::shared_ptr<CloudClient>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of got, and i is captured by value because the loop goes
  // on changing it. The 8 threads make 1600 lookups in all, alternating between two paths of one
  // bucket.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) got[i] = Get(n % 2 ? "fake://b/x" : "fake://b/");
    });
  for (std::thread& t : threads) t.join();
  for (const auto& client : got) EXPECT_EQ(client, got[0]);
  EXPECT_EQ(manager_.counters.builds, 1);
  EXPECT_EQ(manager_.counters.tagQueries, 1);
  EXPECT_EQ(manager_.Saved().size(), 1u);
}

// The refusal runs from the failed verification: still refused at 59 seconds, tried again at
// exactly 60. The refused lookup at 59 does not renew the mark, or the last one would fail too.
TEST_F(GetClientTest, FailedBucketIsRefusedForSixtySeconds) {
  manager_.verifies = false;
  LogCapture log;
  EXPECT_EQ(Get("fake://b/x"), nullptr);
  EXPECT_TRUE(log.Contains("GetClient: VerifyClient failed for new client, bucket b, returning nullptr"));
  AdvanceSeconds(59);
  EXPECT_EQ(Get("fake://b/x"), nullptr);
  EXPECT_EQ(manager_.counters.builds, 1) << "refused without building";
  EXPECT_TRUE(log.Contains("GetClient: bucket b is unreachable, returning nullptr"));
  manager_.verifies = true;
  AdvanceSeconds(1);
  EXPECT_NE(Get("fake://b/x"), nullptr);
  EXPECT_EQ(manager_.counters.builds, 2);
}

TEST_F(GetClientTest, ReloadReplacesTheClientOrDropsIt) {
  // A new client is asked at once; its replacement is not asked again.
  manager_.reloadNext = true;
  auto replaced = Get("fake://b/");
  ASSERT_NE(replaced, nullptr);
  // One build for the client that asked to be reloaded and one for its replacement.
  EXPECT_EQ(manager_.counters.builds, 2);
  EXPECT_EQ(manager_.clients.at("b"), replaced);

  // A cached client that asks to be reloaded is replaced.
  auto reloading = std::make_shared<FakeClient>(manager_.counters, true, /*reload=*/true,
                                                std::vector<BucketTag>{});
  // Placed straight into the map, so the lookup finds it as a cached client and no build is
  // counted for it.
  manager_.clients["b"] = reloading;
  auto fresh = Get("fake://b/");
  EXPECT_NE(fresh, reloading);
  EXPECT_EQ(manager_.counters.builds, 3);

  // When the replacement fails verification the client is dropped and the
  // bucket refused; holders keep the old client.
  manager_.clients["b"] = reloading = std::make_shared<FakeClient>(
      manager_.counters, true, /*reload=*/true, std::vector<BucketTag>{});
  // Affects only the replacement about to be built; the cached client was constructed with
  // verifies true.
  manager_.verifies = false;
  LogCapture log;
  EXPECT_EQ(Get("fake://b/"), nullptr);
  EXPECT_TRUE(log.Contains(
      "GetClient: VerifyClient failed for refreshed client, bucket b, returning nullptr"));
  EXPECT_EQ(manager_.clients.count("b"), 0u);
  EXPECT_TRUE(manager_.unreachable.IsUnreachable("b"));
  // Only the test's own pointer is left: both the map and the lookup have let go of the old
  // client.
  EXPECT_EQ(reloading.use_count(), 1);
}

TEST_F(GetClientTest, SchemeRootsUseTheDefaultKeys) {
  const std::string root(kDefaultClientKey);
  // The size is in bytes: the two escaped bytes in the key's literal count separately, giving 2 +
  // 7 + 3 + 2 + 2 = 16.
  ASSERT_EQ(root.size(), 16u);
  auto plain = Get("fake://");
  auto alternate = Get("altfake://");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(alternate, nullptr);
  EXPECT_NE(plain, alternate);
  EXPECT_EQ(manager_.clients.at(root), plain);
  EXPECT_EQ(manager_.clients.at("alt_" + root), alternate);
  // MakeClient copies the bucket from the location, so the lookup must have filled in the default
  // key before building.
  EXPECT_EQ(plain->credentials.bucket, root) << "a client always sees a bucket";
  EXPECT_TRUE(alternate->alternate);
  EXPECT_EQ(manager_.counters.storedReads, 0) << "a scheme root has no POSIX mode to resolve";
}

// The lock covers the whole bucket, whichever path names it: it is set through one path, seen
// through another and released through the root.
TEST_F(GetClientTest, LockedBucketIsKeptInPosixMode) {
  manager_.tags = {{"tavoposix", "false"}};
  manager_.LockBucket("fake://b/dir");
  auto client = Get("fake://b/x");
  EXPECT_EQ(client->credentials.posix_mode, PosixMode::Enabled);
  client->credentials.posix_mode = PosixMode::Disabled;
  EXPECT_EQ(Get("fake://b/x")->credentials.posix_mode, PosixMode::Enabled) << "on every lookup";
  manager_.UnlockBucket("fake://b/");
  // Unlocking changes the cached client at once, without another lookup. Disabled cannot come from
  // the tags here, since the tag query count stays 0.
  EXPECT_EQ(client->credentials.posix_mode, PosixMode::Disabled);
  EXPECT_EQ(manager_.counters.tagQueries, 0);
}

// Sources are tried in order: the stored mode, then the bucket's tags, then the configured mode.
// The steps share one manager, so counters and saved modes carry over from one to the next.
TEST_F(GetClientTest, PosixModeResolution) {
  // Skipping POSIX reads nothing, asks nothing and saves nothing.
  auto skipped = Get("fake://s/", /*skipPosix=*/true);
  EXPECT_EQ(manager_.counters.storedReads, 0);
  EXPECT_EQ(skipped->resolvedPosixMode.load(), 0);

  {  // A stored mode is taken as it is.
    LogCapture log;
    manager_.stored = PosixMode::Unset;
    // These tags would give Enabled, so the Unset result below shows that the stored mode won.
    manager_.tags = {{"tavoposix", "true"}};
    auto cached = Get("fake://c/");
    EXPECT_TRUE(log.Contains("Bucket fake://c/ posix mode = using cached value")) << log.Text();
    EXPECT_EQ(manager_.counters.tagQueries, 0);
    EXPECT_EQ(cached->credentials.posix_mode, PosixMode::Unset);
  }

  // Nothing stored and no tags: the configured mode is saved once, in the
  // background on "gen_pool".
  manager_.stored = PosixMode::None;
  manager_.tags = {};
  auto fresh = Get("fake://n/");
  Get("fake://n/x");
  // The second lookup in the bucket finds the mode already resolved and does not ask again.
  EXPECT_EQ(manager_.counters.tagQueries, 1);
  EXPECT_EQ(fresh->resolvedPosixMode.load(), int32_t(PosixMode::Unset));
  std::vector<SavedMode> saved = manager_.Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].bucketUri, "fake://n/");
  EXPECT_EQ(saved[0].mode, PosixMode::Unset);
  // rfind with position 0 can match only at the start, so this tests for a prefix and allows a
  // suffix in the worker's name.
  EXPECT_EQ(saved[0].threadName.rfind("gen_pool", 0), 0u) << saved[0].threadName;

  // Tags that decide are applied and saved.
  manager_.tags = {{"TavoPosix", "TRUE"}, {"tavoposixmetadata", "yes"}};
  // Tag names and values match regardless of case, and the metadata tag turns Enabled into
  // EnabledWithMetadata.
  EXPECT_EQ(Get("fake://t/")->credentials.posix_mode, PosixMode::EnabledWithMetadata);
  saved = manager_.Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].mode, PosixMode::EnabledWithMetadata);
}

// A fork child's saves ran on nothing: the inherited "gen_pool" counted
// the parent's idle worker as its own, so the save never ran and the
// child's wait for the pool (its exit's) never ended.
TEST_F(GetClientTest, ForkChildSavesOnAPoolOfItsOwn) {
  manager_.stored = PosixMode::None;
  (void)Get("fake://parent/");
  ASSERT_EQ(manager_.Saved().size(), 1u);  // the pool has a worker now
  // Only the calling thread exists in the child; the pool's worker is not copied, though the
  // memory describing it is.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGALRM kills the child, so WIFEXITED is false in the parent.
    alarm(20);  // a wait that never ends fails the test
    (void)Get("fake://child/");
    std::vector<SavedMode> saved = manager_.Saved();
    // The child inherits the parent's one saved entry, so its own is the second. _exit leaves
    // without running the test framework's remaining code in the child.
    _exit(saved.size() == 2 && saved[1].bucketUri == "fake://child/" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The tavoposix tag decides and the metadata tag only refines it: alone, or beside a disabling
// value, it has no effect. An unknown value such as "sometimes" counts as no decision.
TEST(PosixModeFromTagsTest, Table) {
  struct Case {
    std::vector<BucketTag> tags;
    PosixMode mode;
  } cases[] = {
      {{{"tavoposix", "permissive"}, {"tavoposixmetadata", "yes"}}, PosixMode::PermissiveWithMetadata},
      {{{"TavoPosix", "TRUE"}}, PosixMode::Enabled},
      {{}, PosixMode::Unset},
      {{{"tavoposix", "enforce"}, {"tavoposixmetadata", "1"}}, PosixMode::EnabledWithMetadata},
      {{{"tavoposix", "0"}, {"tavoposixmetadata", "yes"}}, PosixMode::Disabled},
      {{{"tavoposix", "permissive"}}, PosixMode::Permissive},
      {{{"tavoposix", "sometimes"}}, PosixMode::Unset},
      {{{"tavoposixmetadata", "yes"}}, PosixMode::Unset},
      {{{"other", "true"}}, PosixMode::Unset},
  };
  for (const Case& c : cases) EXPECT_EQ(PosixModeFromTags(c.tags, "s3://b/"), c.mode);
}

TEST(UnreachableBucketCacheTest, OldestMarkGivesWay) {
  int64_t now = 0;
  UnreachableBucketCache cache;
  // Each reading is one nanosecond later than the last, so marks have distinct times and none gets
  // near the sixty-second limit.
  cache.SetClock([&] { return ++now; });
  for (int i = 0; i < 1000; ++i) cache.MarkUnreachable("k" + std::to_string(i));
  cache.MarkUnreachable("k5");  // marked again: moves to the newest place, no growth
  EXPECT_EQ(cache.size(), 1000u);
  cache.MarkUnreachable("new");
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.IsUnreachable("k0")) << "the oldest mark was evicted";
  EXPECT_TRUE(cache.IsUnreachable("k1"));
  EXPECT_TRUE(cache.IsUnreachable("k5"));
  // With k0 gone, k1 is the oldest mark and is the next to be evicted.
  cache.MarkUnreachable("newer");
  EXPECT_FALSE(cache.IsUnreachable("k1"));
  EXPECT_TRUE(cache.IsUnreachable("k5"));
}

TEST(CloudClientManagerTest, KeysAndShutdown) {
  TestCloudClientManager manager;
  CLOUDURI uri;
  uri.bucket = "b";
  EXPECT_EQ(manager.ClientKey(uri, false), "b");
  EXPECT_EQ(manager.ClientKey(uri, true), "alt_b");
  uri.bucket.clear();
  EXPECT_EQ(manager.ClientKey(uri, false), "__DEFAULT&^$\xC2\xA3$_");
  EXPECT_EQ(manager.ClientKey(uri, true), "alt___DEFAULT&^$\xC2\xA3$_");

  // A true result means the lock is now held, and the caller must release it with Unlock.
  ASSERT_TRUE(manager.LockIfRunning());
  manager.Unlock();
  manager.Shutdown();
  EXPECT_TRUE(manager.IsShuttingDown());
  EXPECT_FALSE(manager.LockIfRunning());
  EXPECT_TRUE(manager.runMutex.try_lock()) << "a refused LockIfRunning takes no lock";
  manager.runMutex.unlock();
}

TEST_F(GetClientTest, WeakTransportIsReportedAtEachBuild) {
  manager_.skipSsl = true;
  LogCapture log;
  auto client = Get("fake://b/");
  // Empties the cache to force a second build; the test's own pointer keeps the first client alive
  // for the last check.
  manager_.clients.clear();
  Get("fake://b/");
  EXPECT_EQ(log.Count("TLS certificate verification is off"), 2) << log.Text();
  EXPECT_EQ(NoVerifyTlsBucket(client->credentials), "b");
}

}  // namespace
