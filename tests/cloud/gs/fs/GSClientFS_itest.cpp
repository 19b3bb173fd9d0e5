// The GCS file system in process over a private store on the loopback GCS
// server: the cases of every object-store file system (ObjectFsCases.h).
#include <gtest/gtest.h>

#include "cloud/gs/fs/GSClientFS.h"
#include "metacache/GSCachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/ObjectFsCases.h"
#include "tests/support/S3Servers.h"  // Pattern

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

class GSClientFSTest : public GsClientTest {
 protected:
  void SetUp() override {
    GsClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cache_ = std::make_unique<GSCachedMetadata>("", 0, store_db_.store.get());
    fs_ = std::make_unique<GSClientFS>(cache_.get());
    h_.fs = fs_.get();
    h_.path = [this](const std::string& key) { return "gs://" + bucket_ + "/" + key; };
    h_.stored = [this](const std::string& key) { return Get(key); };
    h_.onServer = [this](const std::string& key) { return client_->GetObjectMetadata(bucket_, key).ok(); };
    h_.unlistedBucketFile = "gs://" + bucket_ + "-absent/f";
    h_.fail = [this](const std::string& method, int count, int status) {
      server_->Fault(R"({"kind": "status", "status": )" + std::to_string(status) + R"(, "count": )" +
                     std::to_string(count) + R"(, "method": ")" + method + "\"}");
    };
    h_.keys = [this](const std::string& prefix) {
      std::set<std::string> keys;
      gs::ListObjectsRequest request;
      request.bucket = bucket_;
      request.prefix = prefix;
      auto page = client_->ListObjects(request);
      EXPECT_TRUE(page.ok());
      if (page.ok())
        for (const auto& item : page.value().items) keys.insert(item.name);
      return keys;
    };
    h_.userMetadata = [this](const std::string& key) {
      auto read = client_->GetObjectMetadata(bucket_, key);
      return read.ok() ? read.value().metadata : std::map<std::string, std::string>{};
    };
    h_.setUserMetadata = [this](const std::string& key, const std::map<std::string, std::string>& metadata) {
      gs::ObjectMetadata record;
      record.metadata = metadata;
      ASSERT_TRUE(client_->UpdateObject(bucket_, key, record).ok());
    };
    h_.keepAttributesOnObjects = [this] {
      ASSERT_TRUE(client_->PatchBucketLabels(bucket_, {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}}).ok());
    };
    h_.permissionsKey = "tavo-permissions";
  }
  void TearDown() override {
    // The next test builds its manager and clients anew.
    if (fs_) fs_->Shutdown(true);
    fs_.reset();
    cache_.reset();
    GsClientTest::TearDown();
  }

  sptest::TestStore store_db_;
  std::unique_ptr<GSCachedMetadata> cache_;
  std::unique_ptr<GSClientFS> fs_;
  ObjectFsHarness h_;
};

TEST_F(GSClientFSTest, WrittenFileReadsBackAndStats) { WrittenFileReadsBackAndStats(h_); }
TEST_F(GSClientFSTest, DirectoriesAreMadeListedAndRemoved) { DirectoriesAreMadeListedAndRemoved(h_); }
TEST_F(GSClientFSTest, RemovalAnswers) { RemovalAnswers(h_); }
TEST_F(GSClientFSTest, NamesAsTheyAre) { NamesAsTheyAre(h_); }
TEST_F(GSClientFSTest, ServerFaults) { ServerFaults(h_); }
TEST_F(GSClientFSTest, MissingBucketsAndOverlongNames) { MissingBucketsAndOverlongNames(h_); }
TEST_F(GSClientFSTest, PosixAttributesReachObjectsAndHiddenFolders) {
  PosixAttributesReachObjectsAndHiddenFolders(h_);
}
TEST_F(GSClientFSTest, ShutdownWritesRecentChanges) { ShutdownWritesRecentChanges(h_); }
TEST_F(GSClientFSTest, WorkerConsolidationMergesAndDeletes) { WorkerConsolidationMergesAndDeletes(h_); }
TEST_F(GSClientFSTest, PayloadHashesAreEveryFullBlock) { PayloadHashesAreEveryFullBlock(h_); }

// A truncation makes the object anew, which GCS gives no user metadata:
// the object's record is read before and written back after.
TEST_F(GSClientFSTest, ARewriteKeepsTheObjectsMetadata) {
  h_.Write("m", "0123456789");
  h_.setUserMetadata("m", {{"keep", "me"}});
  ASSERT_TRUE(fs_->truncate(h_.path("m").c_str(), 4)) << errno;
  WriteCache::Instance()->Pool().WaitTransfers();
  EXPECT_EQ(Get("m"), "0123");
  const std::map<std::string, std::string> metadata = h_.userMetadata("m");
  EXPECT_EQ(metadata.count("keep") ? metadata.at("keep") : "<none>", "me");
}

// The server refuses every token it issued halfway through a copy and
// again before the read-back: the client fetches new ones, and the object
// holds every byte.
TEST_F(GSClientFSTest, ATokenExpiringMidCopyIsRenewed) {
  const std::string data = Pattern(24u << 20, 3);
  const size_t half = data.size() / 2;
  std::unique_ptr<ClientFile> file = fs_->open(h_.path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(file, nullptr) << errno;
  ASSERT_EQ(file->write(data.data(), half), static_cast<ssize_t>(half));
  server_->ExpireTokens();
  ASSERT_EQ(file->write(data.data() + half, data.size() - half), static_cast<ssize_t>(data.size() - half));
  ASSERT_EQ(file->close(), 0);
  WriteCache::Instance()->Pool().WaitTransfers();
  EXPECT_TRUE(Get("big") == data);
  server_->ExpireTokens();
  EXPECT_EQ(h_.Read("big"), data.substr(0, 64));
  EXPECT_GE(server_->Stat("token_fetches"), 3);
}
TEST_F(GSClientFSTest, StandInsAndFixedAnswers) {
  StandInsAndFixedAnswers(h_);
  EXPECT_EQ(fs_->SchemeName(), "gs");
  EXPECT_EQ(fs_->HelperName(), "gshelper");
}
TEST_F(GSClientFSTest, ControlAttributes) {
  // The root lists the paired buckets, as tavomgr import pairs them; the
  // account's key in the environment would stand in for every pairing.
  UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  PairingFields fields;
  fields.credpath = store_->ImportCredentialFile("gs", bucket_, ReadFileText(server_->keyFile()));
  fields.timestamp = "1700000000";
  store_->PairBucket("gs", bucket_, fields);
  ControlAttributes(h_);
  // Only the name without "user." resets the cache here.
  const std::string scope = "ALL";
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(h_.path("dir/file").c_str(), "user.lv.dircacheReset", scope.data(), scope.size(), 0));
  EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace
}  // namespace tavo::test
