// The bucket's sync-info object on moto and the RADOS gateway, through the
// fault proxy: made once, read by everyone else, and never rewritten when
// reading it fails.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <thread>

#include "notify/SyncInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

const std::string kKey = ".\xF3\xBB\xBE\x80/N/.lumavault.sync";

class S3SyncInfo : public S3BucketClientTest {
 protected:
  void TearDown() override {
    if (proxy_) proxy_->Clear();
  }
  std::unique_ptr<SyncInfoCache> Cache() { return std::make_unique<SyncInfoCache>(MakeS3SyncInfoStore(&manager_)); }
  std::string root() const { return "s3://" + bucket_; }
};

TEST_P(S3SyncInfo, FirstUseWritesTheObjectAndTheSecondReadsNothing) {
  auto cache = Cache();
  LogCapture first;
  auto [hash, seed] = GetHashSeed(*cache, root(), "/dir");
  ASSERT_EQ(hash.size(), 64u) << first.Text();
  const std::string text = GetBody(kKey);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text[32], '_');
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef_"), std::string::npos);
  proxy_->Clear();
  LogCapture log;
  EXPECT_EQ(GetHashSeed(*cache, root(), "/dir").first, hash);
  EXPECT_EQ(proxy_->Requests(), 0);
  EXPECT_TRUE(log.Contains("Using cached sync info for bucket: " + root()));
  // Another process reads the same values.
  EXPECT_EQ(GetHashSeed(*Cache(), root(), "/dir"), std::make_pair(hash, seed));
}

// A read that failed for a reason other than a missing object was taken
// for a missing object, and the new values cut every other machine off.
TEST_P(S3SyncInfo, FailedReadNeverRewritesTheObject) {
  const std::string stored = std::string(32, '1') + "_" + std::string(32, '2');
  Put(kKey, stored);
  for (const char* fault : {R"({"kind":"status","status":503,"method":"GET","path_has":"lumavault","count":1})",
                            R"({"kind":"reset","method":"GET","path_has":"lumavault","count":1})"}) {
    SCOPED_TRACE(fault);
    auto cache = Cache();
    proxy_->Inject(fault);
    EXPECT_TRUE(cache->GetSyncInfo(root()).seed.empty());
    EXPECT_EQ(GetBody(kKey), stored);
    EXPECT_EQ(cache->GetSyncInfo(root()).seed, std::string(16, '\x22'));  // nothing cached: read again
  }
}

TEST_P(S3SyncInfo, MalformedObjectIsReportedWithBothLengths) {
  for (size_t length : {64u, 66u}) {
    Put(kKey, std::string(length, 'a'));
    LogCapture log;
    (void)Cache()->GetSyncInfo(root());
    EXPECT_TRUE(log.Contains("Sync info malformed, expected length 65, got " + std::to_string(length)));
  }
}

TEST_P(S3SyncInfo, ProcessesStartingTogetherAgree) {
  PairThroughProxy(bucket_, "write-condition = true\n");
  S3ClientManager otherManager;
  // Both reads answer "missing" before either create: the proxy holds the
  // two GETs until both have arrived.
  proxy_->Inject(R"({"kind":"gather","parties":2,"seconds":10,"method":"GET","count":2})");
  LogCapture log;
  SyncInfoRecord a, b;
  std::thread other([&] { b = SyncInfoCache(MakeS3SyncInfoStore(&otherManager)).GetSyncInfo(root()); });
  a = Cache()->GetSyncInfo(root());
  other.join();
  ASSERT_FALSE(a.seed.empty());
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.hashInput, b.hashInput);
  EXPECT_EQ(log.Count("Concurrent creation detected, reading sync info again"), 1);
}

TAVO_S3_SERVERS(S3SyncInfo);

}  // namespace
}  // namespace tavo::test
