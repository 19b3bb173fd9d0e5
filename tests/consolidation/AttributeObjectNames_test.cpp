// The names of single-attribute objects: a stored format, so the tests read
// the names back byte by byte.
#include "consolidation/AttributeObjectNames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cloud/client/BucketStore.h"
#include "consolidation/BigEndianFields.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"
#include "tests/support/TestEnv.h"

using namespace consolidation;

namespace {

// Ends in a slash, so it can stand alone at the bucket root or follow a folder that ends in one.
const std::string kRootFolder = std::string(kHiddenMetadataFolder) + "/";

// Returns at most the expected number of bytes. A decode that yields fewer gives a shorter string,
// so the caller's comparison fails and no padding is compared by mistake.
std::string DecodeAll(std::string text, size_t expected) {
  std::string out(expected + 8, '\0');
  const uint64_t n = DecodeNameSafe(text, 0, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out.substr(0, std::min<uint64_t>(n, expected));
}

// The record characters and decoded headers of a long form's data chunks.
struct Chunks {
  // The first header has 20 bytes, later ones 13. Bytes 0 to 7 hold the digest of the entry name
  // and byte 12 the chunk's index; in the first header, bytes 8 to 11 hold the digest of the
  // record and byte 13 the number of chunks that follow.
  std::vector<std::string> headers;
  std::string record;  // the encoded record, slices joined
};

// Expects the names in the order they were built: the first chunk found is taken as the one with
// the long header, and the slices are joined as they come.
Chunks ReadChunks(const std::vector<std::string>& names, const std::string& base) {
  Chunks chunks;
  for (const auto& name : names) {
    if (name.compare(0, base.size(), base) != 0) continue;
    std::string text = name.substr(base.size());
    // After the base a chunk has eight characters, a slash and a capital B. Link steps have a
    // small b in that place, and the head has the entry's own name, so both are passed over.
    if (text.size() < 10 || text[8] != '/' || text[9] != 'B') continue;
    // The eight characters before the marker already belong to the encoded header, so only the two
    // marker characters are cut out.
    text = text.substr(0, 8) + text.substr(10);
    // The remaining slashes only break the text into path components and are not part of the
    // encoding.
    std::erase(text, '/');
    // 26 characters decode to the 20 bytes of the first header and 16 to the 13 bytes of a later
    // one. What follows is this chunk's slice of the record.
    const size_t headerChars = chunks.headers.empty() ? 26 : 16;
    chunks.headers.push_back(DecodeAll(text.substr(0, headerChars), chunks.headers.empty() ? 20 : 13));
    chunks.record += text.substr(headerChars);
  }
  return chunks;
}

}  // namespace

TEST(AttributeObjectNames, ShortRecordCarriesTimeFlagsValueAndText) {
  // Taken before the names are built, so it is a lower bound for the time stored in them.
  const uint64_t before = NameTimeStamp();
  for (const uint8_t flags : {uint8_t{1}, uint8_t{7}}) {
    const auto names = BuildAttributeObjectNames("dir/sub/link", "target", flags, 0x1122334455667788ull, false, 20, 1024);
    ASSERT_EQ(names.size(), 1u);
    const std::string base = "dir/sub/" + kRootFolder + "S/link/b";
    ASSERT_EQ(names[0].compare(0, base.size(), base), 0) << names[0];
    // Six time bytes, one flag byte, two length bytes and the six letters of "target" make 15.
    // Flag bit 2 adds an eight-byte value, making 23.
    const std::string record = DecodeAll(names[0].substr(base.size()), flags & 2 ? 23 : 15);
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    size_t cursor = 0;
    uint64_t time = 0;
    ASSERT_TRUE(ReadBigEndian48(bytes, time, cursor, record.size()));
    EXPECT_GE(time, before);
    EXPECT_EQ(record[6], static_cast<char>(flags));
    // Steps over the flag byte at index 6. The text is then read at 7 or, once the value has moved
    // the cursor, at 15.
    cursor = 7;
    if (flags & 2) {
      uint64_t value = 0;
      ASSERT_TRUE(ReadBigEndian64(bytes, value, cursor, record.size()));
      EXPECT_EQ(value, 0x1122334455667788ull);
    }
    std::string text;
    ASSERT_TRUE(ReadLengthPrefixedString(bytes, text, cursor, record.size()));
    EXPECT_EQ(text, "target");
  }
  // At the bucket root the folder is the hidden folder itself.
  const auto marker = BuildAttributeObjectNames("name", "", 0, 0, true, 20, 1024);
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0].substr(0, kRootFolder.size() + 10), kRootFolder + "S/name/b.D");
  // The terms are the folder, "S/", "name", "/b.D" and eight more characters after the marker.
  EXPECT_EQ(marker[0].size(), kRootFolder.size() + 2 + 4 + 4 + 8);
}

TEST(AttributeObjectNames, LongRecordSpreadsOverChunksUnderOneComponent) {
  const std::string target(900, 't');
  for (int split : {20, 39, 250}) {
    SCOPED_TRACE(split);
    const auto names = BuildAttributeObjectNames("d/link", target, 1, 0, false, split, 256);
    ASSERT_GT(names.size(), 2u);
    const std::string base = "d/" + kRootFolder + "S/";
    EXPECT_EQ(names[0], base + "link/b.S");
    for (const auto& name : names) EXPECT_LE(name.size(), 256u) << name;
    const Chunks chunks = ReadChunks(names, base);
    // "link" fits into the head, so there are no link steps and each name but the head is a chunk.
    ASSERT_EQ(chunks.headers.size(), names.size() - 1);
    const std::string nameDigest = Blake3Digest("link", 8);
    const std::string& first = chunks.headers[0];
    EXPECT_EQ(first.substr(0, 8), nameDigest);
    // Neither the head nor the first chunk is counted, hence the 2.
    EXPECT_EQ(static_cast<uint8_t>(first[13]), names.size() - 2);  // chunks after the first
    for (size_t i = 0; i < chunks.headers.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(chunks.headers[i][12]), i);
    // C8 of the chunks equals X8 of the name digest's encoding.
    const std::string x8 = EncodeNameSafe(nameDigest.data(), 8, 0).text.substr(0, 8);
    EXPECT_EQ(names[1].substr(base.size(), 8), x8);

    const std::string record = DecodeAll(chunks.record, 4 + target.size());
    // A zero byte stands where the short form has its time, then come the flags and the big-endian
    // length: 0x0384 is 900. The explicit count of 4 is needed because the literal starts with a
    // zero byte.
    EXPECT_EQ(record.substr(0, 4), std::string("\0\x01\x03\x84", 4));
    EXPECT_EQ(record.substr(4), target);
    EXPECT_EQ(first.substr(8, 4), Blake3Digest(record.data(), record.size(), 4));
  }
}

TEST(AttributeObjectNames, LinkStepsForLongEntryNames) {
  // At the bucket root with max_path_size 1024 the head keeps avail - 4
  // characters of the name and each link step avail - 13 more.
  const size_t avail = 1024 - kRootFolder.size() - 3;
  // With these lengths a full head comes to 1023 characters and a full link step to exactly 1024:
  // the folder, "S/", 14 characters of digest, marker and step number, and the piece.
  const size_t headLength = avail - 4, piece = avail - 13;
  // The step number is a single digit, so 9 is the last one possible. A name that needs 10 gives
  // an empty list with errno untouched, unlike the lack of room tested below, which sets
  // ENAMETOOLONG.
  for (int steps : {1, 9, 10}) {
    const std::string name(headLength + static_cast<size_t>(steps) * piece, 'n');
    errno = 0;
    const auto names = BuildAttributeObjectNames(name, "t", 1, 0, false, 20, 1024);
    if (steps == 10) {
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(errno, 0);
      continue;
    }
    // One head plus two names for each link step; the chunks of the record come after these.
    ASSERT_GE(names.size(), 1u + 2u * static_cast<size_t>(steps));
    EXPECT_EQ(names[0], kRootFolder + "S/" + name.substr(0, headLength) + "/b.S");
    for (const auto& n : names) EXPECT_LE(n.size(), 1024u);
    // The same piece is stored under two keys, one made from the digest of the whole name and one
    // from the digest of the part kept in the head.
    const std::string x = EncodeNameSafe(Blake3Digest(name.data(), name.size(), 8).data(), 8, 0).text;
    const std::string headDigest = Blake3Digest(name.data(), headLength, 8);
    const std::string y = EncodeNameSafe(headDigest.data(), 8, 0).text;
    const std::string firstPiece = name.substr(headLength, piece);
    EXPECT_TRUE(names[1] == kRootFolder + "S/" + x.substr(0, 8) + "/b" + x.substr(8) + "1/" + firstPiece);
    EXPECT_TRUE(names[2] == kRootFolder + "S/" + y.substr(0, 8) + "/b" + y.substr(8) + "1/" + firstPiece);
    // The head is at index 0 and step i at 2i - 1 and 2i. The digit follows eight digest
    // characters, "/b" and two more digest characters, so it is at position 12 after "S/".
    const std::string lastStep = names[2 * static_cast<size_t>(steps)];
    EXPECT_EQ(lastStep[kRootFolder.size() + 2 + 12], static_cast<char>('0' + steps));
  }
}

TEST(AttributeObjectNames, RoomLimits) {
  struct Case {
    int maxPath;
    bool ok;
  };
  // At split_at 20 a chunk budget of exactly 26 needs avail 28.
  const int exact = 28 + static_cast<int>(kRootFolder.size()) + 3;
  // The first two cases stand on either side of the limit. 26 and 5 are below the 31 characters
  // that would be needed even without a folder.
  for (const auto& c : {Case{exact, true}, Case{exact - 1, false}, Case{26, false}, Case{5, false}}) {
    SCOPED_TRACE(c.maxPath);
    // Cleared for each case, so an ENAMETOOLONG left by an earlier one cannot pass for a new
    // failure.
    errno = 0;
    const auto names = BuildAttributeObjectNames("n", "twenty characters!!!", 1, 0, false, 20, c.maxPath);
    EXPECT_EQ(names.empty(), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
    for (const auto& n : names) EXPECT_LE(n.size(), static_cast<size_t>(c.maxPath)) << n;
  }
  // A removal marker that does not fit goes as a head and chunks of 00 00 00.
  const auto names = BuildAttributeObjectNames("a-fairly-long-entry-name", "", 0, 0, true, 20, 44);
  // As a short marker this name of 24 characters would take the folder plus 38: "S/", the name,
  // "/b.D" and eight more.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0].substr(names[0].size() - 4), "/b.S");
  const Chunks chunks = ReadChunks(names, kRootFolder + "S/");
  EXPECT_EQ(DecodeAll(chunks.record, 3), std::string(3, '\0'));
}

TEST(AttributeObjectNames, NoNameExceedsTheLimit) {
  for (int maxPath : {256, 300, 1024}) {
    for (int split : {20, 21, 39, 100, 250}) {
      for (size_t nameLength : {1, 50, 240, 260, 1500}) {
        for (size_t textLength : {0, 10, 200, 900, 4000}) {
          const std::string path = "folder/" + std::string(nameLength, 'e');
          const auto names =
              BuildAttributeObjectNames(path, std::string(textLength, 'x'), 1, 0, false, split, maxPath);
          // A combination that is refused gives an empty list and passes. The sweep checks only
          // that whatever is returned keeps to the limit.
          for (const auto& n : names)
            ASSERT_LE(n.size(), static_cast<size_t>(maxPath))
                << "max " << maxPath << " split " << split << " name " << nameLength << " text " << textLength;
        }
      }
    }
  }
}

// Names written by an earlier version: their records read back as written.
TEST(AttributeObjectNames, StoredNamesStillDecode) {
  std::ifstream in(tavo::test::TestDataDir() + "/consolidation-corpus.json");
  const auto corpus = nlohmann::json::parse(in);
  for (const auto& item : corpus["singleAttributeNames"]) {
    const std::string path = item["path"];
    SCOPED_TRACE(path.substr(0, 40));
    const std::vector<std::string> names = item["names"];
    ASSERT_FALSE(names.empty());
    // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
    // becomes the name and the folder part is empty.
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    const std::string base = path.substr(0, slash + 1) + kRootFolder + "S/";
    const std::string text = item["text"];
    const uint8_t flags = item["flags"];
    // Rebuilds the expected record by hand and not through the encoder, so a change of format
    // cannot hide by changing both sides. The order is flags, the value if flagged, the length,
    // the text.
    std::string body(1, static_cast<char>(flags));
    if (flags & kRecordHasValue) {
      const uint64_t value = item["value"];
      // Most significant byte first: the shifts run from 56 down to 0.
      for (int i = 7; i >= 0; --i) body.push_back(static_cast<char>(value >> (8 * i)));
    }
    body.push_back(static_cast<char>(text.size() >> 8));
    body.push_back(static_cast<char>(text.size()));
    body += text;
    if (names.size() == 1) {
      // A short removal marker has no record to compare, so only its fixed start is checked.
      if (item["removal"]) {
        EXPECT_EQ(names[0].substr(0, base.size() + name.size() + 4), base + name + "/b.D");
        continue;
      }
      const std::string prefix = base + name + "/b";
      ASSERT_EQ(names[0].compare(0, prefix.size(), prefix), 0);
      // The first six bytes are the time of writing, which the corpus entry's fields do not give,
      // so they are decoded and cut off.
      EXPECT_EQ(DecodeAll(names[0].substr(prefix.size()), 6 + body.size()).substr(6), body);
      continue;
    }
    // The long form: a head, then links, then chunks whose record is the body.
    EXPECT_EQ(names[0].substr(names[0].size() - 4), "/b.S");
    const Chunks chunks = ReadChunks(names, base);
    ASSERT_FALSE(chunks.headers.empty());
    // The long form puts one zero byte before the body where the short form has the time; a
    // removal is three zero bytes and has no body.
    const std::string record = item["removal"] ? std::string(3, '\0') : std::string(1, '\0') + body;
    EXPECT_EQ(DecodeAll(chunks.record, record.size()), record);
    EXPECT_EQ(chunks.headers[0].substr(0, 8), Blake3Digest(name.data(), name.size(), 8));
  }
}
