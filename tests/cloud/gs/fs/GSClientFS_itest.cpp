// The GCS file system in process over a private store on the loopback GCS
// server: the cases of every object-store file system (ObjectFsCases.h).
#include <gtest/gtest.h>

#include <algorithm>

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
    over_.Open(h_);
    fs_ = over_.fs.get();
    h_.path = [this](const std::string& key) { return "gs://" + bucket_ + "/" + key; };
    h_.stored = [this](const std::string& key) { return Get(key); };
    h_.onServer = [this](const std::string& key) { return client_->GetObjectMetadata(bucket_, key).ok(); };
    h_.unlistedBucketFile = "gs://" + bucket_ + "-absent/f";
    h_.fail = [this](const std::string& method, int count, int status) {
      server_->Fault(R"({"kind": "status", "status": )" + std::to_string(status) + R"(, "count": )" +
                     std::to_string(count) + R"(, "method": ")" + method + "\"}");
    };
    h_.putBehind = [this](const std::string& key, const std::string& data) { (void)Put(key, data); };
    h_.dataReads = [this] { return server_->Stat("media_reads"); };
    h_.failListing = [this](const std::string& folder) {
      server_->Fault(R"({"kind": "status", "status": 403, "count": 1000, "method": "GET", "query": "prefix=)" +
                     UrlEncodedKey(folder) + "\"}");
    };
    h_.makePosix = [this] { ASSERT_TRUE(client_->PatchBucketLabels(bucket_, {{"tavoposix", "true"}}).ok()); };
    h_.reopen = [this] {
      over_.Reopen(h_);
      fs_ = over_.fs.get();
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
  static std::string UrlEncodedKey(const std::string& key) {
    std::string out;
    for (char c : key) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }
  void TearDown() override {
    // The next test builds its manager and clients anew.
    over_.Close();
    GsClientTest::TearDown();
  }

  ObjectFsOverStore<GSCachedMetadata, GSClientFS> over_;
  GSClientFS* fs_ = nullptr;  // over_'s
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
TEST_F(GSClientFSTest, AChangeBesideAFolderBeingRemovedWaitsForTheNextFlush) {
  AChangeBesideAFolderBeingRemovedWaitsForTheNextFlush(h_);
}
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
TEST_F(GSClientFSTest, RenamesFilesAndTrees) { RenamesFilesAndTrees(h_); }
TEST_F(GSClientFSTest, NoReplaceKeepsADestinationThatAppeared) { NoReplaceKeepsADestinationThatAppeared(h_); }
TEST_F(GSClientFSTest, AnUnlistableFolderFailsTheTreeMove) { AnUnlistableFolderFailsTheTreeMove(h_); }
TEST_F(GSClientFSTest, LinksReadBackFromTheBucket) { LinksReadBackFromTheBucket(h_); }

// A move whose source the server will not delete removes its copy again:
// the rename fails and the name is where it was, once.
TEST_F(GSClientFSTest, AMoveWhoseSourceStaysRemovesItsCopy) {
  h_.Write("stays", "data");
  server_->Fault(R"({"kind": "status", "status": 403, "count": 1000, "method": "DELETE", "path": "/o/stays"})");
  errno = 0;
  EXPECT_EQ(fs_->rename(h_.path("stays").c_str(), h_.path("copy").c_str(), false), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Get("stays"), "data");
  EXPECT_FALSE(h_.onServer("copy"));
  struct stat st;
  EXPECT_EQ(fs_->stat(h_.path("copy").c_str(), &st, true, nullptr), -1);
  EXPECT_EQ(fs_->stat(h_.path("stays").c_str(), &st, true, nullptr), 0) << errno;
}

// The copy of a move carries the source's metadata, which the server
// must give for a record made here: when it will not, the move fails and
// the object stays whole, rather than a copy without its user metadata.
TEST_F(GSClientFSTest, AMoveThatCannotReadTheSourcesMetadataFails) {
  h_.Write("meta", "data");
  h_.setUserMetadata("meta", {{"keep", "me"}});
  server_->Fault(R"({"kind": "status", "status": 403, "count": 1, "method": "GET", "path": "/o/meta"})");
  errno = 0;
  EXPECT_EQ(fs_->rename(h_.path("meta").c_str(), h_.path("moved").c_str(), false), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(h_.onServer("moved"));
  EXPECT_EQ(Get("meta"), "data");
  const std::map<std::string, std::string> metadata = h_.userMetadata("meta");
  EXPECT_EQ(metadata.count("keep") ? metadata.at("keep") : "<none>", "me");
}

// A folder is listed without ACLs, and a copy given none gets the bucket's
// default: a move of a file that a listing put in the cache, or that was
// written here, reads its source's ACL and keeps it.
TEST_F(GSClientFSTest, AMoveKeepsTheSourcesAcl) {
  const gs::ObjectAccessControl reader{"user-reader@example.com", "READER"};
  for (const std::string name : {"listed/a", "written"}) {
    h_.Write(name, "data");
    gs::ObjectMetadata record;
    record.acl = {reader};
    ASSERT_TRUE(client_->UpdateObject(bucket_, name, record).ok());
  }
  DirEntryList entries;
  ASSERT_EQ(fs_->readDir(h_.path("listed").c_str(), &entries, 0), 0) << errno;
  for (const std::string name : {"listed/a", "written"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(fs_->rename(h_.path(name).c_str(), h_.path(name + ".moved").c_str(), false), 0) << errno;
    auto moved = client_->GetObjectMetadata(bucket_, name + ".moved", gs::Projection::Full);
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(std::any_of(moved.value().acl.begin(), moved.value().acl.end(), [&](const auto& entry) {
      return entry.entity == reader.entity && entry.role == reader.role;
    }));
  }
}

TEST_F(GSClientFSTest, FixedAnswers) {
  FixedAnswers(h_);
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
