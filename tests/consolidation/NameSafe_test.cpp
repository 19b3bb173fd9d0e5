// The name-safe codec and the digests: stored formats, so fixed vectors.
#include "consolidation/NameSafe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "consolidation/ByteStreams.h"
#include "consolidation/Digest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace consolidation;

namespace {

// The buffer is filled with 0xEE so that bytes the decoder did not write stand out. A result above
// the capacity signals failure and gives an empty string; `result` lets a test tell that from a
// decoded length of 0.
std::string Decode(std::string text, int trailing, size_t capacity = 4096, uint64_t* result = nullptr) {
  std::string out(capacity, '\xEE');
  const uint64_t n = DecodeNameSafe(text, trailing, reinterpret_cast<uint8_t*>(out.data()), capacity);
  if (result) *result = n;
  return n <= capacity ? out.substr(0, n) : std::string();
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

}  // namespace

TEST(NameSafe, Vectors) {
  struct Case {
    std::string input;
    int splitAt;
    std::string text;
    // How many bytes to cut from the decoder's upper bound. "abc" has 24 bits and takes two 13-bit
    // groups, four characters; their 26 bits round up to 4 bytes, and cutting 1 leaves 3.
    int trailing;
  };
  const std::vector<Case> cases = {
      {"", 0, "", 0},
      {"abc", 0, "E8=r", 1},
      // One byte: its 8 bits at the top of a 13-bit group, 8160 = 89 * 91 + 61.
      {"\xFF", 0, "}a", 1},
      {"abcdefghij", 4, "E8=s/V3c/!La/n,P/!", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const NameSafeText encoded = EncodeNameSafe(c.input.data(), c.input.size(), c.splitAt);
    EXPECT_EQ(encoded.text, c.text);
    EXPECT_EQ(encoded.trailingBytes, c.trailing);
    // Empty input is left out because an empty text decodes to one zero byte, not to nothing.
    if (!c.input.empty()) {
      EXPECT_EQ(Decode(encoded.text, encoded.trailingBytes), c.input);
    }
  }
  // Lengths: 1 byte is 2 characters, 2 bytes 4 (count 2), 6 bytes 8.
  for (auto [bytes, characters] : {std::pair{1, 2}, {2, 4}, {6, 8}, {8, 10}, {20, 26}}) {
    const std::string in(static_cast<size_t>(bytes), '\x5A');
    const NameSafeText e = EncodeNameSafe(in.data(), in.size(), 0);
    EXPECT_EQ(e.text.size(), static_cast<size_t>(characters));
    // Without slashes the computed length is exact. The random test below, which has slashes too,
    // treats it as an upper limit.
    EXPECT_EQ(EncodedLength(in.size(), 0), static_cast<size_t>(characters));
    if (bytes == 2) {
      EXPECT_EQ(e.trailingBytes, 2);
    }
  }
  // Without the count the decoder gives an upper bound.
  EXPECT_EQ(Decode("E8=r", 0), std::string("abc\0", 4));
}

TEST(NameSafe, RandomRoundTripsNeverEmitForbiddenCharacters) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    // From 1 to 300 bytes, never empty: back() below needs a character, and empty input does not
    // round-trip.
    std::string in(gen() % 300 + 1, '\0');
    for (auto& c : in) c = static_cast<char>(gen());
    // Every third round has no slashes; the others use intervals from 2 to 41.
    const int split = round % 3 == 0 ? 0 : static_cast<int>(gen() % 40 + 2);
    const NameSafeText e = EncodeNameSafe(in.data(), in.size(), split);
    ASSERT_EQ(e.text.find_first_of(".:\\"), std::string::npos);
    ASSERT_NE(e.text.back(), '/');
    EXPECT_LE(e.text.size(), EncodedLength(in.size(), split));
    ASSERT_EQ(Decode(e.text, e.trailingBytes), in);
  }
}

TEST(NameSafe, DecoderEdges) {
  uint64_t result = 0;
  EXPECT_EQ(Decode("E8=", 0, 16, &result), "");  // odd length: nothing
  EXPECT_EQ(result, 0u);
  std::string out(4, '\xEE');
  std::string empty;
  EXPECT_EQ(DecodeNameSafe(empty, 0, reinterpret_cast<uint8_t*>(out.data()), 4), 1u);
  EXPECT_EQ(out[0], '\0');

  // Too small a buffer: a result at or above the capacity, nothing past it.
  std::string small(3, '\0');
  // A guard byte just behind the three bytes the decoder is told about. The text holds far more
  // than that, so an overrun would change it.
  small.push_back('\x77');
  std::string text = "E8=s/V3c/!La/n,P/!";
  EXPECT_GE(DecodeNameSafe(text, 1, reinterpret_cast<uint8_t*>(small.data()), 3), 3u);
  EXPECT_EQ(small[3], '\x77');

  tavo::test::LogCapture log;
  EXPECT_EQ(Decode("E8", 5, 16, &result), "");
  // All ones is the error value, distinct from the 0 for an odd length. "E8" can hold at most 2
  // bytes, so 5 cannot be cut off, and a negative count is refused as well.
  EXPECT_EQ(result, ~uint64_t{0});
  EXPECT_EQ(Decode("E8", -1, 16, &result), "");
  EXPECT_EQ(result, ~uint64_t{0});
  EXPECT_TRUE(log.Contains("Ignoring ill-formed encoding to avoid more serious crashes"));
}

TEST(DecodeReader, ReadsDecodedBytesAndFailsPastThem) {
  DecodeReader reader("E8=r", 1);
  char two[2];
  ASSERT_EQ(reader.Read(two, 2), 2);
  char three[3];
  // One byte is left and three are asked for. The read fails as a whole, and the reader stays
  // failed, so not even the remaining "c" can be fetched afterwards.
  EXPECT_EQ(reader.Read(three, 3), -1);
  EXPECT_EQ(reader.ReadRest(), "");  // failed readers give nothing
  DecodeReader rest("E8=r", 1);
  ASSERT_EQ(rest.Read(two, 1), 1);
  EXPECT_EQ(rest.ReadRest(), "bc");
  DecodeReader rejected("E8", 5);
  // A bad count is already known after construction, before any read.
  EXPECT_TRUE(rejected.failed());
  EXPECT_EQ(rejected.ReadRest(), "");
}

TEST(Digest, TruncatedBlake3MatchesPublishedVectors) {
  std::ifstream in(tavo::test::TestDataDir() + "/blake3-vectors.json");
  const auto doc = nlohmann::json::parse(in);
  for (const auto& c : doc["cases"]) {
    const size_t len = c["input_len"].get<size_t>();
    if (len > 2048) continue;
    std::string input(len, '\0');
    // The input pattern that goes with the expected hashes: bytes counting from 0 to 250 and
    // starting over.
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
    const std::string expected = c["hash"].get<std::string>();
    // A shorter digest is the beginning of the longer one, so n bytes must match the first 2n hex
    // digits.
    for (size_t n : {3, 4, 8, 16, 32}) EXPECT_EQ(Hex(Blake3Digest(input.data(), len, n)), expected.substr(0, 2 * n));
    // In two pieces, as one text.
    const size_t cut = len / 3;
    // For lengths below 3 the cut is 0, which also covers an empty first piece.
    EXPECT_EQ(Hex(Blake3Digest(input.data(), cut, input.data() + cut, len - cut, 16)), expected.substr(0, 32));
  }
  // Only the text after the last slash is hashed; without a slash it is the whole name.
  EXPECT_EQ(Blake3DigestOfLastComponent("dir/sub/name"), Blake3Digest("name", 8));
  EXPECT_EQ(Blake3DigestOfLastComponent("name"), Blake3Digest("name", 8));
}

// A fork while another thread hashes must not leave the child's digest lock held.
TEST(Digest, ForkWhileAnotherThreadHashesLeavesTheChildAbleToHash) {
  std::atomic<bool> stop{false};
  std::thread hasher([&] {
    // A megabyte per digest keeps the thread hashing nearly all the time, so a fork is likely to
    // fall within a digest.
    const std::string big(1 << 20, 'x');
    while (!stop) (void)Blake3Digest(big.data(), big.size(), 32);
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    // The child has only the thread that forked, so a lock held by the hasher would never be
    // released there. _exit reports through the status without running the parent's exit handlers.
    if (child == 0) _exit(Blake3Digest("abc", 4).size() == 4 ? 0 : 1);
    int status = 0;
    // A child stuck on the lock would leave the test waiting here.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Must come before join, since the hasher loops until it sees the flag.
  stop = true;
  hasher.join();
}
