#include "clientfs/InodeNumber.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/CityHash.h"
#include "tests/support/TestEnv.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The inode numbers must match what released versions computed, so the hash
// is pinned to the reference vectors of CityHash 1.0.3.
TEST(CityHash, MatchesReferenceVectorsOf103) {
  std::ifstream in(tavo::test::TestDataDir() + "/cityhash-vectors.tsv");
  ASSERT_TRUE(in) << "missing cityhash-vectors.tsv";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string len, hex, v102, v103;
    std::getline(fields, len, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, v102, '\t');
    std::getline(fields, v103, '\t');
    std::string input = FromHex(hex);
    ASSERT_EQ(input.size(), std::stoul(len));
    EXPECT_EQ(CityHash64(input.data(), input.size()), std::stoull(v103, nullptr, 16))
        << "length " << len;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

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
