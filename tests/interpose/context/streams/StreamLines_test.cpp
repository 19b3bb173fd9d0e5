#include "interpose/context/streams/StreamLines.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/support/StreamFixture.h"

namespace {

std::vector<size_t> gAllocations;
void* CountingMalloc(size_t n) {
  gAllocations.push_back(n);
  return malloc(n);
}

struct LineReader {
  explicit LineReader(RoutedStream& s) : stream(s) {}
  ~LineReader() { free(line); }
  ssize_t Next(int delimiter = '\n') {
    return GetdelimFromHandle(stream.handle(), stream.table, &line, &size, delimiter,
                              CountingMalloc, realloc);
  }
  RoutedStream& stream;
  char* line = nullptr;
  size_t size = 0;
};

TEST(Getdelim, LinesAndTheirEnd) {
  RoutedStream s("one\ntwo;three\nlast");
  LineReader r(s);
  ASSERT_EQ(r.Next(), 4);
  EXPECT_STREQ(r.line, "one\n");
  ASSERT_EQ(r.Next(';'), 4);
  EXPECT_STREQ(r.line, "two;");
  ASSERT_EQ(r.Next(), 6);
  EXPECT_STREQ(r.line, "three\n");
  errno = 5;
  ASSERT_EQ(r.Next(), 4);  // a last line without its newline
  EXPECT_STREQ(r.line, "last");
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(r.Next(), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_STREQ(r.line, "");
}

TEST(Getdelim, FirstBufferSize) {
  struct Case {
    size_t given;
    size_t allocated;
  } cases[] = {{0, 1024}, {10, 1024}, {50, 50}, {2000, 2000}, {1048577, 1024}};
  for (const auto& c : cases) {
    RoutedStream s("x\n");
    LineReader r(s);
    r.size = c.given;
    gAllocations.clear();
    ASSERT_EQ(r.Next(), 2);
    ASSERT_EQ(gAllocations.size(), 1u);
    EXPECT_EQ(gAllocations[0], c.allocated) << c.given;
    EXPECT_EQ(r.size, c.allocated);
  }
}

TEST(Getdelim, GrowsLongLinesAndTinyCallerBuffers) {
  std::string longLine(5000, 'y');
  for (size_t given : {0, 1, 2, 3}) {
    RoutedStream s("ab\n" + longLine + "\n");
    LineReader r(s);
    // A caller's own buffer of 0 or 1 bytes used to be written past its end.
    r.line = static_cast<char*>(malloc(given ? given : 1));
    r.size = given;
    ASSERT_EQ(r.Next(), 3) << given;
    EXPECT_STREQ(r.line, "ab\n");
    ASSERT_EQ(r.Next(), 5001) << given;
    EXPECT_EQ(std::string(r.line), longLine + "\n");
    EXPECT_GT(r.size, 5001u);
  }
}

TEST(Getdelim, ReadsTheHandleInBlocks) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";  // ~160 KB
  RoutedStream s(text);
  LineReader r(s);
  std::string back;
  while (r.Next() > 0) back += r.line;
  EXPECT_EQ(back, text);
  // One handle read per 64 KiB, and two that find the end (the block and
  // the single byte).
  size_t blocks = (text.size() + kGetdelimPrefetch - 1) / kGetdelimPrefetch;
  EXPECT_EQ(s.file->calls("read"), static_cast<int>(blocks) + 2);
}

TEST(Getdelim, PositionAndWritesFollowTheLineNotTheReadAhead) {
  RoutedStream s("line1\nline2\n");
  LineReader r(s);
  ASSERT_EQ(r.Next(), 6);
  EXPECT_EQ(s.handle()->lseek(0, SEEK_CUR), 6);
  // Regression: the write went behind the 64 KiB read-ahead (here: the end
  // of the file) instead of after the line the program had read.
  ASSERT_EQ(s.handle()->write("X", 1), 1);
  EXPECT_EQ(s.file->contents(), "line1\nXine2\n");
  ASSERT_EQ(r.Next(), 5);
  EXPECT_STREQ(r.line, "ine2\n");
}

TEST(Fgets, ReadsOneLineAtATime) {
  RoutedStream s("abcdef\nxy");
  char buffer[16];
  EXPECT_EQ(FgetsFromHandle(buffer, 1, *s.handle()), nullptr);
  ASSERT_EQ(FgetsFromHandle(buffer, 4, *s.handle()), buffer);
  EXPECT_STREQ(buffer, "abc");
  ASSERT_EQ(FgetsFromHandle(buffer, 16, *s.handle()), buffer);
  EXPECT_STREQ(buffer, "def\n");
  ASSERT_EQ(FgetsFromHandle(buffer, 16, *s.handle()), buffer);
  EXPECT_STREQ(buffer, "xy");
  strcpy(buffer, "kept");
  EXPECT_EQ(FgetsFromHandle(buffer, 16, *s.handle()), nullptr);
  EXPECT_STREQ(buffer, "kept");
}

TEST(Fgets, CheckedFormStopsAtTheBufferLength) {
  RoutedStream s("abc\nabcd\n");
  char buffer[5];
  // size above the buffer length, but the line fits.
  ASSERT_EQ(FgetsCheckedFromHandle(buffer, sizeof buffer, 100, *s.handle()), buffer);
  EXPECT_STREQ(buffer, "abc\n");
  EXPECT_DEATH(
      {
        RoutedStream t("abcd\n");
        char small[5];
        (void)FgetsCheckedFromHandle(small, sizeof small, 100, *t.handle());
      },
      "");
}

}  // namespace
