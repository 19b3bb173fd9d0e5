#include "clientfs/InodeNumber.h"

#include <gtest/gtest.h>

#include <string>

#include "common/CityHash.h"

namespace {

TEST(NameCode, Table) {
  struct Case {
    const char* name;
    uint64_t expected;
  } cases[] = {
      {"", 0},
      {"s3", 0x7333},
      {"ROOT", 0x524f4f54},
      {"abcdefgh", 0x6162636465666768},
      // No marker: the first eight bytes.
      {"abcdefghi", 0x6162636465666768},
      // One marker L at position 4: "test" then L.
      {"testLocal", (0x74657374ULL << 8) + 'L'},
      // Markers M and L; the first at position 4: "test" then M, L.
      {"testMinLocal", (0x74657374ULL << 16) + ('M' << 8) + 'L'},
      // "_" collects the byte after it; its own position counts: "ab" then c.
      {"ab_cdefghij", (0x6162ULL << 8) + 'c'},
      // A final "_" is not a marker.
      {"abcdefgh_", 0x6162636465666768},
  };
  for (const auto& c : cases) EXPECT_EQ(NameCode(c.name), c.expected) << c.name;
}

TEST(MakeInodeNumber, Layout) {
  const uint64_t bits = 0x8000000080000000ULL;
  EXPECT_EQ(MakeInodeNumber(std::nullopt, "abc"), CityHash64("abc", 3) | bits);

  uint64_t h = CityHash64("/bucket/dir", 11) & 0xffffffffffffULL;
  // One trailing "/" of the name is dropped before hashing.
  EXPECT_EQ(MakeInodeNumber("/bucket/", "dir/"),
            (uint64_t('d') << 56) | (uint64_t('i') << 48) | h | bits);
  // Only the base name's bytes go to the top; a one-byte name fills 8 bits.
  uint64_t hx = CityHash64("/a/b/x", 6) & 0xffffffffffffULL;
  EXPECT_EQ(MakeInodeNumber("/a/", "b/x"), (uint64_t('x') << 56) | hx | bits);
  // An empty directory part still takes the second form.
  uint64_t hr = CityHash64(":", 1) & 0xffffffffffffULL;
  EXPECT_EQ(MakeInodeNumber("", ":"), (uint64_t(':') << 56) | hr | bits);
}

}  // namespace
