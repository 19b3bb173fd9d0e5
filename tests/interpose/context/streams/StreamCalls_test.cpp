#include "interpose/context/streams/StreamCalls.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>

#include "interpose/context/streams/StreamCharacters.h"
#include "tests/support/StreamFixture.h"

namespace {

// A C library stream that serves only as the holder of the two bits.
struct Token {
  Token() : stream(tmpfile()) {}
  ~Token() { fclose(stream); }
  [[nodiscard]] bool Eof() const { return stream->_flags & kStreamEofBit; }
  FILE* stream;
};

TEST(StreamCalls, OutputReachesTheFileAtOnce) {
  RoutedStream s("");
  EXPECT_EQ(PutcToHandle(*s.handle(), 'x' + 0x100), 'x');  // the low byte
  EXPECT_EQ(s.handle()->size(), 1);                         // no flush needed
  EXPECT_EQ(PutsToHandle(*s.handle(), "", false), 0);
  EXPECT_EQ(s.file->calls("write"), 1);
  EXPECT_EQ(PutsToHandle(*s.handle(), "ab", false), 2);
  EXPECT_EQ(PutsToHandle(*s.handle(), "cd", true), 3);
  EXPECT_EQ(PutwToHandle(*s.handle(), 0x34333231), 0x34333231);
  EXPECT_EQ(FwriteToHandle(*s.handle(), "abcdef", 3, 2), 2u);
  EXPECT_EQ(s.file->contents(), "xabcd\n1234abcdef");
}

TEST(StreamCalls, OutputFailures) {
  RoutedStream s("", O_RDONLY);
  EXPECT_EQ(PutcToHandle(*s.handle(), 'x'), EOF);
  EXPECT_EQ(PutsToHandle(*s.handle(), "ab", true), EOF);
  EXPECT_EQ(PutwToHandle(*s.handle(), 7), EOF);
  EXPECT_EQ(PutwcToHandle(*s.handle(), L'a'), WEOF);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FwriteToHandle(*s.handle(), "ab", 1, 2), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: tavo - "), std::string::npos);
}

TEST(StreamCalls, WideCharacterOutput) {
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  RoutedStream s("");
  EXPECT_EQ(PutwcToHandle(*s.handle(), L'\u00e9'), static_cast<wint_t>(L'\u00e9'));
  EXPECT_EQ(s.file->contents(), "\xc3\xa9");
  setlocale(LC_ALL, "C");
  EXPECT_EQ(PutwcToHandle(*s.handle(), L'\u00e9'), WEOF);  // not encodable: nothing written
  EXPECT_EQ(s.file->contents(), "\xc3\xa9");
}

TEST(StreamCalls, InputLeavesTheStreamBitsAlone) {
  RoutedStream s("a\xff" "1234" "xy");
  Token t;
  EXPECT_EQ(GetcFromHandle(*s.handle()), 'a');
  EXPECT_EQ(GetcFromHandle(*s.handle()), 0xff);
  EXPECT_EQ(GetwFromHandle(*s.handle()), 0x34333231);
  errno = 0;
  EXPECT_EQ(GetwFromHandle(*s.handle()), EOF);  // two bytes only
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(GetcFromHandle(*s.handle()), EOF);
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(FeofHandle(*s.handle()), 1);
  EXPECT_EQ(FerrorHandle(t.stream, *s.handle(), true), 0);
}

TEST(StreamCalls, UngetcPushesBackInReverseOrder) {
  RoutedStream s("xyz");
  Token t;
  t.stream->_flags |= kStreamEofBit;
  EXPECT_EQ(UngetcToHandle(t.stream, s.handle(), s.table, EOF), EOF);
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(s.table.replacements, 0);
  EXPECT_EQ(GetcFromHandle(*s.handle()), 'x');
  EXPECT_EQ(UngetcToHandle(t.stream, s.handle(), s.table, 'a'), 'a');
  EXPECT_EQ(UngetcToHandle(t.stream, s.handle(), s.table, 0x162), 0x62);
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(s.Rest(), "bayz");
}

TEST(StreamCalls, Positions) {
  RoutedStream s("0123456789");
  Token t;
  t.stream->_flags |= kStreamEofBit;
  EXPECT_EQ(FseekHandle(t.stream, *s.handle(), 0, SEEK_END), 0);
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(FtellHandle(*s.handle()), 10);
  RewindHandle(*s.handle());
  EXPECT_EQ(FtellHandle(*s.handle()), 0);
  errno = 3;
  EXPECT_EQ(FseekHandle(t.stream, *s.handle(), -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  int64_t position = 0;
  EXPECT_EQ(FsetposHandle(*s.handle(), 4), 0);
  EXPECT_EQ(FgetposHandle(*s.handle(), &position), 0);
  EXPECT_EQ(position, 4);
  EXPECT_EQ(GetcFromHandle(*s.handle()), '4');
  // After two bytes pushed back, a relative seek of one consumes one.
  EXPECT_EQ(UngetcToHandle(t.stream, s.handle(), s.table, 'p'), 'p');
  EXPECT_EQ(UngetcToHandle(t.stream, s.handle(), s.table, 'q'), 'q');
  EXPECT_EQ(FseekHandle(t.stream, *s.handle(), 1, SEEK_CUR), 0);
  EXPECT_EQ(FtellHandle(*s.handle()), 4);
  EXPECT_EQ(GetcFromHandle(*s.handle()), 'p');
}

TEST(StreamCalls, ErrorQueries) {
  RoutedStream s("abc");
  Token t;
  t.stream->_flags |= kStreamErrorBit | kStreamEofBit;
  EXPECT_EQ(FerrorHandle(t.stream, *s.handle(), true), 1);
  EXPECT_EQ(FerrorHandle(t.stream, *s.handle(), false), 0);  // ferror_unlocked
  ClearerrStream(t.stream);
  EXPECT_EQ(FerrorHandle(t.stream, *s.handle(), true), 0);
  EXPECT_FALSE(t.Eof());
  s.file->failNextRead(EIO);
  EXPECT_EQ(GetcFromHandle(*s.handle()), EOF);
  EXPECT_EQ(FerrorHandle(t.stream, *s.handle(), false), 1);  // the handle's error text
}

}  // namespace
