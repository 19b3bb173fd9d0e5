// The synchroniser manager: its root tables, the direct-access root and
// its messages, the idle sweep, when "ttfs_mg" threads exist, Stop, and
// who may bring a migrated file back (others fail with EBUSY, never hang).
#include "twine/TTFSSynchronizerManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/twine/TwineFolder.h"
#include "tests/twine/TwineProcesses.h"

namespace tavo::test {
namespace {

// The tables answer with a code: 0 for outside, 1 for the Twine root, 2 for the direct-access
// root. IsRootPath matches a root itself, with or without its closing slash; RootContaining also
// covers the paths below it.
TEST(TTFSSynchronizerManager, RootTablesTellTheTwineRootFromTheDirectAccessRoot) {
  twine::TTFSSynchronizerManager m;
  // The direct-access root inside the Twine root: below-paths still go to the Twine root.
  m.Configure("/t/root", "/t/root/direct", "s3://b/c", nullptr, false, 0, 0);
  // Matching goes by whole path components: /t/rootx shares its first seven characters with
  // /t/root and still gets 0. /t/root/direct/a lies under both roots, is itself no root (0), and
  // is counted under the Twine root (1).
  struct {
    const char* path;
    int isRoot;
    int containing;
  } cases[] = {
      {"/t/root", 1, 1},          {"/t/root/", 1, 1},       {"/t/root/direct", 2, 2},
      {"/t/root/direct/", 2, 2},  {"/t/root/a", 0, 1},      {"/t/root/direct/a", 0, 1},
      {"/t/rootx", 0, 0},         {"/t", 0, 0},             {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.IsRootPath(c.path), c.isRoot) << c.path;
    EXPECT_EQ(m.RootContaining(c.path), c.containing) << c.path;
  }
  // With the roots apart, below-paths of the direct-access root get 2, and a path is translated by
  // swapping the root prefix: /t/root/x becomes /d/x and back.
  twine::TTFSSynchronizerManager apart;
  apart.Configure("/t/root", "/d/", "s3://b/c", nullptr, false, 0, 0);
  EXPECT_EQ(apart.RootContaining("/d/x/y"), 2);
  EXPECT_EQ(apart.DirectPathFor("/t/root/x"), "/d/x");
  EXPECT_EQ(apart.TwinePathFor("/d/x"), "/t/root/x");
  // The marker goes before the last component, so a shadow lies in its file's own folder. The
  // escape \x80 ends at the x because x is no hex digit; a name starting with a to f or a digit
  // would be drawn into the escape.
  EXPECT_EQ(apart.ShadowPathFor("/t/root/x"), "/t/root/\x2E\xF3\xBB\xBE\x80x");
  EXPECT_EQ(apart.ShadowPathFor("/elsewhere/x"), "");
  // A root itself has no file name to mark, so it gets the same empty answer as a path outside
  // both roots.
  EXPECT_EQ(apart.ShadowPathFor("/d/"), "");
}

TEST(TTFSSynchronizerManager, DirectAccessRootComesFromTheAttributeOrIsTheTwineRoot) {
  TwineFolder folder;
  {
    LogCapture log;
    twine::TTFSSynchronizerManager m;
    m.Configure(folder.root(), "", folder.cloudRoot(), &folder.cloud(), false, 0, 0);
    m.ResolveDirectAccessPath();
    EXPECT_EQ(m.directRoot(), folder.root());
    EXPECT_FALSE(log.Contains("Tavo Twine root folder"));
  }
  std::string other = folder.Path("direct");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // The value is stored by length, without a closing NUL or slash; the resolved root below is
  // expected with the slash added. File systems without user attributes skip the rest.
  if (setxattr(folder.root().c_str(), "user.lv.local_path", other.data(), other.size(), 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << errno;
  twine::TTFSSynchronizerManager m;
  m.Configure(folder.root(), "", folder.cloudRoot(), &folder.cloud(), false, 0, 0);
  m.ResolveDirectAccessPath();
  EXPECT_EQ(m.directRoot(), other + "/");
}

TEST(TTFSSynchronizerManager, UnusableDirectAccessRootsAreLoggedAndKept) {
  TwineFolder folder;
  // A link that names itself can't be resolved: the lookup ends in ELOOP, which is error 40 on
  // Linux.
  ASSERT_EQ(symlink("loop", folder.Path("loop").c_str()), 0);
  // The folder d is open to others, but its parent lets nobody else pass, so the lookup fails on
  // the way and not on d's own mode.
  ASSERT_EQ(mkdir(folder.Path("private").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.Path("private/d").c_str(), 0755), 0);
  struct {
    std::string direct;
    bool asNobody;
    std::string message;
  } cases[] = {
      {folder.Path("missing/"), false, "This user cannot find the direct access to the Tavo Twine root folder at " +
                                           folder.Path("missing/")},
      {folder.Path("loop/"), false, "This user cannot gain direct access to the Tavo Twine root folder at " +
                                        folder.Path("loop/") + " - error 40 "},
      {folder.Path("private/d/"), true, "This user does not have direct access permissions to the Tavo Twine root "
                                        "folder at " + folder.Path("private/d/")},
  };
  for (const auto& c : cases) {
    // Each case runs in its own process, so the change of user ends with it and later cases keep
    // their rights. Result 2 means the user could not be changed, 3 that the configured root was
    // altered, 4 that the message was not logged exactly once.
    Child child([&] {
      if (c.asNobody && !BecomeNobody()) return 2;
      LogCapture log;
      twine::TTFSSynchronizerManager m;
      m.Configure(folder.root(), c.direct, folder.cloudRoot(), &folder.cloud(), false, 0, 0);
      m.ResolveDirectAccessPath();
      if (m.directRoot() != c.direct) return 3;
      return log.Count(c.message) == 1 ? 0 : 4;
    });
    EXPECT_EQ(child.Result(), 0) << c.message;
  }
}

TEST(TTFSSynchronizerManager, SweepDropsStatOnlyEntriesAfterTwoSecondsAndKeepsUsedOnes) {
  TwineFolder folder;
  WriteFileText(folder.Path("statted"), "a");
  WriteFileText(folder.Path("open"), "b");
  auto m = folder.Manager(false);
  (void)m->GetOrAddSynchronizer(folder.Path("statted"), true);
  auto used = m->GetOrAddSynchronizer(folder.Path("open"), true);
  // An open handle is what sets this entry apart from the other one, which was merely looked up.
  auto handle = used->AcquireOpenHandle(O_RDONLY);
  ASSERT_TRUE(handle.ok);
  EXPECT_EQ(m->SweepIdleSynchronizers(), 0);  // both younger than 2 s
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(m->SweepIdleSynchronizers(), 1);
  EXPECT_EQ(m->registrySize(), 1u);
  // With false the lookup creates nothing, so it shows what the sweep left: the same object for
  // the used entry, null for the dropped one.
  EXPECT_EQ(m->GetOrAddSynchronizer(folder.Path("open"), false), used);
  EXPECT_EQ(m->GetOrAddSynchronizer(folder.Path("statted"), false), nullptr);
  EXPECT_TRUE(used->RemoveHandle(handle.index));
  m->Stop();
}

TEST(TTFSSynchronizerManager, PoolThreadsComeWithTheFirstForcedMigrateBackAndStopEndsThem) {
  TwineFolder folder;
  ASSERT_FALSE(folder.Migrated("f", "migrated bytes").empty());
  LogCapture log;
  auto m = folder.Manager(false);
  EXPECT_EQ(ThreadsNamed("ttfs_mg"), 0);
  auto s = m->GetOrAddSynchronizer(folder.Path("f"), true);
  EXPECT_EQ(ThreadsNamed("ttfs_mg"), 0);  // a synchroniser alone starts nothing
  ASSERT_TRUE(s->ForceMigrateToFile(0, false)) << errno;  // root may bring it back itself
  EXPECT_GE(ThreadsNamed("ttfs_mg"), 1);
  EXPECT_EQ(ReadFileText(folder.Path("f")), "migrated bytes");
  // Bringing the file back also removes its object, and the folder listing below shows that
  // neither a shadow nor a temporary stays beside the local file.
  EXPECT_TRUE(TwineFolder::Names(folder.cloudDir()).empty());
  EXPECT_EQ(TwineFolder::Names(folder.root()), std::set<std::string>{"f"});

  m->Stop();
  EXPECT_EQ(ThreadsLeftNamed("ttfs_mg"), 0);
  EXPECT_EQ(log.Count("TTFS: migration runner completed"), 1);
  // A second Stop must be harmless, also once the pool is gone.
  m->Stop();
  EXPECT_FALSE(m->hasPool());

  // A manager made with true starts its worker without any forced migrate-back; the loop gives the
  // thread up to 100 x 10 ms, about a second, to show its name.
  auto migrating = folder.Manager(true);
  for (int i = 0; i < 100 && ThreadsNamed("ttfs_mg") == 0; ++i)  // the worker names itself once it runs
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ThreadsNamed("ttfs_mg"), 1);
  migrating->Stop();
  EXPECT_EQ(ThreadsLeftNamed("ttfs_mg"), 0);
}

// A process that may not bring the file back hands the request to the
// folder's server; when nothing serves it, the wait once spun for ever.
TEST(TTFSSynchronizerManager, OthersFailWithEbusyAfterOneRequestOwnerMigratesBack) {
  struct {
    const char* who;
    bool ownedByNobody;
    bool local;
  } cases[] = {{"neither owner nor root", false, false}, {"the owner", true, true}};
  for (const auto& c : cases) {
    TwineFolder folder;
    // Both folders are opened to everyone, so a refusal in the child can't come from folder
    // permissions, and the owner is able to remove the shadow and the object.
    ASSERT_EQ(chmod(folder.root().c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.cloudDir().c_str(), 0777), 0);
    WriteFileText(folder.Path("f"), "precious");
    // The owner is changed before the migration, while f is still a local file; afterwards that
    // name is gone from the folder.
    if (c.ownedByNobody) {
      ASSERT_EQ(chown(folder.Path("f").c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(twine::MigrateFileToObject(folder.Path("f"), folder.UriFor("f"), folder.cloud()));
    Child child([&] {
      if (!BecomeNobody()) return 2;
      LogCapture log;
      auto m = folder.Manager(false);
      auto s = m->GetOrAddSynchronizer(folder.Path("f"), true);
      auto start = std::chrono::steady_clock::now();
      bool local = s->ForceMigrateToFile(0, false);
      // errno is saved at once, since the calls that follow may overwrite it.
      int e = errno;
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      // The cast drops fractions, so 5.9 s counts as 5 and passes; the limit takes effect from 6
      // s.
      if (seconds.count() > 5) return 3;
      if (local != c.local) return 4;
      if (!local && e != EBUSY) return 5;
      // The outsider must ask exactly once, and the owner, who copies the bytes himself, not at
      // all.
      if (log.Count("TTFS: Requesting passfs") != (c.local ? 0 : 1)) return 6;
      return 0;
    });
    EXPECT_EQ(child.Result(), 0) << c.who;
    EXPECT_EQ(folder.Content("f"), "precious") << c.who;
    // The local name exists only if the child brought the file back, and st is filled in only
    // then, so the owner is checked just in that case: it must still be the user who owned the
    // file before it migrated.
    struct stat st;
    EXPECT_EQ(lstat(folder.Path("f").c_str(), &st) == 0, c.local) << c.who;
    if (c.local) {
      EXPECT_EQ(st.st_uid, 65534u);
    }
  }
}

}  // namespace
}  // namespace tavo::test
