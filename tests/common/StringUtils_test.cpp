#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/StringMapFile.h"

using namespace StringUtils;

TEST(StringUtils, LessOrdersBytesAsSignedCharacters) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"abc", "abd", true},
      {"abd", "abc", false},
      {"ab", "abc", true},
      {"abc", "ab", false},
      {"", "a", true},
      {"same", "same", false},
      {"\x80", "a", true},  // high bytes are negative as signed characters
      {"a", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(StringUtils, IsUtf8AcceptsOnlyWellFormedText) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
  } cases[] = {
      {"ASCII", "dir/file.txt", true},
      {"empty", "", true},
      {"two, three and four bytes", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", true},
      {"Latin-1 e acute", "caf\xe9", false},
      {"a lone 0xff", "\xff", false},
      {"a stray continuation byte", "a\x80" "z", false},
      {"cut short at the end", "\xe2\x82", false},
      {"cut short by ASCII", "\xe2\x82x", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"no such lead byte", "\xf5\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.what;
}

TEST(StringUtils, PrefixAndSuffixTests) {
  EXPECT_TRUE(StartsWith("s3://bucket", "s3://"));
  EXPECT_TRUE(StartsWith("x", ""));
  EXPECT_FALSE(StartsWith("s3", "s3://"));
  EXPECT_TRUE(EndsWith("file.txt", ".txt"));
  EXPECT_FALSE(EndsWith("txt", "a.txt"));
  EXPECT_TRUE(HasPrefix("TAVO_OPTIONS=debug", "TAVO_OPTIONS="));
  EXPECT_TRUE(HasPrefix("x", ""));
  EXPECT_FALSE(HasPrefix("TAVO", "TAVO_OPTIONS="));

  std::string s = "archive.tar.gz";
  EXPECT_TRUE(ReplaceSuffix(".gz", ".zst", s));
  EXPECT_EQ(s, "archive.tar.zst");
  EXPECT_FALSE(ReplaceSuffix(".gz", ".zst", s));
  EXPECT_EQ(s, "archive.tar.zst");
}

TEST(StringUtils, SplitFirstComponent) {
  struct Case {
    const char* path;
    const char* first;
    const char* rest;
  } cases[] = {
      {"/bucket/dir/file", "/bucket", "/dir/file"},
      {"/bucket", "/bucket", "/"},
      {"/bucket/", "/bucket", "/"},
      {"relative/path", "relative/path", "/"},
      {"/", "/", "/"},
      {"", "", "/"},
  };
  for (const auto& c : cases) {
    std::string first, rest;
    EXPECT_TRUE(SplitFirstComponent(c.path, first, rest));
    EXPECT_EQ(first, c.first) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
}

namespace {

// An in-memory file with the ClientFile operations the map file uses.
struct MemFile {
  std::string data;
  size_t pos = 0;
  int failWriteAt = -1;  // index of the write call that fails
  int writes = 0;
  int syncs = 0;

  ssize_t read(void* buf, size_t n) {
    size_t k = pos < data.size() ? std::min(n, data.size() - pos) : 0;
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const void* buf, size_t n) {
    if (writes++ == failWriteAt) return static_cast<ssize_t>(n) - 1;
    if (data.size() < pos + n) data.resize(pos + n);
    data.replace(pos, n, static_cast<const char*>(buf), n);
    pos += n;
    return static_cast<ssize_t>(n);
  }
  int64_t lseek(int64_t off, int) {
    pos = static_cast<size_t>(off);
    return off;
  }
  bool ftruncate(int64_t len) {
    data.resize(static_cast<size_t>(len));
    return true;
  }
  int sync() { return ++syncs, 0; }
};

}  // namespace

TEST(StringMapFile, ParsesFirstTwoTokensOfEachLine) {
  MemFile f{"b 2\nkeyonly\na 1 ignored third\n\n  c   3\nb 22"};
  StringMap map;
  ASSERT_TRUE(ParseMapFile(&f, map));
  EXPECT_EQ(map, (StringMap{{"a", "1"}, {"b", "22"}, {"c", "3"}}));

  MemFile empty;
  StringMap none;
  EXPECT_TRUE(ParseMapFile(&empty, none));
  EXPECT_TRUE(none.empty());
}

TEST(StringMapFile, RefusesNullAndOversizedFiles) {
  StringMap map;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ParseMapFile(static_cast<MemFile*>(nullptr), map));
  MemFile full{std::string(kMapFileBuffer, 'x')};
  EXPECT_FALSE(ParseMapFile(&full, map));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN: StringUtils::ParseMapFile - file is NULL\n"), std::string::npos);
  EXPECT_NE(err.find("WARN: StringUtils::ParseMapFile - dataRead = 16384\n"), std::string::npos);

  MemFile almost{"k v\n" + std::string(kMapFileBuffer - 5, ' ')};
  EXPECT_TRUE(ParseMapFile(&almost, map));
  EXPECT_EQ(map["k"], "v");
}

// A shorter map written over a longer file used to leave the old tail in
// place, which the next parse read back as extra (stale) entries.
TEST(StringMapFile, RewriteOfShorterMapLeavesNoStaleEntries) {
  MemFile f{"old_key_one value_one\nold_key_two value_two\n"};
  f.pos = 7;
  ASSERT_TRUE(WriteMapToFile(f, StringMap{{"z", "9"}, {"a", "1"}}));
  EXPECT_EQ(f.data, "a 1\nz 9\n");
  EXPECT_EQ(f.syncs, 1);

  f.pos = 0;
  StringMap back;
  ASSERT_TRUE(ParseMapFile(&f, back));
  EXPECT_EQ(back, (StringMap{{"a", "1"}, {"z", "9"}}));

  ASSERT_TRUE(WriteMapToFile(f, StringMap{}));
  EXPECT_EQ(f.data, "");
  EXPECT_EQ(f.syncs, 2);
}

TEST(StringMapFile, ShortWritesFailWithMessage) {
  struct Case {
    int failWriteAt;
    const char* message;
  } cases[] = {
      {0, "ERROR: StringUtils::WriteMapToFile - failed to write line a 1 (wrcount = 3)\n"},
      {1, "ERROR: StringUtils::WriteMapToFile - failed to write a new line \n"},
  };
  for (const auto& c : cases) {
    MemFile f;
    f.failWriteAt = c.failWriteAt;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteMapToFile(f, StringMap{{"a", "1"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(f.syncs, 0);
  }
}
