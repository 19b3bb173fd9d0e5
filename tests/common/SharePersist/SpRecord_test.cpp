// Keys, expiry codes and time conversions of the record header.
#include "common/SharePersist/SpRecord.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/CityHash.h"

namespace {

TEST(SpKey128Hash, DirectoryRecordsOfOneFolderShareFirstHalf) {
  const uint32_t dir = 0x100103, obj = 0x100201;
  SpKey128 file = SpKey128Hash(dir, std::string("s3://b/d/file"));
  SpKey128 sub = SpKey128Hash(dir, std::string("s3://b/d/sub/"));
  SpKey128 other = SpKey128Hash(dir, std::string("s3://b/e/file"));
  EXPECT_EQ(file.first, sub.first);
  EXPECT_NE(file.second, sub.second);
  EXPECT_NE(file.first, other.first);
  SpKey128 asObject = SpKey128Hash(obj, std::string("s3://b/d/file"));
  EXPECT_NE(asObject.first, file.first);

  // The split by hand: H(class) ^ H(dir) in first; the component folded into second.
  uint32_t cls = dir;
  CityUint128 hc = CityHash128(&cls, 4), hd = CityHash128("s3://b/d", 8), hn = CityHash128("file", 4);
  EXPECT_EQ(file.first, hc.low ^ hd.low);
  EXPECT_EQ(file.second, hc.high ^ hd.high ^ hn.low ^ hn.high);
  EXPECT_TRUE(SpKey128Equal(file, SpKey128HashParts(dir, "s3://b/d", 8, "file", 4)));

  // Only a trailing '/': hashed whole, as for any other class.
  CityUint128 hw = CityHash128("bucket/", 7);
  SpKey128 whole = SpKey128Hash(dir, std::string("bucket/"));
  EXPECT_EQ(whole.first, hc.low ^ hw.low);
  EXPECT_EQ(whole.second, hc.high ^ hw.high);
  EXPECT_TRUE(SpKey128Less()(SpKey128{5, 1}, SpKey128{1, 2}));  // second first
}

TEST(ExpiryPeriodMs, CodesOverTheBasePeriod) {
  struct Case {
    int64_t code;
    uint64_t at60000, at15000;
  } cases[] = {
      {0, 0, 0},           {1, 60, 15},          {10, 600, 150},      {50, 6000, 1500},
      {100, 60000, 15000}, {200, 600000, 150000}, {1000, 6000000, 1500000}, {1440, 86400000, 21600000},
      {10000, 60000000, 15000000}, {14400, 240000000, 60000000}, {432000, 2400000000, 600000000},
      {5184000, 30000000000, 7500000000}, {7, 60000, 15000}, {-1, ~0ull, ~0ull},
  };
  SetExpiryBasePeriod(60000);
  for (const auto& c : cases) EXPECT_EQ(ExpiryPeriodMs(c.code), c.at60000) << c.code;
  SetExpiryBasePeriod(15000);
  for (const auto& c : cases) EXPECT_EQ(ExpiryPeriodMs(c.code), c.at15000) << c.code;
  SetExpiryBasePeriod(0);  // "not configured": ignored
  EXPECT_EQ(ExpiryBasePeriod(), 15000u);
  SetExpiryBasePeriod(60000);
}

TEST(SpRecordBase, ExpiryTests) {
  SetExpiryBasePeriod(60000);
  SpRecordBase r{};
  r.expiry = 0;
  EXPECT_TRUE(r.IsExpired());
  EXPECT_TRUE(ExpiryIsBefore(&r, 0));  // 0 is stale whatever the reference
  r.SetExpiresIn(-1);
  EXPECT_TRUE(r.IsExpired());
  EXPECT_LE(r.expiry, NowMs() - 1);
  EXPECT_TRUE(r.RenewExpiry(100));  // it was stale
  EXPECT_FALSE(r.IsExpired());
  EXPECT_FALSE(r.RenewExpiry(100));  // fresh for a whole base period
  EXPECT_FALSE(r.RenewExpiry(0));  // code 0: stale from the next millisecond on
  EXPECT_TRUE(ExpiryIsBefore(&r, NowMs() + 1));
  EXPECT_TRUE(r.RenewExpiry(-1));  // -1: one ms in the past
  EXPECT_TRUE(r.IsExpired());
  EXPECT_TRUE(r.RenewExpiryMs(1000));  // 1 s left is within B/10
  EXPECT_TRUE(r.RenewExpiryMs(1000));
}

TEST(TimeConversions, TruncatingArithmetic) {
  timespec t = MsToTimespec(1234567);
  EXPECT_EQ(t.tv_sec, 1234);
  EXPECT_EQ(t.tv_nsec, 567000000);
  t = UsToTimespec(1000001);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 1000);
  t = NsToTimespec(2999999999);
  EXPECT_EQ(t.tv_sec, 2);
  EXPECT_EQ(t.tv_nsec, 999999999);
  EXPECT_EQ(TimespecToMs(3, 999999), 3000u);
  EXPECT_EQ(TimespecToUs(3, 1999), 3000001u);
  EXPECT_EQ(TimespecToNs(3, 5), 3000000005u);
  EXPECT_DOUBLE_EQ(TimespecToSeconds(1, 500000000), 1.5);
  EXPECT_EQ(SecondsToMs(1.9999), 1999u);
}

TEST(IsProcessAlive, SelfLiveAndGone) {
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_TRUE(IsProcessAlive(getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // another user's process counts as alive
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(IsProcessAlive(pid));
}

}  // namespace
