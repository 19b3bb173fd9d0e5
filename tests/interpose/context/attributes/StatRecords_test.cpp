#include "interpose/context/attributes/StatRecords.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "interpose/context/attributes/NamespaceText.h"
#include "interpose/context/paths/PermissionWalk.h"
#include "interpose/context/paths/StatResultCache.h"

namespace {

TEST(StatRecords, CopyStatKeepsFieldsAndZeroesTheRest) {
  struct stat src;
  std::memset(&src, 0xab, sizeof src);
  struct stat dst;
  CopyStat(&src, &dst);
  EXPECT_EQ(dst.st_ino, src.st_ino);
  EXPECT_EQ(dst.st_ctim.tv_nsec, src.st_ctim.tv_nsec);
  EXPECT_EQ(dst.__pad0, 0);
  for (auto w : dst.__glibc_reserved) EXPECT_EQ(w, 0);
  CopyStat(nullptr, nullptr);  // no effect, no crash
}

TEST(StatRecords, VirtualRootRecordIsTheSameForBothSpellings) {
  struct stat a, b;
  FillVirtualRootRecord("/tavo", &a);
  FillVirtualRootRecord("/tavo/", &b);
  EXPECT_EQ(a.st_dev, 0x524F4F54u);
  EXPECT_EQ(a.st_mode, 040555u);
  EXPECT_EQ(a.st_nlink, 1u);
  EXPECT_EQ(a.st_blksize, 512);
  EXPECT_EQ(a.st_uid, 0u);
  EXPECT_EQ(a.st_size, 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(StatRecords, StatxMaskAndBirthTime) {
  struct {
    unsigned requested, reported;
  } cases[] = {
      {0x7ff, 0x7ff},   // STATX_BASIC_STATS: kept
      {0xfff, 0x7ff},   // STATX_ALL: birth time dropped
      {0x800, 0x3},     // birth time alone: only type and mode
      {0x0, 0x3},       // nothing asked: type and mode still reported
      {0x1000, 0x1003}, // other bits pass through
  };
  struct stat st {};
  st.st_mode = S_IFREG | 0640;
  st.st_mtim = {1000, 5};
  st.st_atim = {2000, 6};
  st.st_dev = makedev(8, 3);
  for (const auto& c : cases) {
    struct statx x;
    std::memset(&x, 0x5a, sizeof x);
    FillStatxFromStat(st, c.requested, &x);
    EXPECT_EQ(x.stx_mask, c.reported) << std::hex << c.requested;
    EXPECT_EQ(x.stx_btime.tv_sec, 1000);
    EXPECT_EQ(x.stx_btime.tv_nsec, 5u);
    EXPECT_EQ(x.stx_atime.tv_sec, 2000);
    EXPECT_EQ(x.stx_mode, S_IFREG | 0640);
    EXPECT_EQ(x.stx_dev_major, 8u);
    EXPECT_EQ(x.stx_dev_minor, 3u);
  }
}

TEST(NamespaceText, TempNamesAndSplits) {
  struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/tavo/s3/b/d/f", "/tavo/s3/b/d/.f123456789"},
      {"s3://b/f", "s3://b/.f123456789"},
      {"/f", "/.f123456789"},
      {"f", ".f123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenameTempName(c.target, 123456789), c.temp) << c.target;
  EXPECT_EQ(SplitPathDirBase("/a/b").dir, "/a");
  EXPECT_EQ(SplitPathDirBase("/a").dir, "/");
  EXPECT_EQ(SplitPathDirBase("a").dir, "");
}

TEST(NamespaceText, LinkEmulationByMode) {
  using S = LinkSide;
  // Answer per hardlink mode 0..7; 0 means copy.
  struct {
    S from, to;
    bool same;
    int answers[8];
  } cases[] = {
      {S::kLocal, S::kLocal, true, {ENODEV, ENODEV, ENODEV, ENODEV, ENODEV, ENODEV, ENODEV, ENODEV}},
      {S::kLocal, S::kCloud, false, {ENODEV, EXDEV, EXDEV, EXDEV, EXDEV, EXDEV, EXDEV, EXDEV}},
      {S::kCloud, S::kLocal, false, {ENODEV, EINVAL, EINVAL, EXDEV, EXDEV, EXDEV, EXDEV, EXDEV}},
      {S::kCloud, S::kCloud, true, {ENODEV, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, 0, 0}},
      {S::kCloud, S::kCloud, false, {ENODEV, EINVAL, EINVAL, EINVAL, EINVAL, EINVAL, EXDEV, 0}},
  };
  for (const auto& c : cases) {
    for (int m = 0; m < 8; ++m) {
      EXPECT_EQ(LinkEmulationError(m, c.from, c.to, c.same), c.answers[m])
          << "mode " << m << " from " << int(c.from) << " to " << int(c.to) << " same " << c.same;
    }
  }
}

TEST(NamespaceText, CloudMkdirModeDropsSpecialBitsAndTheMask) {
  mode_t old = umask(022);
  EXPECT_EQ(CurrentUmask(), 022u);
  EXPECT_EQ(CloudMkdirMode(01777), 0755u);
  umask(old);
}

TEST(PermissionWalk, Steps) {
  struct {
    const char* text;
    std::vector<std::pair<std::string, int>> steps;
  } cases[] = {
      {"f", {{"f", kTarget}}},
      {"d/f", {{"d", kParent}, {"d/f", kTarget}}},
      {"a/b/f", {{"a", kAncestor}, {"a/b", kParent}, {"a/b/f", kTarget}}},
      {"a/b/", {{"a", kParent}, {"a/b/", kTarget}}},
      {"/f", {{"/f", kTarget}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const auto& s : PermissionWalkSteps(c.text)) got.emplace_back(s.prefix, s.kind);
    EXPECT_EQ(got, c.steps) << c.text;
  }
}

TEST(StatResultCache, LookupStatusesAndExpiry) {
  StatResultCache cache;
  struct stat st {};
  st.st_size = 42;
  int owner = 7;
  EXPECT_EQ(cache.Lookup("p", 512, &st, &owner, 100).status, StatLookup::kNoEntry);
  EXPECT_EQ(owner, -1);

  errno = EACCES;
  cache.Insert("p", 4, -1, st, 1000, 100, 1000);
  struct stat out {};
  StatLookupAnswer hit = cache.Lookup("p", 4, &out, &owner, 500);
  EXPECT_EQ(hit.status, StatLookup::kHit);
  EXPECT_EQ(hit.ret, -1);
  EXPECT_EQ(hit.err, EACCES);
  EXPECT_EQ(owner, 1000);
  EXPECT_EQ(out.st_size, 42);

  // Another key: the record while the entry lives, nothing after.
  EXPECT_EQ(cache.Lookup("p", 512, &out, &owner, 1100).status, StatLookup::kNoResult);
  EXPECT_EQ(owner, 1000);
  EXPECT_EQ(cache.Lookup("p", 512, &out, &owner, 1101).status, StatLookup::kNoResult);
  EXPECT_EQ(owner, -1);
  EXPECT_EQ(cache.Lookup("p", 4, &out, &owner, 1101).status, StatLookup::kExpired);

  cache.Forget("p");
  EXPECT_EQ(cache.Lookup("p", 4, &out, &owner, 500).status, StatLookup::kNoEntry);
}

TEST(StatResultCache, ManyWordsOfOnePathKeepTheirOwnResults) {
  // An open, an access and a stat of the same path each keep a result:
  // every word is found again with its own answer, a word stored again
  // replaces its answer, and an expired result of any of them lets the
  // entry be pruned.
  StatResultCache cache;
  struct stat st {};
  const int words[] = {1, 2, 4, 512, 1 << 24};
  for (int w : words) {
    errno = w;
    cache.Insert("p", w, -w, st, 0, 0, 1000 + w);
  }
  errno = 99;
  cache.Insert("p", 4, 0, st, 0, 0, 1000);
  for (int w : words) {
    StatLookupAnswer a = cache.Lookup("p", w, nullptr, nullptr, 900);
    EXPECT_EQ(a.status, StatLookup::kHit) << w;
    EXPECT_EQ(a.ret, w == 4 ? 0 : -w) << w;
    EXPECT_EQ(a.err, w == 4 ? 99 : w) << w;
  }
  EXPECT_EQ(cache.Lookup("p", 1 << 24, nullptr, nullptr, 1000 + 512 + 1).status, StatLookup::kHit);
  EXPECT_EQ(cache.Lookup("p", 512, nullptr, nullptr, 1000 + 512 + 1).status, StatLookup::kExpired);

  // Only the last word's result has expired: the entry goes in a prune.
  StatResultCache pruned;
  for (int i = 0; i < 10000; ++i) pruned.Insert("live" + std::to_string(i), 1, 0, st, 0, 0, 100000);
  for (int w : words) pruned.Insert("mixed", w, 0, st, 0, 0, w == (1 << 24) ? 10 : 100000);
  pruned.Insert("trigger", 1, 0, st, 0, 5000, 100000);
  EXPECT_EQ(pruned.Lookup("mixed", 1, nullptr, nullptr, 5000).status, StatLookup::kNoEntry);
  EXPECT_EQ(pruned.Size(), 10001u);
}

TEST(StatResultCache, PrunesExpiredEntriesAboveTheLimit) {
  StatResultCache cache;
  struct stat st {};
  for (int i = 0; i < 10000; ++i) cache.Insert("old" + std::to_string(i), 1, 0, st, 0, 0, 10);
  EXPECT_EQ(cache.Size(), 10000u);
  cache.Insert("new0", 1, 0, st, 0, 5000, 1000);  // > 9999 entries, 5000 ms since the last run
  EXPECT_EQ(cache.Size(), 5001u);                 // at most half erased per run
  cache.Insert("new1", 1, 0, st, 0, 9000, 1000);  // below the limit again: no run
  EXPECT_EQ(cache.Size(), 5002u);
}

// A prune whose results all live is skipped, yet none that has expired
// outlives the next run: a result stored again with a shorter life, one
// stored after a run that found everything live, and what a run that
// stopped at its limit left.
TEST(StatResultCache, PrunesWhatExpiredWhateverLivesBeside) {
  StatResultCache cache;
  struct stat st {};
  for (int i = 0; i < 10000; ++i) cache.Insert("live" + std::to_string(i), 1, 0, st, 0, 0, 100000);
  cache.Insert("live7", 1, 0, st, 0, 0, 10);  // the same word again, expiring first
  cache.Insert("a", 1, 0, st, 0, 2000, 100000);
  EXPECT_EQ(cache.Lookup("live7", 1, nullptr, nullptr, 2000).status, StatLookup::kNoEntry);
  EXPECT_EQ(cache.Size(), 10000u);

  cache.Insert("short", 1, 0, st, 0, 2500, 10);  // after a run that found all the rest live
  cache.Insert("b", 1, 0, st, 0, 4000, 100000);
  EXPECT_EQ(cache.Lookup("short", 1, nullptr, nullptr, 4000).status, StatLookup::kNoEntry);

  StatResultCache halved;
  for (int i = 0; i < 10000; ++i) halved.Insert("old" + std::to_string(i), 1, 0, st, 0, 0, 10);
  halved.Insert("x", 1, 0, st, 0, 5000, 100000);  // stops after half
  for (int i = 0; i < 5000; ++i) halved.Insert("new" + std::to_string(i), 1, 0, st, 0, 5000, 100000);
  halved.Insert("y", 1, 0, st, 0, 7000, 100000);  // the other half goes now
  EXPECT_EQ(halved.Size(), 5000u + 2);  // the new ones, x and y
}

}  // namespace
