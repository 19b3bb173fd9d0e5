// Bit-exactness of the stored hashes: CityHash64 (1.0.3) and CityHash128
// (1.1) against vectors produced by the reference releases, CRC-32C in both
// its forms, and the BLAKE3 wrapper against the published vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/Blake3Hash.h"
#include "common/CityHash.h"
#include "common/Crc32c.h"
#include "tests/support/TestEnv.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

template <size_t N>
std::string HexBytes(const std::array<uint8_t, N>& a) {
  std::string s;
  char buf[3];
  for (uint8_t b : a) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

struct CityCase {
  std::vector<uint8_t> input;
  std::string v103, low, high;
};

std::vector<CityCase> LoadCityVectors() {
  std::ifstream in(tavo::test::TestDataDir() + "/cityhash-vectors.tsv");
  std::vector<CityCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() != 6) continue;
    CityCase c{FromHex(cols[1]), cols[3], cols[4], cols[5]};
    EXPECT_EQ(c.input.size(), std::stoul(cols[0])) << line;
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(CityHash, MatchesReferenceVectors) {
  auto cases = LoadCityVectors();
  ASSERT_EQ(cases.size(), 149u);  // every line of the file was read
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.input.size()));
    EXPECT_EQ(Hex64(CityHash64(c.input.data(), c.input.size())), c.v103);
    CityUint128 h = CityHash128(c.input.data(), c.input.size());
    EXPECT_EQ(Hex64(h.low), c.low);
    EXPECT_EQ(Hex64(h.high), c.high);
  }
}

TEST(Crc32c, KnownValuesAndBothFormsAgree) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  // 32 zero bytes: the iSCSI test pattern of RFC 3720.
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);

  // Every length and alignment up to a few words, through both forms and
  // through extension at every split point.
  std::vector<uint8_t> buf(300);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len + off <= 40; ++len) {
      const uint8_t* p = buf.data() + off;
      uint32_t whole = Crc32c(p, len);
      ASSERT_EQ(whole, Crc32cPortable(0, p, len)) << off << " " << len;
      for (size_t cut = 0; cut <= len; ++cut)
        ASSERT_EQ(Crc32cExtend(Crc32c(p, cut), p + cut, len - cut), whole);
    }
  }
  EXPECT_EQ(Crc32c(buf.data(), buf.size()), Crc32cPortable(0, buf.data(), buf.size()));
}

TEST(Blake3, MatchesPublishedVectors) {
  std::ifstream in(tavo::test::TestDataDir() + "/blake3-vectors.json");
  auto doc = nlohmann::json::parse(in);
  ASSERT_GT(doc["cases"].size(), 30u);
  for (const auto& c : doc["cases"]) {
    size_t len = c["input_len"].get<size_t>();
    SCOPED_TRACE("length " + std::to_string(len));
    std::vector<uint8_t> input(len);
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
    std::string expected = c["hash"].get<std::string>();

    EXPECT_EQ(HexBytes(Blake3Hash32(input.data(), len)), expected.substr(0, 64));
    EXPECT_EQ(HexBytes(Blake3Hash16(input.data(), len)), expected.substr(0, 32));

    // In pieces, with the whole extended output.
    Blake3Hasher h;
    for (size_t done = 0; done < len;) {
      size_t n = std::min<size_t>(len - done, 1 + done % 1000);
      h.Update(input.data() + done, n);
      done += n;
    }
    std::vector<uint8_t> ext(expected.size() / 2);
    h.Finalize(ext.data(), ext.size());
    EXPECT_EQ(ext, FromHex(expected));
  }
}

}  // namespace
