// The MXF parser on files ffmpeg makes (a long-GOP and a D-10 file): the
// header fields and the index region they give, the index segment's edit
// unit size, and copies patched into the malformed shapes a damaged or
// foreign file has. Skipped when ffmpeg is missing.
#include "readers/MXFParser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/read/LogLines.h"
#include "tests/readers/MxfFiles.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

// The length 16 is spelled out because the last byte is zero; built from the literal alone, the
// string would stop short of it.
const std::string kFooterKey("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x04\x04\x00", 16);

// The two files are made once, read into memory and shared by the tests as read-only text. A test
// that needs a damaged shape patches its own copy, so the order of the tests does not matter.
class MXFParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string vbrPath, cbrPath;
    // On failure both pointers stay null, which is what SetUp checks to skip each test; deleting
    // them in the teardown is then harmless.
    if (!MakeMxfFiles(dir_->path(), &vbrPath, &cbrPath)) return;
    vbr_ = new std::string(ReadFileText(vbrPath));
    cbr_ = new std::string(ReadFileText(cbrPath));
  }
  static void TearDownTestSuite() {
    delete vbr_;
    delete cbr_;
    delete dir_;
    vbr_ = cbr_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!vbr_ || !cbr_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static MXFMetadata Parse(const std::string& bytes) { return MXFParser::Parse(bytes.data(), bytes.size()); }
  // Cuts out the region that Parse announced and hands it over with its place in the file. Needs m
  // from a successful Parse of the same file, since substr throws when indexOffset lies past the
  // end. The region's end is clamped because indexReadSize may reach beyond a short file.
  static bool ParseIndex(const std::string& file, MXFMetadata& m) {
    uint64_t end = std::min<uint64_t>(file.size(), m.indexOffset + m.indexReadSize);
    std::string region = file.substr(m.indexOffset, end - m.indexOffset);
    return MXFParser::ParseIndexTable(reinterpret_cast<const uint8_t*>(region.data()), region.size(), m.indexOffset,
                                      m);
  }

  static TempDir* dir_;
  static std::string* vbr_;
  static std::string* cbr_;
};
TempDir* MXFParserTest::dir_ = nullptr;
std::string* MXFParserTest::vbr_ = nullptr;
std::string* MXFParserTest::cbr_ = nullptr;

TEST_F(MXFParserTest, HeaderOfRealFilesGivesFooterAndIndexRegion) {
  for (const std::string* file : {vbr_, cbr_}) {
    LogLines log;
    MXFMetadata m = Parse(*file);
    ASSERT_TRUE(m.valid);
    EXPECT_GT(log.Count("[MXFParser] Found Header Partition Pack at offset 0"), 0);
    // Searched from the back, so that the last occurrence of the key is compared with the header's
    // value.
    size_t footer = file->rfind(kFooterKey);
    ASSERT_NE(footer, std::string::npos);
    EXPECT_EQ(m.footerPartition, footer);
    // Byte 24 is right only for a four-byte length field: 16 bytes of key, 4 of length, then 4
    // bytes of the pack before this value.
    EXPECT_EQ(m.kagSize, MXFParser::ReadU32(reinterpret_cast<const uint8_t*>(file->data()) + 24));
    EXPECT_NE(m.headerByteCount, 0u);
    EXPECT_EQ(m.indexOffset, m.headerByteCount / 4096 * 4096);
    // Rounding the start down to a page costs up to 4095 bytes, so one more page is read: 131072 +
    // 4096 = 135168.
    EXPECT_EQ(m.indexReadSize, m.headerByteCount % 4096 == 0 ? 131072u : 135168u);
    EXPECT_EQ(m.editUnitByteCount, 0u);
  }
  // ffmpeg 5.1 writes a 4608-byte header: the index starts inside a page.
  MXFMetadata m = Parse(*cbr_);
  // The header's size depends on the ffmpeg in use, so these exact numbers are checked only where
  // they apply.
  if (m.headerByteCount == 4608) {
    EXPECT_EQ(m.indexOffset, 4096u);
    EXPECT_EQ(m.indexReadSize, 135168u);
  }
}

TEST_F(MXFParserTest, IndexSegmentGivesEditUnitSizeOfConstantRateFilesOnly) {
  MXFMetadata cbr = Parse(*cbr_);
  ASSERT_TRUE(ParseIndex(*cbr_, cbr));
  EXPECT_EQ(cbr.editUnitByteCount, 151040u);
  EXPECT_EQ(cbr.lastEditUnitOffset, cbr.footerPartition - 151040);

  LogLines log;
  MXFMetadata vbr = Parse(*vbr_);
  ASSERT_TRUE(ParseIndex(*vbr_, vbr));
  EXPECT_EQ(vbr.editUnitByteCount, 0u);
  EXPECT_EQ(vbr.lastEditUnitOffset, 0u);
  EXPECT_GT(log.Count("EditUnitByteCount=0 - VBR file: can't calculate last edit unit offset"), 0);

  // Once parsed, nothing is searched again.
  LogLines again;
  // One byte cannot hold a segment, so true can only come from the values cbr already carries.
  EXPECT_TRUE(MXFParser::ParseIndexTable(reinterpret_cast<const uint8_t*>("x"), 1, 0, cbr));
  EXPECT_GT(again.Count("ParseIndexTable: Index table already parsed"), 0);
}

TEST_F(MXFParserTest, FooterCloserThanOneEditUnitGivesNoWrappedOffset) {
  MXFMetadata m = Parse(*cbr_);
  // Changed after Parse, so the index region is still the real one. 1000 - 151040 would wrap
  // around in unsigned arithmetic; the offset stays 0 instead.
  m.footerPartition = 1000;  // a damaged header: footer inside the first edit unit
  ASSERT_TRUE(ParseIndex(*cbr_, m));
  EXPECT_EQ(m.editUnitByteCount, 151040u);
  EXPECT_EQ(m.lastEditUnitOffset, 0u);
}

TEST_F(MXFParserTest, MalformedHeadersAreRejectedWithTheirLines) {
  std::string open = *cbr_;
  open[14] = 0x03;  // open and complete: only closed, complete headers count
  // 116 bytes in all. The 10 after the key hold the four-byte length and 6 bytes of the pack, so
  // the failure must come after the length, which the absent line confirms.
  std::string cut = std::string(90, '\0') + cbr_->substr(0, 26);  // 10 bytes after the key, past the 100-byte minimum
  std::string berEmpty = *cbr_;
  // Byte 16 is the first after the key and opens the BER length. 0x80 gives no count of length
  // bytes; 0x89 below announces nine, more than 64 bits hold.
  berEmpty[16] = static_cast<char>(0x80);
  std::string berLong = *cbr_;
  berLong[16] = static_cast<char>(0x89);
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
    const char* absent;
  } cases[] = {
      {"status 03", open, "[MXFParser] Header Partition Pack not found", nullptr},
      {"cut", cut, "[MXFParser] Failed to parse Header Partition Pack", "Failed to parse BER length"},
      {"BER 0x80", berEmpty, "[MXFParser] Failed to parse BER length", nullptr},
      {"BER 0x89", berLong, "[MXFParser] Failed to parse BER length", nullptr},
      {"99 bytes", cbr_->substr(0, 99), "[MXFParser] not enough data (size=99)", nullptr},
  };
  for (const Case& c : cases) {
    LogLines log;
    MXFMetadata m = Parse(c.bytes);
    EXPECT_FALSE(m.valid) << c.what;
    EXPECT_EQ(m.footerPartition, 0u) << c.what;
    EXPECT_GT(log.Count(c.line), 0) << c.what;
    if (c.absent) {
      EXPECT_EQ(log.Count(c.absent), 0) << c.what;
    }
  }
  EXPECT_TRUE(Parse(cbr_->substr(0, 100)).valid);
  // A three-byte long form (ffmpeg's own) is accepted.
  EXPECT_EQ(static_cast<uint8_t>((*cbr_)[16]), 0x83);
}

TEST_F(MXFParserTest, HeaderIsSearchedUpTo65536) {
  MXFMetadata reference = Parse(*cbr_);
  for (size_t at : {size_t{65536}, size_t{65537}}) {
    std::string buffer(200000, '\0');
    // Replaces 200 bytes by 200, so the buffer keeps its size and only the key's position differs
    // between the cases.
    buffer.replace(at, 200, cbr_->substr(0, 200));
    MXFMetadata m = Parse(buffer);
    EXPECT_EQ(m.valid, at == 65536) << at;
    if (m.valid) {
      // The footer offset is reported as stored in the pack, not shifted by the 65536 bytes before
      // it.
      EXPECT_EQ(m.footerPartition, reference.footerPartition);
    }
  }
}

TEST_F(MXFParserTest, IndexSegmentLocalSets) {
  MXFMetadata m = Parse(*cbr_);
  // A segment whose only 3F05 set is 8 bytes long gives no edit unit size;
  // one whose set overruns the segment fails.
  auto segment = [](const std::string& sets) {
    std::string s("\x06\x0E\x2B\x34\x02\x53\x01\x01\x0D\x01\x02\x01\x01\x10\x01\x00", 16);
    // One byte is enough for the length, as the sets are under 128 bytes. The zeros added up to 40
    // lie outside the declared length.
    s += static_cast<char>(sets.size());
    s += sets;
    s.resize(std::max<size_t>(s.size(), 40), '\0');
    return s;
  };
  // The value's last four bytes are the same as in the next set, so only the declared length of 8
  // keeps 1024 from being taken.
  std::string eight("\x3F\x05\x00\x08\x00\x00\x00\x00\x00\x00\x04\x00", 12);
  std::string four("\x3F\x05\x00\x04\x00\x00\x04\x00", 8);
  // Declares 16 bytes where 4 remain in the segment.
  std::string overrun("\x3F\x05\x00\x10\x00\x00\x04\x00", 8);
  struct Case {
    std::string bytes;
    bool ok;
    uint32_t unit;
  } cases[] = {{segment(eight), true, 0}, {segment(four), true, 1024}, {segment(overrun), false, 0}};
  for (const Case& c : cases) {
    // A fresh copy for each case: once the edit unit size is set, a later call would return true
    // without looking at its bytes.
    MXFMetadata copy = m;
    copy.footerPartition = 10485760;
    bool ok = MXFParser::ParseIndexTable(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0, copy);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(copy.editUnitByteCount, c.unit);
    if (c.unit) {
      // For the four-byte set, 10485760 - 1024 = 10484736.
      EXPECT_EQ(copy.lastEditUnitOffset, 10485760u - c.unit);
    }
  }
  MXFMetadata invalid;
  EXPECT_FALSE(MXFParser::ParseIndexTable(reinterpret_cast<const uint8_t*>("x"), 1, 0, invalid));
}

}  // namespace
}  // namespace tavo::test
