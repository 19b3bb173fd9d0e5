// Mode parsing, the stream registry and streams over placeholder
// descriptors: the pieces of the stream open interposers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "clientfs/PlaceholderFd.h"
#include "interpose/context/streams/PlaceholderFdopen.h"
#include "interpose/context/streams/StreamMode.h"
#include "interpose/context/streams/StreamRegistry.h"
#include "interpose/context/streams/StreamWrapper.h"
#include "tests/support/StreamFixture.h"
#include "tests/support/TestEnv.h"

namespace {

TEST(StreamMode, Table) {
  struct Case {
    const char* mode;
    bool valid;
    int flags;
    bool writing, readOnly;
  } cases[] = {
      {"r", true, O_RDONLY, false, true},
      {"rb", true, O_RDONLY, false, true},
      {"r+", true, O_RDWR, true, false},
      {"w", true, O_WRONLY | O_CREAT | O_TRUNC, true, false},
      {"w+b", true, O_RDWR | O_CREAT | O_TRUNC, true, false},
      {"a", true, O_WRONLY | O_CREAT | O_APPEND, true, false},
      {"a+", true, O_RDWR | O_CREAT | O_APPEND, true, false},
      // "x" must not let an existing file be truncated; "e" closes on exec.
      {"wx", true, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, true, false},
      {"re", true, O_RDONLY | O_CLOEXEC, false, true},
      {"r,ccs=UTF-8", true, O_RDONLY, false, true},  // nothing after the comma counts
      {"r,w", true, O_RDONLY, false, true},
      {"rw", false, 0, false, false},
      {"", false, 0, false, false},
      {"+b", false, 0, false, false},
      {"wa", false, 0, false, false},
  };
  for (const auto& c : cases) {
    StreamMode m = ParseStreamMode(c.mode);
    EXPECT_EQ(m.valid, c.valid) << c.mode;
    if (!c.valid) continue;
    EXPECT_EQ(m.openFlags, c.flags) << c.mode;
    EXPECT_EQ(m.writing, c.writing) << c.mode;
    EXPECT_EQ(m.readOnly, c.readOnly) << c.mode;
  }
}

TEST(StreamMode, FinalLocalErrors) {
  for (int e : {EEXIST, EACCES, EPERM, EISDIR, ENFILE, EMFILE, EAGAIN})
    EXPECT_TRUE(IsFinalLocalOpenError(e)) << e;
  for (int e : {ENOENT, ENOTDIR, EROFS, 0}) EXPECT_FALSE(IsFinalLocalOpenError(e)) << e;
}

FILE* Token(int i) { return reinterpret_cast<FILE*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

TEST(StreamRegistry, EntriesKeepTheirFirstFlag) {
  StreamRegistry r;
  r.RegisterStream(Token(2), true);
  r.RegisterStream(Token(1), false);
  r.RegisterStream(Token(2), false);  // already present
  r.RegisterStream(nullptr, true);
  EXPECT_EQ(r.SnapshotStreamRegistry(), (StreamRegistry::Entries{{Token(1), false}, {Token(2), true}}));
  r.UnregisterStream(Token(1));
  r.UnregisterStream(Token(3));
  EXPECT_EQ(r.SnapshotStreamRegistry(), (StreamRegistry::Entries{{Token(2), true}}));
}

TEST(StreamRegistry, FlushReachesOrdinaryStreamsOnly) {
  StreamRegistry r;
  r.RegisterStream(Token(1), false);
  r.RegisterStream(Token(2), true);
  r.RegisterStream(Token(3), false);
  std::vector<FILE*> flushed;
  int result = r.FlushOrdinaryStreams(
      [&](FILE* f) {
        flushed.push_back(f);
        return f == Token(3) ? EOF : 0;
      },
      [] { return 0; });
  EXPECT_EQ(flushed, (std::vector<FILE*>{Token(1), Token(3)}));
  EXPECT_EQ(result, EOF);
  EXPECT_EQ(r.FlushOrdinaryStreams([](FILE*) { return 0; }, [] { return EOF; }), EOF);
}

TEST(StreamRegistry, CloseAllClosesHandleStreamsWithTheMutexReleased) {
  StreamRegistry r;
  for (int i = 1; i <= 4; ++i) r.RegisterStream(Token(i), i % 2 == 0);
  std::vector<FILE*> closed;
  r.CloseHandleStreams([&](FILE* f) {
    r.UnregisterStream(f);  // as fclose does: would deadlock under the mutex
    closed.push_back(f);
  });
  EXPECT_EQ(closed, (std::vector<FILE*>{Token(2), Token(4)}));
  EXPECT_TRUE(r.SnapshotStreamRegistry().empty());
}

struct Placeholder {
  Placeholder() : fd(dup(GetDevNullPlaceholderFd())) {}
  int fd;
};

TEST(PlaceholderFdopen, LearnsOncePerKindAndKeepsTheDescriptor) {
  // A path-only placeholder takes a reading stream directly and refuses a
  // writing one, which then goes through the plain "/dev/null" detour.
  PlaceholderFdopener opener;
  Placeholder p1, p2, p3;
  ASSERT_TRUE(IsDevNullPlaceholder(p1.fd));
  FILE* reading = opener.Fdopen(p1.fd, "r", false);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(opener.StateFor(false), PlaceholderFdopener::kDirect);
  EXPECT_EQ(opener.StateFor(true), PlaceholderFdopener::kUnknown);
  FILE* writing = opener.Fdopen(p2.fd, "w", true);
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(opener.StateFor(true), PlaceholderFdopener::kDetour);
  FILE* second = opener.Fdopen(p3.fd, "a", true);
  ASSERT_NE(second, nullptr);
  for (auto [stream, fd] : {std::pair{reading, p1.fd}, {writing, p2.fd}, {second, p3.fd}}) {
    EXPECT_EQ(fileno(stream), fd);
    EXPECT_TRUE(IsDevNullPlaceholder(fd)) << fd;  // the number is the placeholder's again
    EXPECT_EQ(fclose(stream), 0);
  }
}

TEST(PlaceholderFdopen, RefusedReadingImpliesWritingAndDirectWritingImpliesReading) {
  // Over plain descriptors the direct call works: a writing success
  // settles the reading kind too.
  tavo::test::TempDir dir;
  int fd = open((dir.path() + "/f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  PlaceholderFdopener opener;
  FILE* stream = opener.Fdopen(fd, "w", true);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(opener.StateFor(false), PlaceholderFdopener::kDirect);
  fclose(stream);
  // A descriptor that takes no stream at all: the reading kind fails and
  // settles the writing kind as the detour.
  PlaceholderFdopener refusing;
  errno = 0;
  EXPECT_EQ(refusing.Fdopen(-1, "r", false), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(refusing.StateFor(false), PlaceholderFdopener::kDetour);
  EXPECT_EQ(refusing.StateFor(true), PlaceholderFdopener::kDetour);
}

TEST(StreamWrapper, CreatedOnceAndFoundThroughTheMark) {
  RoutedStream s("abc");
  auto original = s.handle();
  StreamWrapperRef first = GetUngetcHandle(s.handle(), s.table);
  ASSERT_NE(first.owner, nullptr);
  EXPECT_EQ(s.handle().get(), first.wrapper);
  EXPECT_EQ(first.wrapper->wrapped(), original.get());
  StreamWrapperRef again = GetUngetcHandle(s.handle(), s.table);
  EXPECT_EQ(again.owner, nullptr);
  EXPECT_EQ(again.wrapper, first.wrapper);
  EXPECT_EQ(s.table.replacements, 1);
  // ungetc order: the last byte pushed back is read first.
  again.wrapper->pushBack('1');
  again.wrapper->pushBack('2');
  EXPECT_EQ(s.Rest(), "21abc");
}

}  // namespace
