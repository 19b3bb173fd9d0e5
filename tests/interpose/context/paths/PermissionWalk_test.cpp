// The permission walk, run as uid 65534 in a forked child against objects
// whose owners and modes the in-memory store makes up.
#include "interpose/context/paths/PermissionWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <functional>

#include "interpose/context/directories/DirectoryStreams.h"
#include "tests/support/BackendFixture.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGroup = 4321;  // given to the child as a supplementary group

class PermissionWalkTest : public BackendTest {
 protected:
  int Check(const char* path, int mode, OwnershipRequest* request = nullptr) {
    ClientFS* fs = nullptr;
    std::string resolved = Context().SelectClientFSForOp(path, kSelNoFollow, 3, true, &fs);
    return Context().CheckPathPermissions(resolved, mode, fs, true, false, request);
  }
};

TEST_F(PermissionWalkTest, SearchReadWriteAndCreate) {
  Mem().Add("b/closed", S_IFDIR, 0700);  // root's, no search for others
  Mem().Add("b/closed/f", S_IFREG, 0644);
  Mem().Add("b/ro", S_IFDIR, 0755);       // no write for others
  Mem().Add("b/ro/f", S_IFREG, 0600);     // root's, unreadable for others
  Mem().Add("b/mine", S_IFDIR, 0755, kNobody, kNobody);
  Mem().Add("b/mine/f", S_IFREG, 0400, kNobody, kNobody);
  Mem().Add("b/file", S_IFREG, 0644);
  AsNobody([&] {
    struct {
      const char* path;
      int mode;
      int rc, err;
    } cases[] = {
        {"mem://b/closed/f", kPermRead, -1, EACCES},
        {"mem://b/closed/f", kPermResolveOnly, -1, EACCES},  // stat inside: no search
        {"mem://b/closed", kPermResolveOnly, 0, 0},          // the directory itself: fine
        {"mem://b/ro/f", kPermRead, -1, EACCES},
        {"mem://b/ro/new", kPermCreate, -1, EACCES},         // mkdir without write
        {"mem://b/ro/f", kPermRemove, -1, EACCES},
        {"mem://b/mine/f", kPermRead, 0, 0},
        {"mem://b/mine/f", kPermWrite, -1, EACCES},          // the owner's bits decide
        {"mem://b/mine/new", kPermCreate, 0, 0},
        {"mem://b/file/x", kPermRead, -1, ENOTDIR},
        {"mem://b/missing/x", kPermRead, 0, 0},              // the operation reports it
    };
    for (const auto& c : cases) {
      errno = 0;
      EXPECT_EQ(Check(c.path, c.mode), c.rc) << c.path << " " << std::hex << c.mode;
      if (c.rc) {
        EXPECT_EQ(errno, c.err) << c.path;
      }
    }
  });
}

TEST_F(PermissionWalkTest, StickyDirectoriesAndOwnerOnlyOperations) {
  Mem().Add("b/tmp", S_IFDIR, 01777);
  Mem().Add("b/tmp/others", S_IFREG, 0666, 1000, 1000);
  Mem().Add("b/tmp/mine", S_IFREG, 0644, kNobody, kNobody);
  Mem().Add("b/own", S_IFDIR, 01777, kNobody, kNobody);  // sticky, owned by the caller
  Mem().Add("b/own/others", S_IFREG, 0644, 1000, 1000);
  Mem().Add("b/own/sub", S_IFDIR, 0777, 1000, 1000);
  AsNobody([&] {
    errno = 0;
    EXPECT_EQ(Check("mem://b/tmp/others", kPermRemove), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(Check("mem://b/tmp/mine", kPermRemove), 0);
    EXPECT_EQ(Check("mem://b/own/others", kPermRemove), 0);  // the directory's owner may
    EXPECT_EQ(Check("mem://b/own/sub", kPermRemove), -2);    // a directory: only in place
    // Extended attributes of someone else's file, writable or not.
    errno = 0;
    EXPECT_EQ(Check("mem://b/tmp/others", kPermOwnerOnly), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(Check("mem://b/tmp/mine", kPermOwnerOnly), 0);
    // Through the back end too.
    errno = 0;
    EXPECT_EQ(Context().SetXattr("mem://b/tmp/others", "user.x", "1", 1, 0, 1), -1);
    EXPECT_EQ(errno, EPERM);
  });
}

TEST_F(PermissionWalkTest, OwnershipChanges) {
  Mem().Add("b/d", S_IFDIR, 0777);
  Mem().Add("b/d/f", S_IFREG, 06755, kNobody, kNobody);
  Mem().Add("b/d/theirs", S_IFREG, 0666, 1000, 1000);
  AsNobody(
      [&] {
        OwnershipRequest toGroup{-1, -1, int(kOtherGroup)};
        EXPECT_EQ(Check("mem://b/d/f", kPermOwnership, &toGroup), 0);
        EXPECT_EQ(toGroup.mode, 0755);  // set-ID bits cleared for a new group
        EXPECT_EQ(Context().Chown(kAtFdCwd, "mem://b/d/f", -1, kOtherGroup, 1), 0);
        EXPECT_EQ(Mem().nodes["b/d/f"].gid, kOtherGroup);
        EXPECT_EQ(Mem().nodes["b/d/f"].mode, 0755u);

        OwnershipRequest giveAway{-1, 1000, -1};
        errno = 0;
        EXPECT_EQ(Check("mem://b/d/f", kPermOwnership, &giveAway), -1);
        EXPECT_EQ(errno, EPERM);
        OwnershipRequest foreignGroup{-1, -1, 999};
        EXPECT_EQ(Check("mem://b/d/f", kPermOwnership, &foreignGroup), -1);
        OwnershipRequest chmod{0644, -1, -1};
        EXPECT_EQ(Check("mem://b/d/theirs", kPermOwnership, &chmod), -1);  // not the owner
        EXPECT_EQ(Check("mem://b/d/f", kPermOwnership, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        // Times to now on a writable file of someone else: write access is enough.
        OwnershipRequest unchanged;
        EXPECT_EQ(Check("mem://b/d/theirs", kPermOwnership | kPermWrite, &unchanged), 0);
      },
      kOtherGroup);
}

// fchmod, fchown and futimens on a descriptor open for writing: the kernel
// asks only the file's own owner and bits, not the folders above, which
// the open already searched. A folder closed since changes nothing, and
// none of its records is read again; the file's own answers stay exact.
TEST_F(PermissionWalkTest, ADescriptorsChangesAskOnlyTheFileItself) {
  settings_.attrCacheMs = 0;  // every decision afresh: a walk would stat the folder
  Mem().Add("b/d", S_IFDIR, 0777);
  Mem().Add("b/d/mine", S_IFREG, 0644, kNobody, kNobody);
  Mem().Add("b/d/theirs", S_IFREG, 0666, 1000, 1000);
  AsNobody([&] {
    auto mine = Context().wrap_open("mem://b/d/mine", O_WRONLY, 0, false);
    auto theirs = Context().wrap_open("mem://b/d/theirs", O_WRONLY, 0, false);
    ASSERT_TRUE(mine && theirs);
    Mem().nodes["b/d"].mode = 0700;  // root's: no search for this user any more
    const int folderStats = Mem().statCalls["b/d"];
    const struct timespec date[2] = {{1000, 0}, {2000, 0}};
    struct {
      const char* what;
      std::function<int()> call;
      int err;  // 0: allowed
    } cases[] = {
        {"fchmod of mine", [&] { return Context().Chmod(mine->fd(), nullptr, 0600, 2); }, 0},
        {"fchown of mine", [&] { return Context().Chown(mine->fd(), nullptr, uid_t(-1), kNobody, 2); }, 0},
        {"futimens of mine", [&] { return Context().Utimens(mine->fd(), nullptr, date, 2); }, 0},
        {"fchmod of theirs", [&] { return Context().Chmod(theirs->fd(), nullptr, 0600, 2); }, EPERM},
        {"futimens of theirs", [&] { return Context().Utimens(theirs->fd(), nullptr, date, 2); }, EPERM},
        // Both times to now: write access is enough.
        {"futimens now of theirs", [&] { return Context().Utimens(theirs->fd(), nullptr, nullptr, 2); }, 0},
    };
    for (const auto& c : cases) {
      errno = 0;
      EXPECT_EQ(c.call(), c.err ? -1 : 0) << c.what;
      EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(Mem().statCalls["b/d"], folderStats);
    EXPECT_EQ(Mem().nodes["b/d/mine"].mode, 0600u);
    // A path still walks the folders.
    errno = 0;
    EXPECT_EQ(Context().Chmod(kAtFdCwd, "mem://b/d/mine", 0644, 1), -1);
    EXPECT_EQ(errno, EACCES);
  });
}

// A component whose stat fails for another reason than its absence must
// not let the caller through: the walk fails closed with the stat's error.
TEST_F(PermissionWalkTest, UnreadableComponentsRefuse) {
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/f", S_IFREG, 0600);
  for (int err : {EIO, EAGAIN, ETIMEDOUT}) {
    Mem().statErrors["b/d"] = err;
    settings_.attrCacheMs = 0;
    errno = 0;
    EXPECT_EQ(Check("mem://b/d/f", kPermRead), -1) << err;
    EXPECT_EQ(errno, err);
  }
}

// TAVO_MOUNT does not switch the checks off.
TEST_F(PermissionWalkTest, ChecksRunUnderAMount) {
  settings_.mountMode = 1;
  Mem().Add("b/closed", S_IFDIR, 0700);
  Mem().Add("b/closed/f", S_IFREG, 0644);
  AsNobody([&] {
    errno = 0;
    EXPECT_EQ(Check("mem://b/closed/f", kPermRead), -1);
    EXPECT_EQ(errno, EACCES);
  });
}

TEST_F(PermissionWalkTest, DecisionsAreCachedPerRequest) {
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/f", S_IFREG, 0644);
  EXPECT_EQ(Check("mem://b/d/f", kPermRead), 0);
  int stats = Mem().statCalls["b/d"];
  EXPECT_EQ(Check("mem://b/d/f", kPermRead), 0);
  EXPECT_EQ(Check("mem://b/d/f", kPermWrite), 0);  // another request reuses the stat
  EXPECT_EQ(Mem().statCalls["b/d"], stats);
}

// opendir of a cloud folder walks the path as ls would need: read access
// on the folder, search on the ones above; and a folder that is missing or
// a file answers as on a local file system.
TEST_F(PermissionWalkTest, OpendirChecksReadAccessAndReportsWhatIsThere) {
  Mem().Add("b/closed", S_IFDIR, 0700);  // root's
  Mem().Add("b/closed/inner", S_IFDIR, 0755);
  Mem().Add("b/open", S_IFDIR, 0755);
  Mem().Add("b/open/f", S_IFREG, 0644);
  AsNobody([&] {
    struct {
      const char* path;
      int err;  // 0: the stream opens
    } cases[] = {
        {"mem://b/closed", EACCES},
        {"mem://b/closed/inner", EACCES},  // no search on the way
        {"mem://b/open", 0},
        {"mem://b/missing", ENOENT},
        {"mem://b/open/f", ENOTDIR},
    };
    for (const auto& c : cases) {
      errno = 0;
      DIR* dir = Context().wrap_opendir(-1, c.path, true, 0);
      if (c.err == 0) {
        EXPECT_NE(dir, nullptr) << c.path << " " << strerror(errno);
      } else {
        EXPECT_EQ(dir, nullptr) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
      }
      if (dir) (void)Context().Directories().Closedir(dir);
    }
  });
}

}  // namespace
