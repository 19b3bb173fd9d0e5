// The GCS file system in process over a private store on the loopback GCS
// server: the cases of every object-store file system (ObjectFsCases.h).
#include <gtest/gtest.h>

#include "cloud/gs/fs/GSClientFS.h"
#include "metacache/GSCachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/ObjectFsCases.h"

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
TEST_F(GSClientFSTest, StandInsAndFixedAnswers) {
  StandInsAndFixedAnswers(h_);
  EXPECT_EQ(fs_->SchemeName(), "gs");
  EXPECT_EQ(fs_->HelperName(), "gshelper");
}

}  // namespace
}  // namespace tavo::test
