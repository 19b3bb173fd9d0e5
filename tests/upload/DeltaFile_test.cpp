// The delta change map against a byte-for-byte model of the file, the range
// tests, and the local delta file: private, named without the object's
// name, removed when dropped.
#include "upload/DeltaFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"

namespace {

// The delta bytes in memory.
class MemoryDelta final : public DeltaFile {
 public:
  int64_t Append(const void* buf, uint64_t len) override {
    int64_t at = static_cast<int64_t>(bytes.size());
    bytes.append(static_cast<const char*>(buf), len);
    return at;
  }
  bool ReadAt(void* buf, uint64_t len, uint64_t offset) override {
    if (offset + len > bytes.size()) return false;
    bytes.copy(static_cast<char*>(buf), len, offset);
    return true;
  }
  void Remove() override { bytes.clear(); }
  std::string bytes;
};

// A model: the file's bytes, with '.' for bytes no change wrote.
struct Model {
  std::string file = std::string(64, '.');
  MemoryDelta delta;
  DeltaChanges changes;

  void Rewrite(uint64_t offset, const std::string& data) {
    int64_t at = delta.Append(data.data(), data.size());
    changes.Add(offset, static_cast<uint64_t>(at), data.size());
    file.replace(offset, data.size(), data);
  }
  // Bytes that went into a part: the file has them, the changes lose them.
  void PartWrite(uint64_t offset, const std::string& data) {
    changes.Trim(offset, data.size());
    file.replace(offset, data.size(), std::string(data.size(), '.'));
  }
  std::string Applied(uint64_t offset, uint64_t len, bool consume = false) {
    std::string buf(len, '.');
    EXPECT_GE(changes.Apply(buf.data(), offset, len, consume, delta), 0);
    return buf;
  }
};

TEST(DeltaChanges, LaterWritesWinAndPartWritesAreTrimmed) {
  Model m;
  m.Rewrite(4, "aaaaaaaa");
  m.Rewrite(8, "bbbb");      // over the tail of the first
  m.Rewrite(2, "cc");        // before it, touching
  m.Rewrite(5, "dd");        // inside both the old ones
  m.PartWrite(9, "xx");      // splits the second change
  m.PartWrite(0, "xxx");     // cuts the head of the third
  EXPECT_EQ(m.Applied(0, 64), m.file);
  // Any window gives the same bytes as the whole.
  for (uint64_t at = 0; at < 16; ++at)
    for (uint64_t len = 1; at + len <= 16; ++len) EXPECT_EQ(m.Applied(at, len), m.file.substr(at, len)) << at << "+" << len;
}

TEST(DeltaChanges, RandomRewritesMatchTheModel) {
  std::mt19937 random(7);
  Model m;
  for (int i = 0; i < 300; ++i) {
    uint64_t offset = random() % 56;
    std::string data(1 + random() % 8, static_cast<char>('a' + i % 26));
    if (random() % 4 == 0)
      m.PartWrite(offset, data);
    else
      m.Rewrite(offset, data);
    ASSERT_EQ(m.Applied(0, 64), m.file) << "after step " << i;
  }
  // Consuming chunk by chunk, as a merge does, gives the same file and
  // leaves no change behind.
  std::string merged;
  for (uint64_t at = 0; at < 64; at += 5) merged += m.Applied(at, std::min<uint64_t>(5, 64 - at), true);
  EXPECT_EQ(merged, m.file);
  EXPECT_TRUE(m.changes.Empty());
}

TEST(DeltaChanges, CoverOverlapAndTheResultOfApply) {
  Model m;
  m.Rewrite(10, "aaaa");  // [10, 14)
  m.Rewrite(14, "bb");    // [14, 16): touching, no gap
  m.Rewrite(20, "c");     // [20, 21)
  struct Case {
    uint64_t offset, len;
    bool overlaps, covers;
  };
  for (const Case& c : std::vector<Case>{{0, 10, false, false},
                                         {10, 6, true, true},
                                         {11, 4, true, true},
                                         {9, 3, true, false},
                                         {12, 6, true, false},
                                         {16, 4, false, false},
                                         {20, 1, true, true}}) {
    EXPECT_EQ(m.changes.Overlaps(c.offset, c.len), c.overlaps) << c.offset << "+" << c.len;
    EXPECT_EQ(m.changes.Covers(c.offset, c.len), c.covers) << c.offset << "+" << c.len;
  }
  std::string buf(8, '.');
  // A change beyond the window: the whole window; none: where they end.
  EXPECT_EQ(m.changes.Apply(buf.data(), 8, 8, false, m.delta), 8);
  EXPECT_EQ(m.changes.Apply(buf.data(), 18, 8, false, m.delta), 3);
  EXPECT_EQ(m.changes.Apply(buf.data(), 30, 8, false, m.delta), 0);
  EXPECT_EQ(m.changes.End(), 21u);
  // A delta file that has lost its bytes fails the read.
  m.delta.Remove();
  EXPECT_EQ(m.changes.Apply(buf.data(), 8, 8, false, m.delta), -1);
}

TEST(RandomHexName, SixteenToThirtyTwoHexDigits) {
  for (int i = 0; i < 50; ++i) {
    std::string name = RandomHexName();
    EXPECT_GE(name.size(), 16u);
    EXPECT_LE(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

TEST(LocalDeltaFile, PrivateFileInTheTempFolderRemovedWhenDropped) {
  tavo::test::TempDir temp;
  tavo::test::SetEnv("TAVO_TEMP", temp.path().c_str(), 1);
  std::string path;
  {
    std::unique_ptr<LocalDeltaFile> file = LocalDeltaFile::Create();
    ASSERT_NE(file, nullptr);
    path = file->Path();
    EXPECT_EQ(path.rfind(temp.path(), 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file->Append("hello", 5), 0);
    EXPECT_EQ(file->Append("world", 5), 5);
    char buf[5];
    ASSERT_TRUE(file->ReadAt(buf, 5, 5));
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_FALSE(file->ReadAt(buf, 5, 8));  // past the end
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "a dropped delta file is removed";
}

// A program may dup2 onto any number it has free ("exec 5>log"): the
// file must not have one of those, or its bytes would be the program's.
TEST(LocalDeltaFile, AProgramsDup2OntoAFreeNumberLeavesItAlone) {
  tavo::test::TempDir temp;
  tavo::test::SetEnv("TAVO_TEMP", temp.path().c_str(), 1);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  std::unique_ptr<LocalDeltaFile> file = LocalDeltaFile::Create();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Append("delta", 5), 0);
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_EQ(dup2(devNull, lowestFree), lowestFree);
  char buf[5] = {};
  EXPECT_TRUE(file->ReadAt(buf, 5, 0));
  EXPECT_EQ(std::string(buf, 5), "delta");
  close(lowestFree);
  close(devNull);
  tavo::test::UnsetEnv("TAVO_TEMP");
}

}  // namespace
