// The option word readers: tag kinds and their refusals, quoted values,
// sizes and times, keyword tables, colon lists and the delta merge.
#include "common/OptionReaders.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct CapturedStderr {
  CapturedStderr() { testing::internal::CaptureStderr(); }
  std::string Take() { return testing::internal::GetCapturedStderr(); }
};

TEST(MatchOptionTag, FormsAndRefusalsOfEveryKind) {
  constexpr TagKind FV = TagKind::FlagOrValue, SV = TagKind::SignedValue, VO = TagKind::ValueOnly,
                    FO = TagKind::FlagOnly;
  struct Case {
    TagKind kind;
    const char* word;
    uint32_t form;
    const char* value;
    const char* message;
  } cases[] = {
      {FV, "tag", 0x88, "", ""},
      {FV, "+tag", 0x81, "", ""},
      {FV, "-tag", 0x82, "", ""},
      {FV, "tag=v", 0x18, "v", ""},
      {FV, "+tag=v", 0x11, "v", ""},
      {FV, "-tag=v", 0, "", "TAVO_OPTIONS: tag '-tag=v' ignored: tag Disable cannot not be assigned\n"},
      {SV, "-tag=v", 0x52, "v", ""},
      {SV, "-tag", 0x82, "", ""},
      {SV, "TAG=x", 0x18, "x", ""},
      {VO, "tag=v", 0x18, "v", ""},
      {VO, "+tag=v", 0x11, "v", ""},
      {VO, "tag", 0, "", "TAVO_OPTIONS: tag tag ignored: 'tag' Must be assigned\n"},
      {VO, "+tag", 0, "", "TAVO_OPTIONS: tag +tag ignored: 'tag' Must be assigned\n"},
      {VO, "-tag", 0, "", "TAVO_OPTIONS: tag '-tag' ignored: tag Must not be preceded by -\n"},
      {VO, "-tag=v", 0, "", "TAVO_OPTIONS: tag '-tag=v' ignored: tag Must not be preceded by -\n"},
      {FO, "tag", 0x88, "", ""},
      {FO, "+Tag", 0x81, "", ""},
      {FO, "-tag", 0x82, "", ""},
      {FO, "tag=v", 0, "", "TAVO_OPTIONS: tag 'tag=v' ignored: tag Must not be assigned\n"},
      {FO, "+tag=v", 0, "", "TAVO_OPTIONS: tag '+tag=v' ignored: tag Must not be assigned\n"},
      {FO, "-tag=v", 0, "", "TAVO_OPTIONS: tag '-tag=v' ignored: tag Disable cannot not be assigned\n"},
      {FV, "*tag", 0, "", "TAVO_OPTIONS: tag '*tag' ignored: tag Must not be preceded by *\n"},
      {SV, "xtag=3", 0, "", "TAVO_OPTIONS: tag 'xtag=3' ignored: tag Must not be preceded by x\n"},
      // A longer name is another tag: no message.
      {FV, "tags", 0, "", ""},
      {FV, "+tagx=1", 0, "", ""},
      {VO, "tagx", 0, "", ""},
      {FV, "ta", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    CapturedStderr err;
    TagMatch m = MatchOptionTag(c.word, "", "tag", c.kind, false, true);
    EXPECT_EQ(err.Take(), c.message);
    EXPECT_EQ(m.form, c.form);
    EXPECT_EQ(m.value, c.value);
  }
}

TEST(MatchOptionTag, RefusalsAreSilentWithoutVerbose) {
  CapturedStderr err;
  EXPECT_FALSE(MatchOptionTag("-tag=v", "", "tag", TagKind::FlagOrValue, false, false).matched());
  EXPECT_EQ(err.Take(), "");
}

TEST(ParseTagValue, QuotedValues) {
  struct Case {
    const char* value;
    const char* rest;
    const char* expected;
    bool quoted;
    size_t consumed;
  } cases[] = {
      {"plain", "x y", "plain", false, 0},
      {"'a b'", "", "a b", true, 0},
      {"\"abc\"", "", "abc", true, 0},
      {"'", "", "'", false, 0},                  // a lone quote is not closed
      {"''", "", "''", false, 0},                // nor are two quotes
      {"'a", "b c' next", "a b c", true, 4},     // closed by quote and space in a later word
      {"'a", "b'", "a b", true, 2},              // closed by the quote that ends the text
      {"'a", "b c", "'a", false, 0},             // never closed: taken as it is
      {"\"a", "b' c\" d", "a b' c", true, 5},    // only the same quote closes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    QuotedValue q = ParseTagValue(c.value, c.rest);
    EXPECT_EQ(q.value, c.expected);
    EXPECT_EQ(q.quoted, c.quoted);
    EXPECT_EQ(q.consumedAfterWord, c.consumed);
  }
  TagMatch m = MatchOptionTag("hfs='/a", "b/c' x", "hfs", TagKind::ValueOnly, true, false);
  EXPECT_EQ(m.form, 0x18u | kFormQuoted);
  EXPECT_EQ(m.value, "/a b/c");
  EXPECT_EQ(MatchOptionTag("x='a b'", "", "x", TagKind::ValueOnly, false, false).value, "'a b'");
}

TEST(ParseSizeValue, SuffixesBasesAndErrors) {
  struct Case {
    const char* value;
    int64_t expected;
    const char* message;
  } cases[] = {
      {"10", 10, ""},
      {"2B", 2, ""},
      {"1k", 1024, ""},
      {"1K", 1024, ""},
      {"3m", 3LL << 20, ""},
      {"1G", 1LL << 30, ""},
      {"1t", 1LL << 40, ""},
      {"2P", 2LL << 50, ""},
      {"1e", 1LL << 60, ""},
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"4Kbytes", 4096, ""},  // characters after the suffix are ignored
      {"9E", INT64_MAX, "ERROR: Number in 'w' is too large, setting to '9223372036854775807'\n"},
      {"99999999999999999999", INT64_MAX,
       "ERROR: Number in 'w' is too large, setting to '9223372036854775807'\n"},
      {"abc", -1, "ERROR: Could not extract a number from w\n"},
      {"", -1, "ERROR: Could not extract a number from w\n"},
      {"-5", -1, "ERROR: Number in 'w' cannot be negative\n"},
      {"7x", 7,
       "ERROR: Could not extract a file size scaling factor (B/K/M/G/T/P/E) after the number "
       "from w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CapturedStderr err;
    EXPECT_EQ(ParseSizeValue("w", c.value, true), c.expected);
    EXPECT_EQ(err.Take(), c.message);
  }
}

TEST(ScaledNumbers, AsyncCloseAndTimeSuffixes) {
  struct Case {
    bool time;
    const char* value;
    bool digits, known;
    int64_t expected;
  } cases[] = {
      {false, "5", true, true, 5},        {false, "5b", true, true, 5},
      {false, "5K", true, true, 5120},    {false, "2m", true, true, 2LL << 20},
      {false, "1g", true, true, 1LL << 30}, {false, "1T", true, true, 1LL << 40},
      {false, "3P", true, false, 3LL << 20},  // not in this table: MiB
      {false, "0x2k", true, true, 2048},  {false, "k", false, false, 0},
      {true, "7", true, true, 7},         {true, "7s", true, true, 7},
      {true, "2M", true, true, 120},      {true, "2h", true, true, 7200},
      {true, "1D", true, true, 86400},    {true, "1w", true, false, 1},
      {true, "", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScaledNumber n = c.time ? ParseTimeValue(c.value) : ParseAsyncCloseSize(c.value);
    EXPECT_EQ(n.hasDigits, c.digits);
    EXPECT_EQ(n.suffixKnown, c.known);
    if (c.digits) {
      EXPECT_EQ(n.value, c.expected);
    }
  }
}

TEST(LookupKeyword, TablesAsListed) {
  struct Case {
    const char* table;
    const char* value;
    int expected;  // -1: not found
  } cases[] = {
      {kUriModeKeywords, "off", 0},          {kUriModeKeywords, "strict", 1},
      {kUriModeKeywords, "root", 2},         {kUriModeKeywords, "pwd", 3},
      {kUriModeKeywords, "any", 4},          {kUriModeKeywords, "default", 3},
      {kUriModeKeywords, "0", 0},            {kUriModeKeywords, "4", 4},
      {kUriModeKeywords, "5", -1},           {kUriModeKeywords, "pw", -1},
      {kHardlinkKeywords, "virtual", 1},     {kHardlinkKeywords, "copyvirt", 2},
      {kHardlinkKeywords, "symcloudvirt", 3}, {kHardlinkKeywords, "symcloudall", 4},
      {kHardlinkKeywords, "copycloudvirt", 5}, {kHardlinkKeywords, "copycloudnocross", 6},
      {kHardlinkKeywords, "copycloudall", 7}, {kHardlinkKeywords, "default", 7},
      {kHardlinkKeywords, "off", 0},         {kHardlinkKeywords, "links", -1},
      {kCloudRootOverKeywords, "devid", 1},  {kCloudRootOverKeywords, "exact", 2},
      {kCloudRootOverKeywords, "resolve", 3}, {kCloudRootOverKeywords, "default", 2},
      {kCloudRootOverKeywords, "link", 3},   {kCloudRootOverKeywords, "links", 3},
      {kCloudRootOverKeywords, "exe", 9},    {kCloudRootOverKeywords, "res", -1},
      {kCloudRootOverKeywords, "9", 9},      {kCloudRootOverKeywords, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.value);
    std::optional<int> v = LookupKeyword(c.value, c.table, "t", false);
    EXPECT_EQ(v.value_or(-1), c.expected);
  }
}

TEST(LookupKeyword, Messages) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"links",
       "TAVO_OPTIONS: tag 'hardlink' ignored: links - did not match possible keywords in "
       ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
       "6=copycloudnocross:7=copycloudall:7=default:.\n"},
      {"",
       "TAVO_OPTIONS: tag 'hardlink' ignored: <null string> - did not match possible keywords "
       "in :0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
       "6=copycloudnocross:7=copycloudall:7=default:.\n"},
      {"1=virtual",
       "TAVO_OPTIONS: tag 'hardlink' ignored: 1=virtual - did not match possible keywords in "
       ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
       "6=copycloudnocross:7=copycloudall:7=default: (:, >  and = are delimiters).\n"},
  };
  for (const Case& c : cases) {
    CapturedStderr err;
    EXPECT_FALSE(LookupKeyword(c.value, kHardlinkKeywords, "hardlink", true));
    EXPECT_EQ(err.Take(), c.message);
  }
}

TEST(ColonLists, SplitJoinAndMatch) {
  EXPECT_EQ(SplitColonList("a::b:s3://bkt/x:c"),
            (std::vector<std::string>{"a", "b", "s3://bkt/x", "c"}));
  EXPECT_EQ(SplitColonList(""), std::vector<std::string>{});
  EXPECT_EQ(JoinColonList({"a", "", "b"}), "a:b");

  struct Case {
    const char* path;
    const char* entry;
    bool matches;
  } cases[] = {
      {"/usr/bin/gdb", "bin/gdb", true},   {"/usr/xbin/gdb", "bin/gdb", false},
      {"bin/gdb", "bin/gdb", true},        {"", "bin/gdb", false},
      {"/bin/gdb", "/bin/gdb", true},      {"/usr/bin/gdb", "/bin/gdb", false},
      {"/opt/x/tool.bin", "*.bin", true},  {"/opt/x/tool", "*.bin", false},
      {"/usr/bin/sh", "bin/sh", true},     {"/usr/bin/bash", "sh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ~ " + c.entry);
    EXPECT_EQ(PathMatchesEntry(c.path, c.entry), c.matches);
  }
}

TEST(MergeOptionsText, DeltaRules) {
  struct Case {
    const char* accumulated;
    const char* fresh;
    const char* expected;
  } cases[] = {
      {"", "+write", "+write"},
      {"+write", nullptr, "+write"},
      {"+write", "", "+write"},
      {"+write uid=5", "reset=/f", "reset=/f"},
      {"+write", "+reset x", "+reset x"},
      // The new text assigns uid: every old uid goes.
      {"uid=1 +write -uid", "uid=2", "+write  uid=2"},
      // The new text only switches: only old assignments of the tag go.
      {"cachehome=/a +cachehome x", "-cachehome", "+cachehome x -cachehome"},
      // Tag names compare without regard to case.
      {"UID=1 y", "uid=2", "y uid=2"},
      {"a b", "c", "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accumulated);
    EXPECT_EQ(MergeOptionsText(c.accumulated, c.fresh, " "), c.expected);
  }
}

}  // namespace
