// Static programs on cloud paths through the pass-through mount: passfs
// started under preload by the mount's life object, and busybox traced by
// a tracer of the test's own that runs the default registration. What the
// traced programs read and leave behind is compared with what the same
// paths give under preload. Each test mounts under a folder of its own
// and the mount goes with the last handler.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/EnvMap.h"
#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PathRedirect.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TracedRun.h"
#include "tests/support/UnderPreload.h"

namespace {

using namespace tavo::test;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

void SetVar(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  (void)SetEnvIfLoaded(name, value.c_str(), 1);
}

void DropVar(const char* name) {
  unsetenv(name);
  UnsetEnvIfLoaded(name);
}

bool MountListed(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return MountinfoListsPassfs(text.str(), folder);
}

// What passfs needs to reach the clouds: the preload, the installation
// root of this build (its libexec/passfs) and the programs' settings.
class MountedRoot {
 public:
  explicit MountedRoot(const std::string& environmentOptions) {
    alarm(120);
    ResetRedirectStateForTest();
    ResetMountFolderForTest();
    SetMountAt(base_.path() + "/mount_qk_U_<uid>/mount_P_<pid>", 1);
    SetVar("LD_PRELOAD", PreloadPath());
    SetVar("TAVO_BINPATH", BinaryDir() + "/bin");
    SetVar("TAVO_OPTIONS", "+debugtest " + environmentOptions);
  }
  ~MountedRoot() {
    DropVar("LD_PRELOAD");
    DropVar("TAVO_OPTIONS");
    DropVar("TAVO_BINPATH");
    ResetMountFolderForTest();
    alarm(0);
  }
  TracedResult Busybox(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/busybox");
    return RunTraced(args, out_.path() + "/out", RegisterSysCallHandlers);
  }
  std::string Folder() const { return MountFolderPath(); }

 private:
  TempDir base_;
  TempDir out_;
};

class TracedStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    WriteFileText(data_ / "k", "cloud bytes\n");
  }
  std::string Options() const { return "cachehome=" + ProcessStoreFolder() + "/"; }
  // Options that trace static programs, with their mounts under mounts.
  std::string TracedOptions(const TempDir& mounts) const {
    return Options() + " tracestatic=intercept staticpath=" + mounts.path() + "/+";
  }
  // This build as the installation (its libexec/passfs, bin/internal/).
  static std::string BuildRoot() { return "TAVO_BINPATH='" + BinaryDir() + "/bin'"; }
  std::string Cloud(const std::string& name) const { return "testLocal://?" + (data_ / name); }

  TempDir data_;
};

TEST_F(TracedStatic, MountLifeFromFirstCloudPathToLastHandler) {
  MountedRoot root(Options());
  const std::string folder = root.Folder();
  std::shared_ptr<FuseMountLifetime> first = AcquireFuseMount();
  ASSERT_TRUE(first->Mounted());
  EXPECT_TRUE(first->OwnsMount());
  EXPECT_TRUE(MountListed(folder));
  EXPECT_EQ(ReadFileText(folder + data_.path() + "/k"), "cloud bytes\n");
  {
    // Another object finds it in place and leaves it.
    FuseMountLifetime second(folder);
    EXPECT_TRUE(second.Mounted());
    EXPECT_FALSE(second.OwnsMount());
  }
  EXPECT_TRUE(MountListed(folder));
  // So does another process; and a fork child's copy of this one's mount
  // is never unmounted by the child.
  pid_t child = fork();
  if (child == 0) {
    auto reused = std::make_unique<FuseMountLifetime>(folder);
    const bool inPlace = reused->Mounted() && !reused->OwnsMount();
    reused.reset();
    first.reset();
    _exit(inPlace ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(MountListed(folder));
  EXPECT_EQ(AcquireFuseMount(), first);
  first.reset();
  EXPECT_FALSE(MountListed(folder));
  EXPECT_NE(access(folder.c_str(), F_OK), 0);
}

// Only traced programs remove or rename through the mount. Anything else
// that walks into the mount folder (a recursive rm of the temporary folder
// holding it) would remove the real files of "/" behind it.
TEST_F(TracedStatic, OnlyTracedProgramsRemoveThroughTheMount) {
  MountedRoot root(Options());
  std::shared_ptr<FuseMountLifetime> mount = AcquireFuseMount();
  ASSERT_TRUE(mount->Mounted());
  TempDir local;
  WriteFileText(local / "f", "local\n");
  ASSERT_EQ(mkdir((local / "d").c_str(), 0700), 0);
  const std::string through = root.Folder() + local.path();
  ASSERT_EQ(ReadFileText(through + "/f"), "local\n");
  errno = 0;
  EXPECT_EQ(unlink((through + "/f").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(rmdir((through + "/d").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(rename((through + "/f").c_str(), (through + "/g").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadFileText(local / "f"), "local\n");
  EXPECT_EQ(access((local / "d").c_str(), F_OK), 0);

  WriteFileText(data_ / "gone", "x");
  EXPECT_EQ(root.Busybox({"mv", Cloud("gone"), Cloud("moved")}).status, 0);
  EXPECT_EQ(root.Busybox({"rm", Cloud("moved")}).status, 0);
  EXPECT_NE(access((data_ / "gone").c_str(), F_OK), 0);
  EXPECT_NE(access((data_ / "moved").c_str(), F_OK), 0);
}

// The kernel keeps what it read through the mount in its page cache, and
// passfs lets it read without asking for the attributes first; an object
// changed behind the mount (here, its test-cloud file written directly)
// must still read as it is now: at the next open, and on the same
// descriptor once a read reaches past the size it had.
TEST_F(TracedStatic, ReadsThroughTheMountSeeTheObjectAsItIsNow) {
  MountedRoot root(Options());
  std::shared_ptr<FuseMountLifetime> mount = AcquireFuseMount();
  ASSERT_TRUE(mount->Mounted());
  const std::string through = root.Folder() + "/tavo/testLocal/?" + (data_ / "k");
  ASSERT_EQ(ReadFileText(through), "cloud bytes\n");
  WriteFileText(data_ / "k", "CLOUD BYTES\n");  // the same size
  EXPECT_EQ(ReadFileText(through), "CLOUD BYTES\n");

  int fd = open(through.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto readAt = [fd](off_t offset) {
    char buffer[64];
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    return n < 0 ? std::string("error") : std::string(buffer, static_cast<size_t>(n));
  };
  EXPECT_EQ(readAt(0), "CLOUD BYTES\n");
  {
    std::ofstream append(data_ / "k", std::ios::app);
    append << "more\n";
  }
  EXPECT_EQ(readAt(12), "more\n");
  WriteFileText(data_ / "k", "short\n");
  EXPECT_EQ(readAt(0), "short\n");
  close(fd);
}

TEST_F(TracedStatic, BusyboxOnTheTestCloudMatchesThePreload) {
  MountedRoot root(Options());
  auto underPreload = [&](const std::string& command) {
    return RunUnderPreload("", command, Options());
  };
  EXPECT_EQ(root.Busybox({"cat", Cloud("k")}).out, "cloud bytes\n");
  EXPECT_EQ(root.Busybox({"stat", "-c", "%s %F", Cloud("k")}).out,
            underPreload("stat -c '%s %F' '" + Cloud("k") + "'"));
  EXPECT_EQ(root.Busybox({"mkdir", Cloud("d")}).status, 0);
  EXPECT_EQ(root.Busybox({"cp", Cloud("k"), Cloud("d/c")}).status, 0);
  EXPECT_EQ(root.Busybox({"mv", Cloud("d/c"), Cloud("d/m")}).status, 0);
  EXPECT_EQ(root.Busybox({"ls", Cloud("d")}).out, underPreload("ls '" + Cloud("d") + "'"));
  EXPECT_EQ(underPreload("cat '" + Cloud("d/m") + "'"), "cloud bytes\n");
  EXPECT_EQ(root.Busybox({"rm", Cloud("d/m")}).status, 0);
  EXPECT_EQ(underPreload("ls '" + Cloud("d") + "'"), "");
  // tar enters the cloud folder and archives by relative names; the
  // archive, on standard output, holds the object's bytes.
  TracedResult tarred = root.Busybox({"tar", "-cf", "-", "-C", Cloud(""), "k"});
  EXPECT_EQ(tarred.status, 0);
  EXPECT_NE(tarred.out.find("cloud bytes\n"), std::string::npos);
  EXPECT_EQ(tarred.out.compare(0, 2, "k\0", 2), 0);
  // The virtual root's form of the same object.
  const std::string rooted = "/tavo/testLocal/?" + data_.path() + "/k";
  EXPECT_EQ(root.Busybox({"cat", rooted}).out, "cloud bytes\n");
  // A shell that enters a cloud folder and names files relative to it.
  EXPECT_EQ(root.Busybox({"sh", "-c", "cd '/tavo/testLocal/?" + data_.path() + "' && cat k"}).out,
            "cloud bytes\n");
}

// The real road: bash under preload with the intercept bit starts
// busybox with cloud descriptors and a cloud directory it inherits.
TEST_F(TracedStatic, InheritedCloudDescriptorsAndDirectoryGoThroughTheMount) {
  TempDir mounts;
  WriteFileText(data_ / "log", "first\n");
  const std::string env = BuildRoot();
  const std::string options = TracedOptions(mounts);
  const std::string script =
      "busybox cat < '" + Cloud("k") + "'; " +
      "busybox sh -c 'echo x' >> '" + Cloud("log") + "'; echo y >> '" + Cloud("log") + "'; " +
      "cd '" + Cloud("") + "' && busybox ls";
  EXPECT_EQ(RunUnderPreload(env, "bash -c \"" + script + "\" 2>&1", options),
            "cloud bytes\nk\nlog\n");
  EXPECT_EQ(ReadFileText(data_ / "log"), "first\nx\ny\n");
  // This test's mount only: tests beside it hold mounts of their own.
  EXPECT_EQ(RunCommand("grep zimraholdfs /proc/self/mountinfo | grep -c -F '" + mounts.path() + "/'"), "0\n");
}

// The same through posix_spawn, whose helper execs the program: a cloud
// file its actions open, a cloud descriptor its actions copy, and the cloud
// directory it starts in.
TEST_F(TracedStatic, ASpawnedProgramsCloudFilesAndDirectoryGoThroughTheMount) {
  if (access((BinaryDir() + "/bin/internal/static_ptcs").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no spawn helper in this build";
  TempDir mounts;
  WriteFileText(data_ / "log", "first\n");
  const std::string env = BuildRoot();
  const std::string options = TracedOptions(mounts);
  const std::string script =
      "import os, sys\n"
      "bb = \"/bin/busybox\"\n"
      "def run(argv, actions=()):\n"
      "    sys.stdout.flush()\n"
      "    os.waitpid(os.posix_spawn(bb, argv, os.environ, file_actions=list(actions)), 0)\n"
      "run([bb, \"cat\"], [(os.POSIX_SPAWN_OPEN, 0, \"" + Cloud("k") + "\", os.O_RDONLY, 0)])\n"
      "fd = os.open(\"" + Cloud("log") + "\", os.O_WRONLY | os.O_APPEND)\n"
      "run([bb, \"sh\", \"-c\", \"echo x\"], [(os.POSIX_SPAWN_DUP2, fd, 1)])\n"
      "os.close(fd)\n"
      "os.chdir(\"" + Cloud("") + "\")\n"
      "run([bb, \"ls\"])\n";
  EXPECT_EQ(RunUnderPreload(env, "python3 -c '" + script + "' 2>&1", options),
            "cloud bytes\nk\nlog\n");
  EXPECT_EQ(ReadFileText(data_ / "log"), "first\nx\n");
  EXPECT_EQ(RunCommand("grep zimraholdfs /proc/self/mountinfo | grep -c -F '" + mounts.path() + "/'"), "0\n");
}

TEST_F(TracedStatic, WithoutPassfsTheProgramRunsOnItsPlaceholdersAndIsTold) {
  TempDir mounts, emptyRoot;
  const std::string env = "TAVO_BINPATH='" + emptyRoot.path() + "/bin'";
  const std::string options = TracedOptions(mounts);
  const std::string out = RunUnderPreload(
      env, "bash -c \"busybox cat < '" + Cloud("k") + "'\" 2>&1", options);
  EXPECT_NE(out.find("[tavo] SPI ERROR: Could not find fusermount utility in installation path "
                     "libexec/passfs - paths in static executables will not be virtualised.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("cloud bytes"), std::string::npos) << out;
}

// A test folder that a failed test left a mount in is removed around the
// mount, never through it: a pass-through mount mirrors "/". A bind mount
// (on the same file system, so the device number does not tell) stands in.
TEST(TracedStaticFolders, AFolderIsNeverRemovedThroughAMountBelowIt) {
  TempDir mirrored;
  WriteFileText(mirrored / "precious", "kept\n");
  std::string point;
  {
    TempDir outer;
    point = outer / "mount";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    if (mount(mirrored.path().c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no bind mount here: " << strerror(errno);
    }
  }
  EXPECT_EQ(ReadFileText(mirrored / "precious"), "kept\n");
  EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
  (void)rmdir(point.c_str());
  (void)rmdir(point.substr(0, point.rfind('/')).c_str());
}

// Whether a passfs mount lies under folder, waiting up to ten seconds for
// it to go when want is false.
bool MountUnder(const std::string& folder, bool want) {
  const std::string count =
      "grep zimraholdfs /proc/self/mountinfo | grep -c -F '" + folder + "/'";
  for (int round = 0; round < 200; ++round) {
    const bool listed = RunCommand(count) != "0\n";
    if (listed == want || want) return listed;
    usleep(50 * 1000);
  }
  return true;
}

// A traced child that outlives the shell that traced it is kept by a
// keeper, and its paths still go through the mount: one the shell's
// tracer made before it ended (which must stay until the keeper is done)
// or one the keeper makes. Either goes when the keeper ends, and the
// keeper holds no pipe that a reader of the shell's output waits on.
TEST_F(TracedStatic, AChildLeftToAKeeperUsesTheMountUntilItEnds) {
  alarm(90);
  for (bool mountedFirst : {true, false}) {
    TempDir mounts, work;
    // The child waits for a file (a fifo would not do: through the mount
    // it is another pipe).
    const std::string before =
        mountedFirst ? "busybox cat '" + Cloud("k") + "' >" + (work / "before") + "; " : "";
    const std::string child = "(" + before + "until [ -e " + (work / "go") +
                              " ]; do busybox sleep 0.05; done; busybox cat '" + Cloud("k") +
                              "' >" + (work / "after") + ") </dev/null >/dev/null 2>&1 &";
    // The shell ends once the child has read through the mount (or at
    // once): its tracer must then hand the child over. The shell leads a
    // session of its own, so its end orphans the child's process group,
    // and the kernel kills an orphaned group's stopped members by SIGHUP.
    const std::string wait =
        mountedFirst ? "while [ ! -s " + (work / "before") + " ]; do sleep 0.05; done\n" : "";
    WriteFileText(work / "run.sh", "busybox sh -c \"" + child + "\"\n" + wait);
    const std::string env = BuildRoot();
    const std::string options = TracedOptions(mounts);
    EXPECT_EQ(RunUnderPreload(env, "setsid -w bash " + (work / "run.sh") + " 2>&1", options), "")
        << "mounted first " << mountedFirst;
    if (mountedFirst) {
      EXPECT_EQ(ReadFileText(work / "before"), "cloud bytes\n");
    }
    WriteFileText(work / "go", "");
    std::string after;
    for (int round = 0; round < 1000 && after.empty(); ++round) {
      after = ReadFileText(work / "after");
      if (after.empty()) usleep(10 * 1000);
    }
    EXPECT_EQ(after, "cloud bytes\n") << "mounted first " << mountedFirst;
    EXPECT_FALSE(MountUnder(mounts.path(), false)) << "mounted first " << mountedFirst;
  }
  alarm(0);
}

class TracedStaticS3 : public S3PreloadTest {};

TEST_P(TracedStaticS3, BusyboxOnS3MatchesThePreload) {
  const std::string uri = "s3://" + bucket_ + "/";
  ASSERT_EQ(Run("sh -c \"printf 'object\\n' > " + uri + "k && mkdir " + uri + "d\" 2>&1"), "");
  SetVar("TAVO_CREDENTIALS", store_.StoreFolder());
  SetVar("XDG_CACHE_HOME", cacheHome_.path());
  {
    MountedRoot root("cachehome=" + cacheHome_.path() + "/");
    EXPECT_EQ(root.Busybox({"cat", uri + "k"}).out, "object\n");
    EXPECT_EQ(root.Busybox({"cp", uri + "k", uri + "d/c"}).status, 0);
    EXPECT_EQ(root.Busybox({"mv", uri + "d/c", uri + "d/m"}).status, 0);
    EXPECT_EQ(root.Busybox({"ls", uri + "d"}).out, Run("ls " + uri + "d"));
    EXPECT_EQ(root.Busybox({"stat", "-c", "%s", uri + "d/m"}).out, Run("stat -c %s " + uri + "d/m"));
    EXPECT_EQ(root.Busybox({"rm", uri + "d/m"}).status, 0);
    EXPECT_EQ(root.Busybox({"cat", "/tavo/s3/" + bucket_ + "/k"}).out, "object\n");
  }
  // On the real road (the tracer thread of the launching shell): an
  // inherited descriptor, the traced program's own path, and the path of
  // a program that the traced shell starts.
  const std::string environment = "TAVO_CREDENTIALS='" + store_.StoreFolder() +
                                  "' XDG_CACHE_HOME='" + cacheHome_.path() + "' TAVO_BINPATH='" +
                                  BinaryDir() + "/bin'";
  const std::string options = "cachehome=" + cacheHome_.path() +
                              "/ tracestatic=intercept staticpath=" + cacheHome_.path() + "/+";
  for (const std::string& command :
       {"busybox cat < " + uri + "k", "busybox cat " + uri + "k",
        "busybox sh -c \"busybox cat " + uri + "k; true\""}) {
    EXPECT_EQ(RunUnderPreload(environment, "bash -c '" + command + "'", options), "object\n")
        << command;
  }
  DropVar("TAVO_CREDENTIALS");
  DropVar("XDG_CACHE_HOME");
  EXPECT_EQ(Run("sh -c 'cat " + uri + "d/m 2>&1 >/dev/null | wc -l'"), "1\n");
  EXPECT_EQ(Keys(bucket_).count("d/c"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, TracedStaticS3, ::testing::Values("rgw"),
                         [](const auto& i) { return i.param; });

}  // namespace
