// The record of the library's own descriptors in the private range: what
// it answers for a number recorded, one closed behind its back and one
// since reopened on another file, and the stretches of a range that a
// wholesale close may close around the recorded numbers.
#include "common/PrivateRange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class PrivateRangeTest : public ::testing::Test {
 protected:
  // A descriptor of the library's own on a file of its own, as the
  // library makes one.
  int OwnFile(const std::string& name) {
    int fd = MoveToPrivateRange(open((tmp_ / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_GE(fd, kPrivateFdFloor);
    made_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : made_) {
      ForgetPrivateFd(fd);
      close(fd);
    }
  }
  TempDir tmp_;
  std::vector<int> made_;
};

TEST_F(PrivateRangeTest, RecordsWhatItMovesAndForgetsWhatIsClosed) {
  int fd = OwnFile("own");
  EXPECT_TRUE(IsRecordedPrivateFd(fd));
  EXPECT_EQ(NextRecordedPrivateFd(0, ~0U), fd);
  EXPECT_EQ(NextRecordedPrivateFd(static_cast<unsigned>(fd) + 1, ~0U), -1);
  EXPECT_EQ(NextRecordedPrivateFd(0, static_cast<unsigned>(fd) - 1), -1);

  EXPECT_EQ(ClosePrivateFd(fd), 0);
  made_.clear();
  EXPECT_FALSE(IsRecordedPrivateFd(fd));
  EXPECT_EQ(NextRecordedPrivateFd(0, ~0U), -1);
}

// The library closed its number without a word, and the program opened
// another file there: the number is the program's and the entry goes. One
// closed and not reopened goes too.
TEST_F(PrivateRangeTest, AStaleEntryNeverKeepsTheProgramsNumber) {
  int reused = OwnFile("own");
  int gone = OwnFile("other");
  ASSERT_EQ(close(reused), 0);
  ASSERT_EQ(close(gone), 0);
  int program = open((tmp_ / "program").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(program, 0);
  ASSERT_EQ(dup2(program, reused), reused);
  close(program);

  EXPECT_EQ(NextRecordedPrivateFd(0, ~0U), -1);
  EXPECT_FALSE(IsRecordedPrivateFd(reused));
  EXPECT_FALSE(IsRecordedPrivateFd(gone));
  // Dropped for good: the library's own file opened there again is a new entry.
  made_ = {reused};
}

TEST_F(PrivateRangeTest, StretchesGoAroundTheRecordedNumbers) {
  // Three numbers of the library's, the middle two next to each other
  // and one across a word of the record from them.
  int a = OwnFile("a");
  int b = OwnFile("b");
  int c = OwnFile("c");
  ASSERT_EQ(b, a + 1);
  int far = fcntl(c, F_DUPFD_CLOEXEC, a + 200);
  ASSERT_GE(far, a + 200);
  close(c);
  RecordPrivateFd(far);
  made_ = {a, b, far};
  const unsigned ua = static_cast<unsigned>(a), ufar = static_cast<unsigned>(far);
  using Stretches = std::vector<std::pair<unsigned, unsigned>>;
  struct {
    const char* what;
    unsigned first, last;
    Stretches expected;
  } cases[] = {
      {"all the numbers", 3, ~0U, {{3, ua - 1}, {ua + 2, ufar - 1}, {ufar + 1, ~0U}}},
      {"from a recorded number", ua, ~0U, {{ua + 2, ufar - 1}, {ufar + 1, ~0U}}},
      {"up to a recorded number", 3, ufar, {{3, ua - 1}, {ua + 2, ufar - 1}}},
      {"only recorded numbers", ua, ua + 1, {}},
      {"below the private range", 3, 50, {{3, 50}}},
      {"past the record's span", kPrivateFdFloor + kPrivateRecordSpan, ~0U,
       {{kPrivateFdFloor + kPrivateRecordSpan, ~0U}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stretches seen;
    EXPECT_EQ(ForEachStretchOutsideRecord(c.first, c.last,
                                          [&](unsigned low, unsigned high) {
                                            seen.emplace_back(low, high);
                                            return 0;
                                          }),
              0);
    EXPECT_EQ(seen, c.expected);
  }
  // The first stretch that fails ends the walk with its answer.
  int calls = 0;
  EXPECT_EQ(ForEachStretchOutsideRecord(3, ~0U, [&](unsigned, unsigned) { return ++calls, -1; }), -1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
