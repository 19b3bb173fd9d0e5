/*
 * Runs tables of small inputs through three helpers: a detector that calls a history of paths
 * sequential when their numbers go up by one, a splitter of paths into folder and base name, and
 * the pruning of old cache registrations. The detector gets its paths through Record and judges
 * them in IsSequential, using the same prefix and number split that is tested on its own below.
 * Every table case builds its own state, so cases can be added or reordered freely. The pruning
 * test passes in its own clock values and does not wait.
 */
#include "interpose/context/readahead/FileOrderDetection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace {

// Three paths are enough for a verdict and two are not, even when they count up. Prefix and step
// must both fit: a1, a2, a4 fails on the step of two, and a1, b2, c3 on the prefix.
TEST(NumberedSequenceDetectorTest, HistoriesThatCountUpByOne) {
  struct Case {
    std::vector<std::string> paths;
    bool sequential;
  } cases[] = {
      {{"a1.dat", "a2.dat", "a3.dat"}, true},
      {{"a1.dat", "a2.dat", "a4.dat"}, false},
      {{"a3.dat", "a2.dat", "a1.dat"}, false},
      {{"a1.dat", "b2.dat", "c3.dat"}, false},
      {{"a1.dat", "a2.txt", "a3.dat"}, true},  // extensions are not compared
      {{"a1.dat", "a2.dat"}, false},
      {{"x0009.png", "x0010.png", "x0011.png"}, true},
      {{"a99999999999.dat", "a2.dat", "a3.dat"}, false},  // beyond an int
      {{"s3://b/f/frame0001.exr", "s3://b/f/frame0002.exr", "s3://b/f/frame0003.exr"}, true},
  };
  for (const Case& c : cases) {
    // Record adds to a history, so a shared detector would carry paths over into the next case.
    NumberedSequenceDetector d(5);
    for (const std::string& p : c.paths) d.Record(p);
    EXPECT_EQ(d.IsSequential(), c.sequential) << c.paths.front() << " " << c.paths.back();
  }
}

// The digits must stand directly before the last dot. In "file1.tar.gz" that place holds "tar",
// and "frame12" has no dot, so neither splits.
TEST(NumberedSequenceDetectorTest, SplitsTheLastDigitsBeforeTheExtension) {
  NumberedSequenceDetector d(5);
  std::string prefix;
  int number = 0;
  ASSERT_TRUE(d.Split("img_0042.png", &prefix, &number));
  EXPECT_EQ(prefix, "img_");
  EXPECT_EQ(number, 42);
  ASSERT_TRUE(d.Split("v2_0042.png", &prefix, &number));
  EXPECT_EQ(prefix, "v2_");
  ASSERT_TRUE(d.Split("frame.12.png", &prefix, &number));
  EXPECT_EQ(prefix, "frame.");
  EXPECT_EQ(number, 12);
  EXPECT_FALSE(d.Split("file1.tar.gz", &prefix, &number));
  EXPECT_FALSE(d.Split("frame12", &prefix, &number));
  EXPECT_EQ(d.Prefix("frame12"), "");

  for (int i = 1; i <= 6; ++i) d.Record("a" + std::to_string(i) + ".dat");
  EXPECT_EQ(d.HistorySize(), 5u);  // the oldest of six is gone
}

TEST(SplitPathDirBaseTest, Examples) {
  struct Case {
    const char* path;
    int makeAbsolute;
    const char* dir;
    const char* base;
    bool result;
  } cases[] = {
      {"s3://b/k", 0, "s3://b", "k", true}, {"/a", 0, "/", "a", true},        {"dir/", 0, "dir", "", false},
      {"name", 0, "name", "name", true},    {"s3://b", 1, "s3:/", "b", true},
  };
  for (const Case& c : cases) {
    // The path is passed as a variable because the call can rewrite it, as the working directory
    // check below shows.
    std::string path = c.path, dir, base;
    EXPECT_EQ(SplitPathDirBase(path, dir, base, c.makeAbsolute), c.result) << c.path;
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string path = "name", dir, base;
  EXPECT_TRUE(SplitPathDirBase(path, dir, base, 1));
  EXPECT_EQ(path, std::string(cwd) + "/name");
  EXPECT_EQ(dir, cwd);
  EXPECT_EQ(base, "name");
}

// Times are in microseconds, so an 11 minute old cache was registered at now - 660000000. Pruning
// takes from the front of the queue and stops at the first young entry, which is why the 11 minute
// old cache behind one dated three minutes ahead survives.
TEST(ReadAheadHistoryPruneTest, DropsOnlyOldCachesOfABusyRegistry) {
  constexpr int64_t kMinute = 60 * 1000000LL;
  const int64_t now = 100 * kMinute;
  struct Case {
    std::vector<int64_t> agesMinutes;
    int64_t registryAgeUs;
    std::vector<int32_t> kept;
  } cases[] = {
      {{20}, 30 * kMinute, {0}},             // a lone cache stays
      {{11, 5}, 30 * kMinute, {1}},          // the old one of two goes
      {{11, 5}, 20 * 1000000LL, {0, 1}},     // a registry younger than 30 s prunes nothing
      {{-3, 11}, 30 * kMinute, {0, 1}},      // a clock stepped back: young, and the queue stops there
  };
  for (const Case& c : cases) {
    std::vector<ReadAheadRegistration> registrations;
    std::map<int32_t, int> caches;
    for (size_t i = 0; i < c.agesMinutes.size(); ++i) {
      registrations.push_back({now - c.agesMinutes[i] * kMinute, static_cast<int32_t>(i)});
      caches[static_cast<int32_t>(i)] = 1;
    }
    ReadAheadHistoryPrune(registrations, caches, now - c.registryAgeUs, now);
    std::vector<int32_t> kept;
    for (const auto& [id, unused] : caches) kept.push_back(id);
    EXPECT_EQ(kept, c.kept);
    // An entry has to leave the queue and the map together.
    EXPECT_EQ(registrations.size(), kept.size());
  }
}

}  // namespace
