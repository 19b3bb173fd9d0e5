// The listing of a cloud folder. Pins one fault: an object that another
// client stored under a name longer than a directory entry holds (255
// bytes) vanished from listings without a word; it is still left out, and
// the log says so the first time a listing meets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "interpose/context/directories/DirectoryStreams.h"
#include "tests/support/BackendFixture.h"
#include "tests/support/LogCapture.h"

namespace {

class DirectoryListingTest : public BackendTest {
 protected:
  // The names one listing of mem://b/d gives, "." and ".." left out.
  std::set<std::string> Names() {
    std::set<std::string> names;
    DIR* dir = Context().wrap_opendir(-1, "mem://b/d", true, 0);
    if (!dir) return {"opendir failed"};
    while (struct dirent* entry = Context().Directories().Readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    (void)Context().Directories().Closedir(dir);
    return names;
  }
};

TEST_F(DirectoryListingTest, NameLongerThanAnEntryHoldsIsLeftOutAndLoggedOnce) {
  const std::string longest(255, 'k'), over(256, 'o');
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/" + longest, S_IFREG, 0644);
  Mem().Add("b/d/" + over, S_IFREG, 0644);
  tavo::test::LogCapture log;
  EXPECT_EQ(Names(), std::set<std::string>{longest});
  EXPECT_EQ(Names(), std::set<std::string>{longest});
  EXPECT_EQ(log.Count("leaves out an entry whose name is 256 bytes long"), 1) << log.Text();
}

}  // namespace
