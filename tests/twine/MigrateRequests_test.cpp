// A peer's request to bring a migrated file back names the file itself:
// only a migrated file below the folder's roots, and only for a requester
// who owns it or may write it, is served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/twine/TwineFolder.h"

namespace tavo::test {
namespace {

TEST(MigrateRequests, OnlyAMigratedFileBelowTheRootsThatTheRequesterMayWriteIsServed) {
  TwineFolder folder;
  auto manager = folder.Manager(false, false);
  ASSERT_FALSE(folder.Migrated("m", "data", 0644).empty());
  ASSERT_FALSE(folder.Migrated("shared", "data", 0644).empty());
  ASSERT_EQ(chmod(folder.Shadow("shared").c_str(), 0646), 0);
  WriteFileText(folder.Path("local"), "data");
  const uid_t owner = geteuid();
  const uid_t stranger = owner + 12345;
  const gid_t strangers = getegid() + 12345;
  struct {
    std::string path;
    uid_t uid;
    int error;  // 0: served
  } cases[] = {
      {folder.Path("m"), owner, 0},
      {folder.Path("shared"), stranger, 0},
      {folder.Path("m"), stranger, EACCES},
      {folder.Path("local"), owner, ENOENT},
      {folder.Path("sub/../m"), owner, EINVAL},
      {"/etc/passwd", owner, EINVAL},
      {folder.root(), owner, EINVAL},
      {"m", owner, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " uid " + std::to_string(c.uid));
    errno = 0;
    bool served = manager->ServeMigrateRequest(c.path, c.uid, c.uid == owner ? getegid() : strangers);
    EXPECT_EQ(served, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(manager->GetOrAddSynchronizer(folder.Path("m"), false)->migrateBackState.load(),
            twine::TTFSSynchronizer::kRequested);
  manager->Stop();
}

}  // namespace
}  // namespace tavo::test
