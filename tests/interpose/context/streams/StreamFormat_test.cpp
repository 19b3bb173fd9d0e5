#include "interpose/context/streams/StreamFormat.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>

#include "tests/support/StreamFixture.h"

namespace {

int Printf(RoutedStream& s, int flag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VprintfToHandle(*s.handle(), flag, format, ap);
  va_end(ap);
  return n;
}

int Wprintf(RoutedStream& s, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VwprintfToHandle(*s.handle(), -1, format, ap);
  va_end(ap);
  return n;
}

using StreamFormat = Utf8Locale;

TEST_F(StreamFormat, OutputIsFormattedWhollyAndWrittenOnce) {
  RoutedStream s("");
  std::string longText(100000, 'x');
  EXPECT_EQ(Printf(s, -1, "%s-%d|%s", "ab", 7, longText.c_str()), 100005);
  EXPECT_EQ(s.file->calls("write"), 1);
  EXPECT_EQ(s.file->contents(), "ab-7|" + longText);
  // An empty result writes nothing.
  EXPECT_EQ(Printf(s, -1, "%s", ""), 0);
  EXPECT_EQ(s.file->calls("write"), 1);
  // The fortified formatter with its flag formats the same text.
  EXPECT_EQ(Printf(s, 1, "%03d", 5), 3);
  EXPECT_EQ(s.file->contents().substr(100005), "005");
}

TEST_F(StreamFormat, WriteFailureIsReported) {
  RoutedStream s("", O_RDONLY);
  errno = 0;
  EXPECT_EQ(Printf(s, -1, "abc"), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(StreamFormat, FortifiedFlagRefusesPercentNInWritableFormat) {
  // Plain formatting accepts %n in a writable format; with a flag above 0
  // the process ends, as the C library's fortified printf does.
  char format[] = "ab%n";
  int count = 0;
  RoutedStream s("");
  EXPECT_EQ(Printf(s, -1, format, &count), 2);
  EXPECT_EQ(count, 2);
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own formatter ignores the check flag";
#endif
  EXPECT_DEATH(
      {
        RoutedStream t("");
        (void)Printf(t, 1, format, &count);
      },
      "");
}

TEST_F(StreamFormat, WideOutputCountsCharactersAndWritesMultibyte) {
  RoutedStream s("");
  EXPECT_EQ(Wprintf(s, L"\u00e9t\u00e9 %d", 42), 6);
  EXPECT_EQ(s.file->contents(), "\xc3\xa9t\xc3\xa9 42");
  EXPECT_EQ(Wprintf(s, L""), 0);
  EXPECT_EQ(s.file->calls("write"), 1);
}

TEST_F(StreamFormat, WideFormatConversion) {
  std::vector<char> out;
  EXPECT_EQ(ConvertWideFormat(L"", out), 0);
  ASSERT_EQ(ConvertWideFormat(L"a\u00e9%d", out), 1);
  EXPECT_STREQ(out.data(), "a\xc3\xa9%d");
  // A character the locale cannot encode.
  setlocale(LC_ALL, "C");
  errno = 0;
  EXPECT_EQ(ConvertWideFormat(L"\u00e9", out), -1);
  EXPECT_EQ(errno, EILSEQ);
}

}  // namespace
