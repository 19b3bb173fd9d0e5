/*
 * Checks the byte layout of the usage and regions records, then the helpers that make keys and
 * names. Records are built from in-memory counts, read back at fixed byte offsets, and decoded
 * again to show that nothing is lost. Damaged, mismatched or null input must decode to an empty
 * optional.
 */
#include "cache/DiskCacheRecords.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The offset is in bytes although the record is an array of 8-byte elements; memcpy lets a 4-byte
// field be read from the middle of one.
uint32_t U32(const DiskCacheRecordBytes& r, size_t at) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(r.data()) + at, 4);
  return v;
}
uint64_t U64(const DiskCacheRecordBytes& r, size_t at) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(r.data()) + at, 8);
  return v;
}

TEST(DiskCacheRecords, UsageRecordBytes) {
  struct Case {
    DiskCacheCounts usage;
    // 32 bytes come before the entries and 16 zero bytes after them, so none gives 48 and two
    // entries of 16 give 80.
    uint32_t size;
  } cases[] = {{{}, 48}, {{{0, 3}, {8388608, 1}}, 80}};
  for (const Case& c : cases) {
    DiskCacheRecordBytes r = BuildUsageRecord(c.usage, kDiskCacheBlockSize);
    ASSERT_EQ(r.size() * 8, c.size);
    EXPECT_EQ(U32(r, 0), 0x102u);
    EXPECT_EQ(U32(r, 4), c.size);
    EXPECT_EQ(U64(r, 8), 1u);
    EXPECT_EQ(U64(r, 16), c.usage.size());
    EXPECT_EQ(U64(r, 24), 0x800000u);
    size_t at = 32;
    for (const auto& [start, count] : c.usage) {
      EXPECT_EQ(U64(r, at), start);
      EXPECT_EQ(U64(r, at + 8), count);
      at += 16;
    }
    EXPECT_EQ(U64(r, at), 0u);
    EXPECT_EQ(U64(r, at + 8), 0u);
    EXPECT_EQ(DecodeUsageRecord(RecordBase(r)), c.usage);
  }
}

TEST(DiskCacheRecords, RegionsRecordCarriesStateAndFileKey) {
  struct Case {
    DiskCacheCounts entries;
    // 40 bytes before the entries, 16 of key and 4 more make 60; one entry makes 76.
    uint32_t size;
  } cases[] = {{{}, 60}, {{{100, 99}}, 76}};
  for (const Case& c : cases) {
    DiskCacheRegionsSnapshot s{c.entries, kDiskCacheBlockSize, kDcPinned, SpKey128{0x1111, 0x2222}};
    DiskCacheRecordBytes r = BuildRegionsRecord(s);
    EXPECT_EQ(r.size() * 8, c.size + 4u);  // stored rounded up to 8
    EXPECT_EQ(U32(r, 0), 0x105u);
    EXPECT_EQ(U32(r, 4), c.size);
    EXPECT_EQ(U64(r, 8), 1u);
    EXPECT_EQ(U32(r, 32), 5u);
    EXPECT_EQ(U32(r, 36), 0u);
    // The key follows the entries, so it moves with their number: byte 40 with none, 56 with one.
    size_t keyAt = 40 + 16 * c.entries.size();
    EXPECT_EQ(U64(r, keyAt), 0x1111u);
    EXPECT_EQ(U64(r, keyAt + 8), 0x2222u);
    std::optional<DiskCacheRegionsSnapshot> back = DecodeRegionsRecord(RecordBase(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries, c.entries);
    EXPECT_EQ(back->state, 5u);
    EXPECT_TRUE(SpKey128Equal(back->fileKey, s.fileKey));
  }
}

TEST(DiskCacheRecords, ForeignOrDamagedRecordsReadAsAbsent) {
  DiskCacheRecordBytes usage = BuildUsageRecord({{0, 1}}, kDiskCacheBlockSize);
  DiskCacheRecordBytes regions = BuildRegionsRecord({});
  EXPECT_FALSE(DecodeRegionsRecord(RecordBase(usage)));
  EXPECT_FALSE(DecodeUsageRecord(RecordBase(regions)));
  DiskCacheRecordBytes variant3 = usage;
  // Turns the first word from 0x102 into 0x3000102 and leaves size and entries intact, so only
  // that word can cause the refusal.
  reinterpret_cast<uint32_t*>(variant3.data())[0] |= 3u << 24;
  EXPECT_FALSE(DecodeUsageRecord(RecordBase(variant3)));
  DiskCacheRecordBytes overlong = usage;
  // Element 2 is byte 16, the entry count.
  overlong[2] = 1000;  // n claims more entries than the record holds
  EXPECT_FALSE(DecodeUsageRecord(RecordBase(overlong)));
  EXPECT_FALSE(DecodeUsageRecord(nullptr));
}

TEST(DiskCacheRecords, KeysAndNames) {
  // The second half is printed first, each half padded to 16 digits.
  EXPECT_EQ(SpKey128HexText(SpKey128{1, 2}), "00000000000000020000000000000001");
  // One file per path and version: neither alone names it.
  EXPECT_FALSE(SpKey128Equal(DiskCacheFileKey("s3://b/a", "v1"), DiskCacheFileKey("s3://b/c", "v1")));
  EXPECT_FALSE(SpKey128Equal(DiskCacheFileKey("s3://b/a", "v1"), DiskCacheFileKey("s3://b/a", "v2")));
  struct {
    uint32_t state;
    const char* name;
  } names[] = {{0, "not cached"}, {1, "hot"},           {2, "unpinned"}, {3, "invalid"}, {4, "in progress"},
               {5, "pinned"},     {6, "parent pinned"}, {7, "invalid"},  {8, "reset"},   {9, "invalid"}};
  for (const auto& n : names) EXPECT_STREQ(DiskCacheCachedStateName(n.state), n.name) << n.state;
}

}  // namespace
