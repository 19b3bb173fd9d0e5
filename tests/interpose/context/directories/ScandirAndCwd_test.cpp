#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "interpose/context/directories/CwdAnswers.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/ScandirCollect.h"
#include "tests/support/ContextTestHost.h"
#include "tests/support/TestEnv.h"

namespace {

class ScandirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b", "a", "c"}) std::ofstream(tmp_ / name) << "x";
    uri_ = "testLocal://?" + tmp_.path();
  }
  DIR* OpenCloud() { return streams_.Open(-1, uri_.c_str(), true, 0); }

  tavo::test::TempDir tmp_;
  std::string uri_;
  ContextTestHost host_;
  DirectoryStreams streams_{host_};
};

TEST_F(ScandirTest, SortedRecordsTheProgramFrees) {
  DIR* dir = OpenCloud();
  struct dirent** list = nullptr;
  errno = 77;
  int n = CollectScandir(streams_, dir, &list, nullptr, alphasort);
  EXPECT_EQ(streams_.Closedir(dir), 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(errno, 77);  // success leaves errno as it was
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(list[i]->d_name);
    free(list[i]);  // the program's allocator
  }
  free(list);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
}

TEST_F(ScandirTest, FilterAndLargeRecords) {
  DIR* dir = OpenCloud();
  struct dirent64** list64 = nullptr;
  auto onlyA = [](const struct dirent64* d) { return std::strcmp(d->d_name, "a") == 0 ? 1 : 0; };
  EXPECT_EQ(CollectScandir64(streams_, dir, &list64, onlyA, nullptr), 1);
  EXPECT_STREQ(list64[0]->d_name, "a");
  free(list64[0]);
  free(list64);
  EXPECT_EQ(streams_.Closedir(dir), 0);

  dir = OpenCloud();
  struct dirent** list = reinterpret_cast<struct dirent**>(&host_);  // must be overwritten
  auto none = [](const struct dirent*) { return 0; };
  EXPECT_EQ(CollectScandir(streams_, dir, &list, none, nullptr), 0);
  free(list);  // null or a block: either may be freed
  EXPECT_EQ(streams_.Closedir(dir), 0);

  errno = ENOENT;  // a failed open's errno stands
  EXPECT_EQ(CollectScandir(streams_, nullptr, &list, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CwdAnswers, BufferRules) {
  const std::string shown = "/tavo/s3/b/d";  // 12 bytes
  char buf[64];
  struct {
    const char* what;
    char* buf;
    size_t size;
    bool ok;
    int error;
  } cases[] = {
      {"fits", buf, 13, true, 0},
      {"one short", buf, 12, false, ERANGE},
      {"null, size 0", nullptr, 0, true, 0},
      {"null, enough", nullptr, 20, true, 0},
      {"null, too small", nullptr, 12, false, ERANGE},
  };
  for (const auto& c : cases) {
    errno = 0;
    char* answer = AnswerGetcwd(shown, c.buf, c.size);
    EXPECT_EQ(answer != nullptr, c.ok) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    if (answer) {
      EXPECT_EQ(std::string(answer), shown) << c.what;
    }
    if (answer && !c.buf) free(answer);
  }
  errno = 5;
  EXPECT_EQ(AnswerGetcwd("", buf, sizeof buf), nullptr);
  EXPECT_EQ(errno, 5);  // the kept errno of the real attempt

  EXPECT_EQ(AnswerGetwd(shown, buf), buf);
  std::vector<char> big(8192);
  errno = 0;
  EXPECT_EQ(AnswerGetwd(std::string(4096, 'x'), big.data()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  char* copy = AnswerCurrentDirName(shown);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), shown);
  free(copy);

  EXPECT_EQ(AnswerGetcwdChk(shown, buf, 13, sizeof buf), buf);
  errno = 0;
  EXPECT_EQ(AnswerGetcwdChk(shown, buf, 12, sizeof buf), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_DEATH((void)AnswerGetcwdChk(shown, buf, 64, 8), "");
}

}  // namespace
