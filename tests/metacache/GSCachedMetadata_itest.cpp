// The GCS metadata cache on the loopback GCS server: a listing whose later
// page fails stores nothing, and a second process answers a whole folder
// from the shared store without a listing. Background refreshes are off
// (TAVO_CLOUD_SPEEDUP=off) so every request belongs to the call under test.
#include "metacache/GSCachedMetadata.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "clientfs/FileAttrib.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/GsClientTest.h"

namespace tavo::test {
namespace {

// Initialised before main runs, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

constexpr int kObjects = 1001;  // two pages

class GSCache : public GsClientTest {
 protected:
  // The variable is set before the old manager is destroyed, so the manager that Inst() then
  // builds starts with refreshes off.
  void SetUp() override {
    GsClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetEnv("TAVO_CLOUD_SPEEDUP", "off");
    GSClientManager::Destroy();
    // Starting at 10000 gives every key five digits, k10000 to k11000, so name order is also
    // number order.
    for (int i = 0; i < kObjects; ++i) Put("many/k" + std::to_string(10000 + i), "x");
    cache_ = std::make_unique<GSCachedMetadata>("", 0, store_db_.store.get());
    gs_ = GetClient<GSClient>(GSClientManager::Inst(), Root(), false);
    ASSERT_TRUE(gs_ && gs_->GetStorageClient());
  }
  // Also runs after a skipped or failed SetUp, when the pointers may be empty and reset does
  // nothing. The cache and client go before the manager.
  void TearDown() override {
    cache_.reset();
    gs_.reset();
    GSClientManager::Destroy();
    UnsetEnv("TAVO_CLOUD_SPEEDUP");
    GsClientTest::TearDown();
  }
  std::string Root() const { return "gs://" + bucket_ + "/"; }

  // Declared before cache_, which holds a raw pointer to this store, so it is destroyed after it.
  sptest::TestStore store_db_;
  std::unique_ptr<GSCachedMetadata> cache_;
  std::shared_ptr<GSClient> gs_;
};

TEST_F(GSCache, AFailingSecondPageStoresNothing) {
  const std::string folder = Root() + "many/";
  // The first page's request carries no page token, so the fault hits only the request for the
  // second page.
  const char* fault = R"({"kind": "status", "status": 503, "count": 10, "query": "pageToken"})";
  server_->Fault(fault);
  errno = 0;
  EXPECT_EQ(cache_->ListDirectory<DirEntryList>(folder, nullptr, gs_, false), -1);
  EXPECT_EQ(errno, EIO);
  // Reads the store alone. Had the first page been stored as a complete listing, its entries would
  // be returned instead of EAGAIN.
  EXPECT_EQ(cache_->CachedDirEntries(folder, 1, 0).err, EAGAIN) << "no listing stored";
}

TEST_F(GSCache, ASecondProcessListsTheFolderFromTheSharedStore) {
  DirEntryList listed;
  ASSERT_EQ(cache_->ListDirectory(Root() + "many/", &listed, gs_, false), kObjects);
  // Taken after the parent's own listing. The server does the counting, so a listing request from
  // the child would show in the difference too.
  const int before = server_->Stat("lists");
  const std::string folder = store_db_.dir.path();
  const std::string root = Root();
  // The child opens the same store folder through its own store, cache and manager, so it shares
  // only what is persisted. Exit code 3 means no client, 1 a wrong entry count.
  const int rc = sptest::InChild([&] {
    GSClientManager::ForgetAfterFork();
    int status = DB_NOTSTARTED;
    SharePersist store(folder, &status);
    GSCachedMetadata cache("", 0, &store);
    auto client = GetClient<GSClient>(GSClientManager::Inst(), root, false);
    if (!client) return 3;
    DirEntryList entries;
    if (cache.ListDirectory(root + "many/", &entries, client, false) != kObjects) return 1;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(server_->Stat("lists") - before, 0);
}

TEST_F(GSCache, AForkedChildGetsANewManagerAndTheParentKeepsItsOwn) {
  // SetUp has already made this manager, so the child inherits a live one that it has to replace.
  GSClientManager* parent = &GSClientManager::Inst();
  const int rc = sptest::InChild([&] {
    GSClientManager::ForgetAfterFork();
    return &GSClientManager::Inst() != parent ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  // The child's replacement happened in its own copy of memory, so both lookups here must still
  // find the first manager.
  EXPECT_EQ(&GSClientManager::Inst(), parent);
  EXPECT_EQ(GSClientManager::InstIfExists(), parent);
}

}  // namespace
}  // namespace tavo::test
