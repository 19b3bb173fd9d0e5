// The sync-info object: created once when missing, read otherwise, never
// rewritten after a failed read; and the hash and key derived from it.
#include "notify/SyncInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"

namespace {

using FakeStore = tavo::test::FakeSyncInfoStore;

const std::string kObject = std::string("s3://b/.\xF3\xBB\xBE\x80/N/.lumavault.sync");

TEST(SyncInfo, FirstUseCreatesTheObjectAndLaterUsesTheCache) {
  FakeStore::State state;
  SyncInfoCache cache(std::make_unique<FakeStore>(&state));
  tavo::test::LogCapture log;
  auto [hash, seed] = GetHashSeed(cache, "s3://b", "/dir");
  EXPECT_EQ(SyncInfoObjectUri("s3://b"), kObject);
  ASSERT_EQ(state.objects.count(kObject), 1u);
  const std::string& text = state.objects[kObject];
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text[32], '_');
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef_"), std::string::npos);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(seed.size(), 16u);

  auto again = GetHashSeed(cache, "s3://b", "/dir");
  EXPECT_EQ(again.first, hash);
  EXPECT_EQ(state.reads, 1);
  EXPECT_TRUE(log.Contains("Using cached sync info for bucket: s3://b"));
  // One key for every folder of a bucket, one hash per folder.
  auto root = GetHashSeed(cache, "s3://b", "/");
  EXPECT_NE(root.first, hash);
  EXPECT_EQ(DeriveEncryptionKey("s3://b", root.second), DeriveEncryptionKey("s3://b", seed));
}

TEST(SyncInfo, ExistingObjectIsReadWhateverItsSeparatorAndCase) {
  FakeStore::State state;
  state.objects[kObject] = std::string(32, 'A') + "-" + std::string(32, 'b');
  SyncInfoCache cache(std::make_unique<FakeStore>(&state));
  SyncInfoRecord r = cache.GetSyncInfo("s3://b");
  EXPECT_EQ(r.hashInput, std::string(16, '\xaa'));
  EXPECT_EQ(r.seed, std::string(16, '\xbb'));
  EXPECT_EQ(state.creates, 0);
}

// A read that failed for any reason used to be followed by a create, which
// (without a write condition) replaced the values every other machine uses.
TEST(SyncInfo, FailedReadNeverRewritesTheObject) {
  for (int error : {EIO, EACCES}) {
    FakeStore::State state;
    state.objects[kObject] = std::string(32, '1') + "_" + std::string(32, '2');
    state.readError = error;
    state.writeCondition = false;
    SyncInfoCache cache(std::make_unique<FakeStore>(&state));
    EXPECT_TRUE(cache.GetSyncInfo("s3://b").hashInput.empty());
    EXPECT_EQ(state.creates, 0) << error;
    EXPECT_EQ(state.objects[kObject], std::string(32, '1') + "_" + std::string(32, '2'));
    // Nothing cached: the next call asks again.
    state.readError = 0;
    EXPECT_EQ(cache.GetSyncInfo("s3://b").hashInput, std::string(16, '\x11'));
  }
}

TEST(SyncInfo, MalformedLengthsAndLostRaces) {
  for (size_t length : {64u, 66u}) {
    FakeStore::State state;
    state.objects[kObject] = std::string(length, 'a');
    SyncInfoCache cache(std::make_unique<FakeStore>(&state));
    tavo::test::LogCapture log;
    EXPECT_TRUE(cache.GetSyncInfo("s3://b").hashInput.empty());  // the conditional create fails
    EXPECT_TRUE(log.Contains("Sync info malformed, expected length 65, got " + std::to_string(length)));
  }
  // Another client creates the object between our read and our create: we
  // take its values.
  FakeStore::State state;
  state.raceContent = std::string(32, 'c') + "_" + std::string(32, 'd');
  SyncInfoCache cache(std::make_unique<FakeStore>(&state));
  tavo::test::LogCapture log;
  EXPECT_EQ(cache.GetSyncInfo("s3://b").seed, std::string(16, '\xdd'));
  EXPECT_TRUE(log.Contains("Concurrent creation detected, reading sync info again"));
}

TEST(SyncInfo, KeyInputsAreChecked) {
  for (const auto& [bucket, seed] : std::vector<std::pair<std::string, std::string>>{
           {"", std::string(16, 's')}, {"s3://b", std::string(15, 's')}, {"s3://b", std::string(17, 's')}}) {
    try {
      (void)DeriveEncryptionKey(bucket, seed);
      ADD_FAILURE() << bucket << " " << seed.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Incorrect encryption key inputs");
    }
  }
  EXPECT_EQ(DeriveEncryptionKey("s3://b", std::string(16, 's')).size(), 32u);
  EXPECT_NE(DeriveEncryptionKey("s3://b", std::string(16, 's')), DeriveEncryptionKey("s3://c", std::string(16, 's')));
}

}  // namespace
