#include "interpose/context/streams/StreamCharacters.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>

#include "tests/support/StreamFixture.h"

namespace {

using WideCharacters = Utf8Locale;

TEST_F(WideCharacters, GetwcReadsWholeCharacters) {
  RoutedStream s("\xc3\xa9z\xff");
  EXPECT_EQ(GetwcFromHandle(*s.handle()), static_cast<wint_t>(L'\u00e9'));
  EXPECT_EQ(s.file->calls("read"), 2);  // one byte at a time
  EXPECT_EQ(GetwcFromHandle(*s.handle()), static_cast<wint_t>(L'z'));
  errno = 0;
  EXPECT_EQ(GetwcFromHandle(*s.handle()), WEOF);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(GetwcFromHandle(*s.handle()), WEOF);  // end of file
}

TEST_F(WideCharacters, GetwsReadsALine) {
  RoutedStream s("a\u00e9\nbcdef");
  wchar_t line[8];
  ASSERT_EQ(GetwsFromHandle(line, 8, *s.handle()), line);
  EXPECT_STREQ(line, L"a\u00e9\n");
  ASSERT_EQ(GetwsFromHandle(line, 3, *s.handle()), line);
  EXPECT_STREQ(line, L"bc");
  ASSERT_EQ(GetwsFromHandle(line, 1, *s.handle()), line);  // reads nothing
  EXPECT_STREQ(line, L"");
  ASSERT_EQ(GetwsFromHandle(line, 8, *s.handle()), line);
  EXPECT_STREQ(line, L"def");
  wcscpy(line, L"kept");
  EXPECT_EQ(GetwsFromHandle(line, 8, *s.handle()), nullptr);
  EXPECT_STREQ(line, L"kept");
  errno = 0;
  EXPECT_EQ(GetwsFromHandle(line, 0, *s.handle()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(WideCharacters, PutwsWritesMultibyteAndCountsCharacters) {
  RoutedStream s("");
  // Regression: the empty string made the 5-bytes-per-character limit wrap
  // below zero and the conversion ran without a bound.
  EXPECT_EQ(PutwsToHandle(L"", *s.handle()), 0);
  EXPECT_EQ(s.file->calls("write"), 0);
  EXPECT_EQ(PutwsToHandle(L"\u00e9t\u00e9", *s.handle()), 3);
  EXPECT_EQ(s.file->contents(), "\xc3\xa9t\xc3\xa9");
  setlocale(LC_ALL, "C");
  EXPECT_EQ(PutwsToHandle(L"\u00e9", *s.handle()), -1);
}

struct ReadCase {
  const char* what;
  std::string contents;
  size_t size, count, result;
  bool eof;
};

TEST(Fread, WholeItemsAndTheEndOfFileBit) {
  ReadCase cases[] = {
      {"partial last item", "0123456789", 4, 3, 2, true},
      {"exact", "0123456789ab", 4, 3, 3, true},  // the handle is at its end
      {"short of the end", "0123456789abc", 4, 3, 3, false},
      {"empty file", "", 4, 3, 0, true},
  };
  for (const auto& c : cases) {
    RoutedStream s(c.contents);
    FILE* stream = tmpfile();
    char buffer[32];
    EXPECT_EQ(FreadFromHandle(stream, *s.handle(), buffer, c.size, c.count), c.result) << c.what;
    EXPECT_EQ(feof(stream) != 0, c.eof) << c.what;
    EXPECT_EQ(ferror(stream), 0) << c.what;
    fclose(stream);
  }
  RoutedStream s("abc");
  s.file->failNextRead(EIO);
  FILE* stream = tmpfile();
  char buffer[4];
  errno = 7;
  EXPECT_EQ(FreadFromHandle(stream, *s.handle(), buffer, 1, 3), 0u);
  EXPECT_NE(ferror(stream), 0);
  EXPECT_EQ(errno, EIO);  // the handle keeps the read's error
  fclose(stream);
}

size_t CheckedRead(RoutedStream& s, FILE* stream, size_t bufferLength, size_t size,
                   size_t count) {
  std::vector<char> buffer(bufferLength);
  return FreadChecked(buffer.data(), bufferLength, size, count,
                      [&](void* to, size_t itemSize, size_t items) {
                        return FreadFromHandle(stream, *s.handle(), to, itemSize, items);
                      });
}

TEST(FreadChecked, SmallDestinations) {
  FILE* stream = tmpfile();
  {
    RoutedStream s("0123456789");  // 2.5 items of 4 bytes
    EXPECT_EQ(CheckedRead(s, stream, 8, 4, 3), 2u);
  }
  {
    RoutedStream s("0123456789ab");
    EXPECT_EQ(CheckedRead(s, stream, 12, 4, 3), 3u);  // fits: a plain read
  }
  EXPECT_DEATH(
      {
        RoutedStream s("0123456789ab");  // the third item would not fit
        (void)CheckedRead(s, stream, 8, 4, 3);
      },
      "");
  EXPECT_DEATH(
      {
        RoutedStream s("");
        (void)CheckedRead(s, stream, 8, 9, 1);  // items above 8 bytes
      },
      "");
  fclose(stream);
}

}  // namespace
