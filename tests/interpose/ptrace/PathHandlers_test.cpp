// The path handlers at work on traced static programs: a tracer of the
// test's own runs the default call table's handlers at each entry stop.
// The "mount" is a plain folder that holds what the rewritten paths must
// reach (M/tavo/x/...), so a program naming /tavo/x/... shows by its
// output that each call was pointed into M.
#include "interpose/ptrace/PathHandlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PathRedirect.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TracedRun.h"

namespace {

std::shared_ptr<FuseMountLifetime> FolderAsMount() {
  return FuseMountLifetime::ForTest(MountFolderPath(), true);
}

class PathHandlers : public testing::Test {
 protected:
  void SetUp() override {
    alarm(60);
    char pattern[] = "/tmp/handlers_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    mount_ = dir_ + "/m";
    ASSERT_EQ(system(("mkdir -p " + mount_ + "/tavo/x " + dir_ + "/local").c_str()), 0);
    std::ofstream(mount_ + "/tavo/x/f") << "inside";
    ASSERT_EQ(symlink("f", (mount_ + "/tavo/x/l").c_str()), 0);
    ResetMountFolderForTest();
    SetMountAt(mount_, 1);
    ResetRedirectStateForTest();
    SetMountSourceForTest(FolderAsMount);
  }
  void TearDown() override {
    SetMountSourceForTest(nullptr);
    ResetRedirectStateForTest();
    ResetMountFolderForTest();
    (void)system(("rm -rf --one-file-system " + dir_).c_str());
    alarm(0);
  }
  tavo::test::TracedResult Run(const std::vector<std::string>& argv) {
    return tavo::test::RunTraced(argv, dir_ + "/out", RegisterSysCallHandlers);
  }
  static std::string AtCalls() { return tavo::test::FixturePath("at_calls_static"); }
  static std::string GoFiles() { return tavo::test::FixturePath("gofiles"); }
  // The static fixture programs are not built with the sanitizers.
  static bool Built(const std::string& program) { return access(program.c_str(), X_OK) == 0; }
  uid_t Owner(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  }

  std::string dir_, mount_;
};

TEST_F(PathHandlers, BusyboxReadsListsAndStatsVirtualPathsInTheMount) {
  EXPECT_EQ(Run({"/bin/busybox", "cat", "/tavo/x/f"}).out, "inside");
  EXPECT_EQ(Run({"/bin/busybox", "stat", "-c", "%s", "/tavo/x/f"}).out, "6\n");
  EXPECT_EQ(Run({"/bin/busybox", "ls", "/tavo/x"}).out, "f\nl\n");
  // A link under the virtual root is followed by the kernel inside M.
  EXPECT_EQ(Run({"/bin/busybox", "cat", "/tavo/x/l"}).out, "inside");
  // The process's own views stay its own once it is redirected, never
  // resolved as the tracer sees them.
  EXPECT_EQ(Run({"/bin/busybox", "cat", "/tavo/x/f", "/proc/self/comm"}).out, "insidebusybox\n");
}

TEST_F(PathHandlers, RelativeNamesFollowTheTraceesOwnDirectory) {
  // The shell's cd is a chdir into the mount; cat's relative name is then
  // taken against the tracee's directory, not the tracer's.
  auto run = Run({"/bin/busybox", "sh", "-c", "cd /tavo/x && cat f && pwd"});
  EXPECT_EQ(run.out, "inside/tavo/x\n");
}

TEST_F(PathHandlers, RenameMkdirAndRemoveActInTheMount) {
  EXPECT_EQ(Run({"/bin/busybox", "mv", "/tavo/x/f", "/tavo/x/g"}).status, 0);
  EXPECT_EQ(access((mount_ + "/tavo/x/g").c_str(), F_OK), 0);
  EXPECT_NE(access((mount_ + "/tavo/x/f").c_str(), F_OK), 0);
  EXPECT_EQ(Run({"/bin/busybox", "mkdir", "/tavo/x/d"}).status, 0);
  EXPECT_EQ(Run({"/bin/busybox", "rm", "/tavo/x/g"}).status, 0);
  EXPECT_EQ(Run({"/bin/busybox", "rmdir", "/tavo/x/d"}).status, 0);
  EXPECT_EQ(Run({"/bin/busybox", "ls", "/tavo/x"}).out, "l\n");
}

TEST_F(PathHandlers, DescriptorRelativeCallsOnAMountDescriptor) {
  if (!Built(AtCalls())) GTEST_SKIP() << "not built: " << AtCalls();
  // The folder descriptor names M/tavo/x; the relative names are joined to
  // /tavo/x as the program knows it and put back under M.
  EXPECT_EQ(Run({AtCalls(), "openat", "/tavo/x", "f"}).out, "inside");
  EXPECT_EQ(Run({AtCalls(), "openat2", "/tavo/x", "f"}).out, "inside");
  EXPECT_EQ(Run({AtCalls(), "lstatat", "/tavo/x", "l"}).out, "link 1\n");
  EXPECT_EQ(Run({AtCalls(), "statat", "/tavo/x", "l"}).out, "other 6\n");
  EXPECT_EQ(Run({AtCalls(), "statx", "/tavo/x", "l"}).out, "1\n");
  EXPECT_EQ(Run({AtCalls(), "renameat", "/tavo/x", "f", "g"}).status, 0);
  EXPECT_EQ(access((mount_ + "/tavo/x/g").c_str(), F_OK), 0);
  // A descriptor that names nothing leaves the call to report it.
  EXPECT_EQ(Run({AtCalls(), "openat", "/tavo/x", "missing"}).out, "errno 2\n");
}

TEST_F(PathHandlers, FchownatTakesItsLinkFlagFromTheFifthArgument) {
  if (!Built(AtCalls())) GTEST_SKIP() << "not built: " << AtCalls();
  ASSERT_EQ(Run({AtCalls(), "lchownat", "/tavo/x", "l", "1234"}).status, 0);
  EXPECT_EQ(Owner(mount_ + "/tavo/x/l"), 1234u);
  EXPECT_EQ(Owner(mount_ + "/tavo/x/f"), getuid());
  ASSERT_EQ(Run({AtCalls(), "chownat", "/tavo/x", "l", "4321"}).status, 0);
  EXPECT_EQ(Owner(mount_ + "/tavo/x/f"), 4321u);
}

TEST_F(PathHandlers, HardLinksOnlyCanonicalInARedirectedProcess) {
  if (!Built(AtCalls())) GTEST_SKIP() << "not built: " << AtCalls();
  const std::string local = dir_ + "/local";
  std::ofstream(local + "/a") << "a";
  // Never redirected: the names stay as written.
  EXPECT_EQ(Run({AtCalls(), "linkat", local, "a", "b"}).status, 0);
  EXPECT_EQ(access((local + "/b").c_str(), F_OK), 0);
  // Redirected by its first call: both names made canonical, not prefixed.
  auto run = Run({"/bin/busybox", "sh", "-c",
                  "cat /tavo/x/f >/dev/null && ln " + local + "/a " + local + "/c"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(access((local + "/c").c_str(), F_OK), 0);
}

TEST_F(PathHandlers, GlibcAndMuslProgramsOpenStatListRenameAndUnlink) {
  for (const char* name : {"at_calls_static", "at_calls_musl"}) {
    const std::string program = tavo::test::FixturePath(name);
    if (access(program.c_str(), X_OK) != 0) continue;  // no musl-gcc here
    std::ofstream(mount_ + "/tavo/x/n") << "new";
    EXPECT_EQ(Run({program, "cat", "/tavo/x/n"}).out, "new") << name;
    EXPECT_EQ(Run({program, "stat", "/tavo/x/n"}).out, "3\n") << name;
    EXPECT_EQ(Run({program, "readdir", "/tavo/x"}).out, "3\n") << name;
    EXPECT_EQ(Run({program, "rename", "/tavo/x/n", "/tavo/x/o"}).status, 0) << name;
    EXPECT_EQ(Run({program, "unlink", "/tavo/x/o"}).status, 0) << name;
    EXPECT_NE(access((mount_ + "/tavo/x/o").c_str(), F_OK), 0) << name;
  }
}

TEST_F(PathHandlers, GoProgramsThreadsListsRenamesAndRelativeNames) {
  if (!Built(GoFiles())) GTEST_SKIP() << "not built: " << GoFiles();
  EXPECT_EQ(Run({GoFiles(), "cat", "/tavo/x/f"}).out, "inside");
  EXPECT_EQ(Run({GoFiles(), "threads", "/tavo/x/f", "16"}).out, "same inside\n");
  EXPECT_EQ(Run({GoFiles(), "readdir", "/tavo/x"}).out, "f\nl\n");
  EXPECT_EQ(Run({GoFiles(), "mkdirall", "/tavo/x/a/b/c"}).status, 0);
  EXPECT_EQ(access((mount_ + "/tavo/x/a/b/c").c_str(), F_OK), 0);
  EXPECT_EQ(Run({GoFiles(), "rename", "/tavo/x/f", "/tavo/x/a/g"}).status, 0);
  EXPECT_EQ(Run({GoFiles(), "chdircat", "/tavo/x/a", "g"}).out, "inside");
}

TEST_F(PathHandlers, AGoProgramsRewriteStaysWithinItsStackRoom) {
  if (!Built(GoFiles())) GTEST_SKIP() << "not built: " << GoFiles();
  // A goroutine has about 900 bytes below its stack pointer at a system
  // call: a path that would need more is left as it was (and fails here,
  // where nothing lies at /tavo), while busybox's is rewritten.
  std::string deep = "/tavo/x";
  for (int i = 0; i < 4; ++i) deep += "/" + std::string(200, 'a' + i);
  ASSERT_EQ(system(("mkdir -p " + mount_ + deep).c_str()), 0);
  std::ofstream(mount_ + deep + "/f") << "deep";
  EXPECT_EQ(Run({"/bin/busybox", "cat", deep + "/f"}).out, "deep");
  EXPECT_NE(Run({GoFiles(), "cat", deep + "/f"}).out, "deep");
  std::string shallow = "/tavo/x/" + std::string(600, 's').substr(0, 250);
  ASSERT_EQ(system(("mkdir -p " + mount_ + shallow).c_str()), 0);
  std::ofstream(mount_ + shallow + "/f") << "near";
  EXPECT_EQ(Run({GoFiles(), "cat", shallow + "/f"}).out, "near");
}

}  // namespace
