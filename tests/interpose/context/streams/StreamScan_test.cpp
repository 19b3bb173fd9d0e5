#include "interpose/context/streams/StreamScan.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>

#include "interpose/context/streams/StreamLines.h"
#include "tests/support/StreamFixture.h"

namespace {

int Scanf(RoutedStream& s, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VscanfFromHandle(s.handle(), s.table, -1, format, ap);
  va_end(ap);
  return n;
}

int Wscanf(RoutedStream& s, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VwscanfFromHandle(s.handle(), s.table, -1, format, ap);
  va_end(ap);
  return n;
}

TEST(StreamScan, NextReadStartsAtTheFirstUnconsumedByte) {
  RoutedStream s("12 34\nrest of line\nnext\n");
  int a = 0;
  ASSERT_EQ(Scanf(s, "%d", &a), 1);
  EXPECT_EQ(a, 12);
  // The scanner read the whole small file ahead; the rest went back into
  // a stream wrapper that now stands in the table.
  EXPECT_EQ(s.table.replacements, 1);
  EXPECT_EQ(s.handle()->lseek(0, SEEK_CUR), 2);
  char c;
  ASSERT_EQ(s.handle()->read(&c, 1), 1);
  EXPECT_EQ(c, ' ');
  int b = 0;
  ASSERT_EQ(Scanf(s, "%d", &b), 1);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(s.table.replacements, 1);  // the second scan found the wrapper
  char line[64];
  ASSERT_NE(FgetsFromHandle(line, sizeof line, *s.handle()), nullptr);
  EXPECT_STREQ(line, "\n");
  ASSERT_NE(FgetsFromHandle(line, sizeof line, *s.handle()), nullptr);
  EXPECT_STREQ(line, "rest of line\n");
  EXPECT_EQ(s.Rest(), "next\n");
}

TEST(StreamScan, ScanOfAWholeFileLeavesNothingBehind) {
  RoutedStream s("word");
  char word[8];
  ASSERT_EQ(Scanf(s, "%7s", word), 1);
  EXPECT_STREQ(word, "word");
  EXPECT_EQ(Scanf(s, "%7s", word), EOF);
  EXPECT_EQ(s.Rest(), "");
}

TEST(StreamScan, LargeInputsAreReadAheadAndPutBack) {
  // Beyond the cookie stream's buffer and the copy's 64 KiB growth step.
  std::string big(200000, 'a');
  RoutedStream s(big + " 7 tail");
  int n = 0;
  ASSERT_EQ(Scanf(s, "%*s %d", &n), 1);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(s.Rest(), " tail");
}

using WideScan = Utf8Locale;

TEST_F(WideScan, PercentNCountsWideCharacters) {
  RoutedStream s("\xc3\xa9\xc3\xa8 rest");
  char word[16];
  int count = -1;
  ASSERT_EQ(Wscanf(s, L"%15s%n", word, &count), 1);
  EXPECT_STREQ(word, "\xc3\xa9\xc3\xa8");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(s.Rest(), " rest");
}

TEST_F(WideScan, NumberedAndSizedCountTargets) {
  RoutedStream s("\xc3\xa9\xc3\xa9 5 rest");
  char word[8];
  int count = -1, number = 0;
  short shortCount = -1;
  long longCount = -1;
  ASSERT_EQ(Wscanf(s, L"%1$7s%2$n %3$d%4$hn%5$ln", word, &count, &number, &shortCount,
                   &longCount),
            2);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(shortCount, 4);  // "éé 5": six bytes, four characters; stored as a short
  EXPECT_EQ(longCount, 4);
}

TEST_F(WideScan, FormatsThatDoNotConvert) {
  RoutedStream s("abc");
  EXPECT_EQ(Wscanf(s, L""), 0);
  setlocale(LC_ALL, "C");
  EXPECT_EQ(Wscanf(s, L"\u00e9"), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(s.Rest(), "abc");
}

TEST(ScanCountTargets, WalksTheFormat) {
  struct Case {
    const char* format;
    int assigned;
    std::vector<std::pair<int, std::string>> expected;
  } cases[] = {
      {"%s%n", 1, {{2, ""}}},
      {"%d%%%n", 1, {{2, ""}}},              // a literal percent takes no argument
      {"%*d%n", 0, {{1, ""}}},               // suppressed conversions neither
      {"%'*d%hhn", 0, {{1, "hh"}}},
      {"%d%n %d%n", 1, {{2, ""}}},           // stops at the conversion that failed
      {"%d%n %d%n", 2, {{2, ""}, {4, ""}}},
      {"%2$n%1$d", 1, {{2, ""}}},            // numbered: in argument order
      {"%[]%]%n", 1, {{2, ""}}},             // a scan set may hold "]" and "%"
      {"%5ms%zn%jn%qn%Ln", 1, {{2, "z"}, {3, "j"}, {4, "ll"}, {5, "ll"}}},
      {"%d", 0, {}},
      {"%", 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    for (const auto& t : ScanCountTargets(c.format, c.assigned)) got.push_back({t.argument, t.length});
    EXPECT_EQ(got, c.expected) << c.format << " " << c.assigned;
  }
}

}  // namespace
