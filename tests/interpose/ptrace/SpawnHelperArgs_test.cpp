// The spawn helper's command line: the vector the preload builds for it
// and the helper's reading of it, malformed lines refused.
#include "interpose/ptrace/SpawnHelperArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Texts(const std::vector<char*>& argv) {
  std::vector<std::string> out;
  for (char* a : argv) out.push_back(a ? a : "<null>");
  return out;
}

TEST(SpawnHelperArgs, BuiltForTheHelperAndReadBack) {
  char prog[] = "prog", a[] = "a";
  char* argv[] = {prog, a, nullptr};
  std::deque<std::string> texts;
  std::vector<char*> built = SpawnHelperArguments(texts, argv, 7, 6, "/bin/busybox");
  EXPECT_EQ(Texts(built), (std::vector<std::string>{"prog", "7", "4113", "20", "/bin/busybox",
                                                    "prog", "a", "<null>"}));

  SpawnHelperRequest request;
  ASSERT_TRUE(ParseSpawnHelperArguments(static_cast<int>(built.size()) - 1, built.data(), &request));
  EXPECT_EQ(request.writeFd, 7);
  EXPECT_EQ(request.kind, 4113u);
  EXPECT_EQ(request.andListen, 20u);
  EXPECT_STREQ(request.program, "/bin/busybox");
  EXPECT_STREQ(request.argv[0], "prog");
  EXPECT_STREQ(request.argv[1], "a");
  EXPECT_EQ(request.argv[2], nullptr);

  // An empty argv: the program's name stands first, and the program gets
  // the empty vector it was given.
  char* none[] = {nullptr};
  built = SpawnHelperArguments(texts, none, 3, 0x16, "/x");
  EXPECT_EQ(Texts(built), (std::vector<std::string>{"/x", "3", "4113", "20", "/x", "<null>"}));
  ASSERT_TRUE(ParseSpawnHelperArguments(static_cast<int>(built.size()) - 1, built.data(), &request));
  EXPECT_EQ(request.argv[0], nullptr);
}

TEST(SpawnHelperArgs, MalformedLinesAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"p", "7", "4113", "20"},                     // no program
      {"p", "x7", "4113", "20", "/bin/true"},       // fd not a number
      {"p", "-1", "4113", "20", "/bin/true"},       // negative fd
      {"p", "7", "4113z", "20", "/bin/true"},       // trailing text
      {"p", "7", "4113", "", "/bin/true"},          // empty flags
      {"p", "99999999999", "4113", "20", "/bin/true"},  // fd out of range
      {"p", "7", "4113", "20", ""},                 // empty program
  };
  for (const auto& line : cases) {
    std::vector<char*> argv;
    for (const std::string& s : line) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    SpawnHelperRequest request;
    EXPECT_FALSE(ParseSpawnHelperArguments(static_cast<int>(line.size()), argv.data(), &request))
        << line[1] << " " << line[2] << " " << line[3];
  }
}

}  // namespace
