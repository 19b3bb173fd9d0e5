// Path keys: the clock split, the cached flags, the mode, the handle
// without a map, and the table of sizes of files being written.
#include "metadata/SpPathKeys.h"

#include <gtest/gtest.h>

#include "common/RuntimeSettings.h"
#include "tests/metadata/MapTestUtil.h"

namespace {

using maptest::MapFixture;

TEST(SpPathKeys, ClockReadingAtMillisecondResolution) {
  EXPECT_EQ(SpPathKeys::SplitClockUs(1700000000123456), std::make_pair(int64_t{1700000000}, int64_t{123000000}));
  SpPathKeys noMap(nullptr, "s3://b/f");
  EXPECT_EQ(noMap.UpdateSizeAndMTime(10, 5, 7, 0), std::make_pair(int64_t{5}, int64_t{7}));
  EXPECT_EQ(noMap.UpdateSizeAndMTime(10, 0, 0, 0), std::make_pair(int64_t{0}, int64_t{0}));
  // Without a cache a write file registers nothing (the second table crashed here).
  EXPECT_EQ(noMap.RegisterOpenWriter(3), nullptr);
  EXPECT_EQ(noMap.RegisterOpenWriterSecondary(3), nullptr);
  MapFixture f;
  f.Put("s3://b/f", kSpCloudStat, 600000);
  SpPathKeys keys(&f.map, "s3://b/f");
  EXPECT_EQ(keys.UpdateSizeAndMTime(10, 5, 7, 0), std::make_pair(int64_t{5}, int64_t{7}));
  auto r = f.Read("s3://b/f");
  EXPECT_EQ(r->stat.size, 10u);
  EXPECT_EQ(r->stat.mtimeSec, 5);
  EXPECT_EQ(r->stat.mtimeNsec, 7);
}

// A time in the epoch's first second (touch -d @0.5) is a time: only (0, 0)
// means "none given" (take the clock, or change nothing). Seconds 0 used
// to read as "none", and the file took the clock's time.
TEST(SpPathKeys, TimesInTheEpochsFirstSecondAreKept) {
  MapFixture f(Credentials::PosixMode::Enabled);
  f.Put("s3://b/f", kSpCloudStat, 600000);
  SpPathKeys keys(&f.map, "s3://b/f");
  const auto mtime = [&] {
    auto r = f.Read("s3://b/f");
    return std::make_pair(r->stat.mtimeSec, r->stat.mtimeNsec);
  };
  keys.SetMTime(0, 500000000);
  EXPECT_EQ(mtime(), std::make_pair(int64_t{0}, int64_t{500000000}));
  keys.SetMode(0600);  // refreshes the change time alone
  EXPECT_EQ(mtime(), std::make_pair(int64_t{0}, int64_t{500000000}));
  EXPECT_EQ(keys.UpdateSizeAndMTime(20, 0, 250000000, 0), std::make_pair(int64_t{0}, int64_t{250000000}));
  EXPECT_EQ(mtime(), std::make_pair(int64_t{0}, int64_t{250000000}));
  EXPECT_GT(keys.UpdateSizeAndMTime(30, 0, 0, 0).first, 1700000000) << "(0, 0): the clock";
}

// A file renamed while open went on updating the old path's records.
TEST(SpPathKeys, MovedKeysUpdateTheNewPathsRecords) {
  MapFixture f;
  f.Put("s3://b/old", kSpCloudStat, 600000);
  f.Put("s3://b/new", kSpCloudStat, 600000);
  SpPathKeys keys(&f.map, "s3://b/old");
  keys.MoveTo("s3://b/new");
  EXPECT_EQ(keys.Path(), "s3://b/new");
  EXPECT_TRUE(SpKey128Equal(keys.MetadataKey(), SpPathKeys(&f.map, "s3://b/new").MetadataKey()));
  (void)keys.UpdateSizeAndMTime(42, 5, 7, 0);
  EXPECT_EQ(f.Read("s3://b/new")->stat.size, 42u);
  EXPECT_NE(f.Read("s3://b/old")->stat.size, 42u);
}

TEST(SpPathKeys, CachedFlagsAndMode) {
  MapFixture f;
  f.Put("s3://b/f", 0x001000C4, 600000);
  SpPathKeys keys(&f.map, "s3://b/f");
  EXPECT_EQ(keys.GetCachedFlags(), 0xC0u);
  EXPECT_TRUE(keys.WasDeletedByAction());
  EXPECT_EQ(SpPathKeys(&f.map, "s3://b/none").GetCachedFlags(), 0u);
  keys.SetMode(0644);
  EXPECT_EQ(f.Read("s3://b/f")->stat.mode, static_cast<uint32_t>(S_IFREG | 0644));
  keys.SetOwner(12, 34);
  EXPECT_EQ(f.Read("s3://b/f")->stat.uid, 12u);
  EXPECT_EQ(f.Read("s3://b/f")->stat.gid, 34u);
  EXPECT_EQ(keys.GetCachedFlags(), 0xC0u);  // the attribute setters keep the flag word
}

// setAttr hands mode, owner and time over in one change: a field given as
// -1 (the time as (0, 0)) must stay as it was, each given one must land.
TEST(SpPathKeys, SetAttributesChangesOnlyTheGivenFields) {
  struct Case {
    int32_t mode, uid, gid;
    int64_t sec, nsec;
    uint32_t wantMode, wantUid, wantGid;
    int64_t wantSec, wantNsec;
  };
  const Case cases[] = {
      {0600, -1, -1, 0, 0, 0600, 12, 34, 100, 0},
      {-1, 7, -1, 0, 0, 0644, 7, 34, 100, 0},
      {-1, -1, 8, 0, 0, 0644, 12, 8, 100, 0},
      {-1, -1, -1, 0, 500000000, 0644, 12, 34, 0, 500000000},
      {0640, 1, 2, 300, 9, 0640, 1, 2, 300, 9},
  };
  for (const Case& c : cases) {
    MapFixture f(Credentials::PosixMode::Enabled);
    f.Put("s3://b/f", kSpCloudStat, 600000);
    SpPathKeys keys(&f.map, "s3://b/f");
    keys.SetMode(0644);
    keys.SetOwner(12, 34);
    keys.SetMTime(100, 0);
    keys.SetAttributes(c.mode, c.uid, c.gid, c.sec, c.nsec);
    auto r = f.Read("s3://b/f");
    EXPECT_EQ(r->stat.mode & 07777, c.wantMode) << c.mode;
    EXPECT_EQ(r->stat.uid, c.wantUid) << c.uid;
    EXPECT_EQ(r->stat.gid, c.wantGid) << c.gid;
    EXPECT_EQ(r->stat.mtimeSec, c.wantSec) << c.sec;
    EXPECT_EQ(r->stat.mtimeNsec, c.wantNsec) << c.nsec;
  }
}

// The access time and the kept inode number change only when asked: a
// new modification time leaves the access time, and a hard link keeps the
// number its names share.
TEST(SpPathKeys, AccessTimeAndInodeNumber) {
  MapFixture f(Credentials::PosixMode::Enabled);
  f.Put("s3://b/f", kSpCloudStat, 600000);
  f.Put("s3://b/h", kSpCloudStat | kSpHardlink, 600000);
  SpPathKeys keys(&f.map, "s3://b/f");
  keys.SetAccessTime(978307200, 7);
  auto r = f.Read("s3://b/f");
  EXPECT_EQ(r->stat.atimeSec, 978307200);
  EXPECT_EQ(r->stat.atimeNsec, 7);
  EXPECT_GT(r->stat.ctimeSec, 1600000000);  // the change time follows
  keys.SetAttributes(-1, -1, -1, 1293840000, 0);
  r = f.Read("s3://b/f");
  EXPECT_EQ(r->stat.mtimeSec, 1293840000);
  EXPECT_EQ(r->stat.atimeSec, 978307200);

  keys.KeepInodeNumber(0x8000'0000'8000'0042);
  keys.KeepInodeNumber(0);  // changes nothing
  EXPECT_EQ(f.Read("s3://b/f")->stat.linkKey, 0x8000'0000'8000'0042u);
  SpPathKeys(&f.map, "s3://b/h").KeepInodeNumber(5);
  EXPECT_EQ(f.Read("s3://b/h")->stat.linkKey, 0u);
  SpPathKeys(nullptr, "s3://b/f").KeepInodeNumber(5);  // no map: nothing to do
}

TEST(SpPathKeys, PendingSizes) {
  MapFixture f;
  SpPathKeys keys(&f.map, "s3://b/f");
  EXPECT_EQ(keys.GetPendingSize(), -1);
  PendingSizeCell cell = keys.RegisterOpenWriter(0);
  EXPECT_EQ(keys.GetPendingSize(), 0);
  cell->store(4096);
  EXPECT_EQ(keys.GetPendingSize(), 4096);
  keys.ErasePendingSize();
  EXPECT_EQ(keys.GetPendingSize(), -1);
  EXPECT_EQ(cell->load(), 4096u);  // the holder keeps its cell
  // A second registration replaces the table's cell.
  PendingSizeCell first = keys.RegisterOpenWriter(1);
  PendingSizeCell second = keys.RegisterOpenWriter(2);
  first->store(99);
  EXPECT_EQ(keys.GetPendingSize(), 2);
  // Deleting or expiring the path forgets its pending size.
  f.Put("s3://b/f", kSpCloudStat, 600000);
  EXPECT_TRUE(f.map.MakeExpired(f.map.NextCacheTransId(), "s3://b/f", kFormFile));
  EXPECT_EQ(keys.GetPendingSize(), -1);
}

Credentials WithMode(Credentials::PosixMode mode) {
  Credentials c;
  c.posix_mode = mode;
  return c;
}

TEST(SpPathKeys, PosixByBucketMode) {
  using Mode = Credentials::PosixMode;
  MapFixture f;
  SpPathKeys keys(&f.map, "s3://b/f");
  for (Mode m : {Mode::Enabled, Mode::EnabledWithMetadata, Mode::Permissive, Mode::PermissiveWithMetadata})
    EXPECT_TRUE(keys.IsPosixEnabled(WithMode(m))) << static_cast<int>(m);
  for (Mode m : {Mode::None, Mode::Disabled}) EXPECT_FALSE(keys.IsPosixEnabled(WithMode(m))) << static_cast<int>(m);
  EXPECT_EQ(keys.IsPosixEnabled(WithMode(Mode::Unset)), f.map.PosixEnabled() == 1);
  EXPECT_FALSE(SpPathKeys(nullptr, "s3://b/f").IsPosixEnabled(WithMode(Mode::Enabled)));
}

// The options' POSIX override says yes for every credential set.
TEST(SpPathKeys, PosixOverrideOfTheOptions) {
  MapFixture f;
  RuntimeSettings& settings = RuntimeSettings::Instance();
  const uint8_t saved = settings.posixOverride;
  settings.posixOverride = 0;
  EXPECT_FALSE(f.map.IsPosixEnabledForCredentials(WithMode(Credentials::PosixMode::Disabled)));
  EXPECT_TRUE(f.map.IsPosixEnabledForCredentials(WithMode(Credentials::PosixMode::Enabled)));
  settings.posixOverride = 1;
  EXPECT_TRUE(f.map.IsPosixEnabledForCredentials(WithMode(Credentials::PosixMode::Disabled)));
  settings.posixOverride = saved;
}

}  // namespace
