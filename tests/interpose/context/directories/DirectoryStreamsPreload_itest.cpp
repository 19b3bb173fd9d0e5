// Directory streams under preload: a program lists a test-cloud folder and
// the virtual root with opendir, readdir and scandir, and real programs
// list local folders as before. The test program runs itself under preload
// as the listing program.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

constexpr const char* kListVariable = "TAVO_TEST_LIST_DIR";
constexpr const char* kCloseRangeVariable = "TAVO_TEST_CLOSE_RANGE_DIR";
constexpr const char* kRewindVariable = "TAVO_TEST_REWIND_DIR";

// The rewinding program: one stream stays open while a file is created and
// removed in its folder; after each change rewinddir must show it.
struct RewindWhenAsked {
  static std::string Names(DIR* dir) {
    std::set<std::string> sorted;
    while (struct dirent* d = readdir(dir)) {
      if (d->d_name[0] != '.') sorted.insert(d->d_name);
    }
    std::string names;
    for (const auto& name : sorted) names += name + " ";
    return names;
  }
  RewindWhenAsked() {
    const char* path = getenv(kRewindVariable);
    if (!path) return;
    DIR* dir = opendir(path);
    if (!dir) exit(1);
    std::string before = Names(dir);
    std::string file = std::string(path) + "/new";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) exit(2);
    close(fd);
    rewinddir(dir);
    std::string created = Names(dir);
    if (unlink(file.c_str()) != 0) exit(3);
    rewinddir(dir);
    std::string removed = Names(dir);
    closedir(dir);
    printf("[%s] [%s] [%s]\n", before.c_str(), created.c_str(), removed.c_str());
    exit(0);
  }
} rewindWhenAsked;

// The closing program: a cloud stream's descriptor closed with close_range,
// its number reused by a local open, then the stream closed.
struct CloseRangeWhenAsked {
  CloseRangeWhenAsked() {
    const char* path = getenv(kCloseRangeVariable);
    if (!path) return;
    DIR* dir = opendir(path);
    int fd = dir ? dirfd(dir) : -1;
    if (fd < 0 || close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0) != 0) {
      printf("setup failed\n");
      exit(1);
    }
    int reused = open("/dev/zero", O_RDONLY);
    closedir(dir);
    char byte = 1;
    printf("%s %s\n", reused == fd ? "reused" : "other", read(reused, &byte, 1) == 1 ? "kept" : "lost");
    exit(0);
  }
} closeRangeWhenAsked;

// The listing program: the names of one readdir pass, a marker, the
// scandir result (sorted), and whether telldir and seekdir agree.
struct ListWhenAsked {
  ListWhenAsked() {
    const char* path = getenv(kListVariable);
    if (!path) return;
    DIR* dir = opendir(path);
    if (!dir) {
      printf("opendir failed: %d\n", errno);
      exit(1);
    }
    long mark = 0;
    std::string afterMark;
    int n = 0;
    while (struct dirent* d = readdir(dir)) {
      printf("%s\n", d->d_name);
      if (++n == 2) mark = telldir(dir);
      if (n == 3) afterMark = d->d_name;
    }
    seekdir(dir, mark);
    struct dirent* again = readdir(dir);
    printf("seek %s\n", again && afterMark == again->d_name ? "ok" : "bad");
    closedir(dir);
    struct dirent** list = nullptr;
    int count = scandir(path, &list, nullptr, alphasort);
    printf("scandir %d:", count);
    for (int i = 0; i < count; ++i) {
      printf(" %s", list[i]->d_name);
      free(list[i]);
    }
    free(list);
    printf("\n");
    exit(0);
  }
} listWhenAsked;

std::string List(const std::string& path, const char* variable = kListVariable) {
  return RunUnderPreload(std::string(variable) + "='" + path + "'", SelfProgram());
}

TEST(DirectoryStreamsPreload, CloudFolderAndVirtualRoot) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  for (const char* name : {"b", "a"}) std::ofstream(tmp / name) << "x";
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);

  std::string out = List("testLocal://?" + tmp.path());
  EXPECT_EQ(out.substr(0, 5), ".\n..\n") << out;
  EXPECT_NE(out.find("seek ok"), std::string::npos) << out;
  EXPECT_NE(out.find("scandir 5: . .. a b sub"), std::string::npos) << out;

  out = List("/tavo");
  EXPECT_NE(out.find("testLocal\n"), std::string::npos) << out;
  EXPECT_NE(out.find(".\n..\nseek"), std::string::npos) << out;  // schemes, then the dots
}

TEST(DirectoryStreamsPreload, RewindShowsNamesCreatedAndRemovedMeanwhile) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  std::ofstream(tmp / "old") << "x";
  for (const std::string& folder : {"testLocal://?" + tmp.path(), tmp.path()})
    EXPECT_EQ(List(folder, kRewindVariable), "[old ] [new old ] [old ]\n") << folder;
}

// close_range closes behind the descriptor table's back: the reused number
// must be the local file's, and closedir must leave it open.
TEST(DirectoryStreamsPreload, CloseRangeForgetsTheClosedDescriptors) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  EXPECT_EQ(List("testLocal://?" + tmp.path(), kCloseRangeVariable), "reused kept\n");
}

TEST(DirectoryStreamsPreload, LocalFoldersListAsWithoutPreload) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  for (int i = 0; i < 40; ++i) std::ofstream(tmp / ("f" + std::to_string(i))) << "x";
  std::string plain = RunCommand("ls -a " + tmp.path());
  std::string under = RunCommand("LD_PRELOAD=" + PreloadPath() + " ls -a " + tmp.path());
  EXPECT_EQ(under, plain);
  std::string findPlain = RunCommand("find " + tmp.path() + " | sort");
  std::string findUnder = RunCommand("LD_PRELOAD=" + PreloadPath() + " find " + tmp.path() + " | sort");
  EXPECT_EQ(findUnder, findPlain);
}

}  // namespace
