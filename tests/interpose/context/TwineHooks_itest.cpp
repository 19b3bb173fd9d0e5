// A Twine folder under preload on the test cloud: the process with
// TAVO_MOUNT migrates a large old file to an object and leaves its shadow;
// other programs still list, stat, read, change, append to and remove the
// file under its own name, and the small file stays local.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/TestEnv.h"
#include "twine/ShadowFile.h"

using namespace tavo::test;

namespace {

class TwineUnderPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    local_ = dir_ / "local";
    cloud_ = dir_ / "cloud";
    ASSERT_EQ(mkdir(local_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cloud_.c_str(), 0755), 0);
    options_ = "+debugtest hfs=" + local_ + ":testLocal://?" + cloud_ + "/ twine_min_size=1000 twine_min_age=1";
  }
  std::string Run(const std::string& command, int* status = nullptr, const std::string& env = "") {
    return RunCommand(env + " TAVO_LOG=error TAVO_OPTIONS='" + options_ + "' LD_PRELOAD=" + PreloadPath() + " " +
                          command + " 2>&1",
                      status);
  }
  // Ages the files' times by two hours and waits until their change times
  // (which only the clock moves) are older than the minimum age, then runs
  // the migrating process until the shadow of the first is in place.
  bool AgeAndMigrate(const std::string& name, const std::string& alsoAged = "") {
    (void)RunCommand("touch -d '2 hours ago' " + local_ + "/" + name + (alsoAged.empty() ? "" : " " + alsoAged));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return Migrate(name);
  }
  // Runs the migrating process until the file's shadow is in place.
  bool Migrate(const std::string& name) {
    const std::string shadow = local_ + "/" + std::string(twine::kShadowMarker) + name;
    std::string script = "import os,time\nfor i in range(300):\n  if os.path.lexists('" + shadow +
                         "'): break\n  time.sleep(0.1)\n";
    WriteFileText(dir_ / "wait.py", script);
    (void)Run("python3 " + (dir_ / "wait.py"), nullptr, "TAVO_MOUNT=1");
    struct stat st;
    return lstat(shadow.c_str(), &st) == 0;
  }

  TempDir dir_;
  std::string local_, cloud_, options_;
};

TEST_F(TwineUnderPreload, AMigratedFileStaysUsableUnderItsName) {
  const std::string big = local_ + "/big";
  WriteFileText(big, std::string(1500, 'x'));
  WriteFileText(local_ + "/small", std::string(1000, 's'));
  ASSERT_EQ(chmod(big.c_str(), 0640), 0);
  ASSERT_TRUE(AgeAndMigrate("big", local_ + "/small"));
  struct stat st;
  EXPECT_NE(lstat(big.c_str(), &st), 0) << "the local file is gone";
  EXPECT_EQ(lstat((local_ + "/small").c_str(), &st), 0);

  EXPECT_EQ(Run("stat -c '%s %a' " + big), "1500 640\n");
  EXPECT_NE(Run("ls -l " + local_).find("1500"), std::string::npos);
  EXPECT_EQ(Run("cat " + big), std::string(1500, 'x'));
  EXPECT_EQ(Run("sh -c 'chmod 600 " + big + " && stat -c %a " + big + "'"), "600\n");
  EXPECT_EQ(Run("sh -c 'echo end >> " + big + " && stat -c %s " + big + "'"), "1504\n");
  EXPECT_EQ(Run("tail -c 4 " + big), "end\n");
  EXPECT_EQ(Run("stat -f -c %S " + big), RunCommand("stat -f -c %S " + local_));
  // Owner, times and extended attributes are the shadow's.
  EXPECT_EQ(Run("sh -c 'chown 1:1 " + big + " && touch -d 2001-01-01 " + big + " && setfattr -n user.k -v v " + big +
                " && stat -c \"%u %g %y\" " + big + " && getfattr --absolute-names --only-values -n user.k " + big + "'"),
            "1 1 2001-01-01 00:00:00.000000000 +0000\nv");
  int status = 0;
  EXPECT_NE(Run("mkdir " + big, &status).find("File exists"), std::string::npos);
  EXPECT_NE(status, 0);
  EXPECT_EQ(Run("rm " + big, &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunCommand("ls -A " + cloud_), "");
}

// A relative path names the same migrated file: truncate(1) from inside
// the folder used to create a new local file over it.
TEST_F(TwineUnderPreload, RelativePathsReachTheMigratedFile) {
  const std::string big = local_ + "/big";
  WriteFileText(big, "0123456789" + std::string(1500, 'x'));
  ASSERT_TRUE(AgeAndMigrate("big"));
  EXPECT_EQ(Run("sh -c 'cd " + local_ + " && truncate -s 7 big && cat ./big'"), "0123456");
  struct stat st;
  EXPECT_NE(lstat(big.c_str(), &st), 0) << "no local file took the name";
}

// A writer that meets a reader of a migrated file brings it back to the
// local disk; the reader goes on from its offset in the local file.
TEST_F(TwineUnderPreload, AnAppendWhileAnotherReadsBringsTheFileBack) {
  const std::string big = local_ + "/big";
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::to_string(1000000 + i) + "\n";
  WriteFileText(big, text);
  ASSERT_TRUE(AgeAndMigrate("big"));
  WriteFileText(dir_ / "reader.py", "import subprocess\nf = open('" + big +
                                        "')\nfirst = f.read(800)\n"
                                        "subprocess.run(\"sh -c 'echo appended >> " + big +
                                        "'\", shell=True)\nprint(first + f.read(), end='')\n");
  EXPECT_EQ(Run("python3 " + (dir_ / "reader.py")), text + "appended\n");
  EXPECT_EQ(ReadFileText(big), text + "appended\n") << "local again";
  EXPECT_EQ(RunCommand("ls -A " + cloud_), "");
}

// Programs' locks on a Twine file are the kernel's, on the local file:
// flock on byte 7, record locks from byte 9 on, as a process without
// preload sees them.
TEST_F(TwineUnderPreload, ProgramLocksLandOnTheLocalFilesLockBytes) {
  const std::string f = local_ + "/f";
  WriteFileText(f, "data");
  WriteFileText(dir_ / "probe.py",
                "import fcntl, struct, os\n"
                "fd = os.open('" + f + "', os.O_RDWR)\n"
                "for start in (0, 7, 8, 9):\n"
                "  r = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack('hhqqi', fcntl.F_WRLCK, 0, start, 1, 0))\n"
                "  print(start, 'free' if struct.unpack('hhqqi', r)[0] == fcntl.F_UNLCK else 'held')\n");
  // Run from a program under preload, which warns on the way out of it.
  WriteFileText(dir_ / "probe.sh", "exec env -u LD_PRELOAD python3 " + (dir_ / "probe.py") + " 2>/dev/null\n");
  const std::string probe = "sh " + (dir_ / "probe.sh");
  EXPECT_EQ(Run("flock " + f + " " + probe), "0 free\n7 held\n8 free\n9 free\n");
  EXPECT_EQ(Run("python3 -c \"import fcntl, subprocess; f = open('" + f +
                "', 'r+'); fcntl.lockf(f, fcntl.LOCK_EX, 1, 0); subprocess.run('" + probe + "', shell=True)\""),
            "0 free\n7 free\n8 free\n9 held\n");
}

}  // namespace
