// Cloud files and folders whose last descriptor a program closes behind
// close (close_range, closefrom, the closedir of an fdopendir stream) and,
// to compare, with close, under preload on S3 (moto and the RADOS
// gateway), checked from outside: what was written is stored, and the old
// file or folder that another was renamed over while open leaves no
// hidden object. The test program runs itself under preload as the
// closing program.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr const char* kCloseVariable = "TAVO_TEST_CLOSE_BEHIND";

// The closing program. The variable holds "HOW FOLDER": HOW is close,
// close_range, closefrom or closedir. It writes FOLDER/written, and opens
// FOLDER/target for writing, writes it and renames FOLDER/source over it;
// it opens the empty folder FOLDER/shelf and renames the empty folder
// FOLDER/box over it. Then the three descriptors are closed by HOW;
// closedir closes the folder's through a stream of fdopendir, the files'
// with close. Exit 0 when every call went through.
struct CloseWhenAsked {
  static void Check(bool ok, const char* what) {
    if (ok) return;
    printf("%s failed: %s\n", what, strerror(errno));
    exit(1);
  }
  CloseWhenAsked() {
    const char* text = getenv(kCloseVariable);
    if (!text) return;
    std::string how(text);
    std::string folder = how.substr(how.find(' ') + 1);
    how.resize(how.find(' '));
    int written = open((folder + "/written").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(written >= 0 && write(written, "data", 4) == 4, "writing");
    int target = open((folder + "/target").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Check(target >= 0 && write(target, "old", 3) == 3, "writing the target");
    Check(rename((folder + "/source").c_str(), (folder + "/target").c_str()) == 0, "rename");
    Check(mkdir((folder + "/shelf").c_str(), 0755) == 0 && mkdir((folder + "/box").c_str(), 0755) == 0,
          "mkdir");
    int shelf = open((folder + "/shelf").c_str(), O_RDONLY | O_DIRECTORY);
    Check(shelf >= 0, "opening the folder");
    Check(rename((folder + "/box").c_str(), (folder + "/shelf").c_str()) == 0, "rename of the folder");
    int low = std::min({written, target, shelf});
    int high = std::max({written, target, shelf});
    if (how == "close") {
      Check(close(written) == 0 && close(target) == 0 && close(shelf) == 0, "close");
    } else if (how == "close_range") {
      Check(close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0,
            "close_range");
    } else if (how == "closefrom") {
      closefrom(low);
    } else {
      Check(close(written) == 0 && close(target) == 0, "close");
      DIR* stream = fdopendir(shelf);
      Check(stream != nullptr && closedir(stream) == 0, "fdopendir and closedir");
    }
    exit(0);
  }
} closeWhenAsked;

class CloseBehindPreload : public S3PreloadTest {
 protected:
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
};

TEST_P(CloseBehindPreload, LastDescriptorClosedBehindCloseStoresAndCleansUp) {
  for (const char* how : {"close", "close_range", "closefrom", "closedir"}) {
    SCOPED_TRACE(how);
    const std::string folder = std::string("by-") + how;
    Put(folder + "/source", "new");
    EXPECT_EQ(Run(std::string(kCloseVariable) + "='" + how + " " + Uri(folder) + "' " + SelfProgram()),
              "");
    std::set<std::string> left;
    for (const std::string& key : Keys(bucket_))
      if (key.rfind(folder + "/", 0) == 0) left.insert(key.substr(folder.size() + 1));
    EXPECT_EQ(left, (std::set<std::string>{"shelf/", "target", "written"})) << "no hidden object left";
    EXPECT_EQ(Run("cat " + Uri(folder + "/written") + " " + Uri(folder + "/target")), "datanew");
  }
}

TAVO_S3_SERVERS(CloseBehindPreload);

}  // namespace
}  // namespace tavo::test
