// Real programs under preload on the test back end and the virtual root:
// stat, ls, test, readlink, mkdir, mv, ln, rm, chmod, chown, touch and the
// attribute tools see the answers they would see on a local file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"

namespace {

using tavo::test::FixturePath;
using tavo::test::PreloadPath;
using tavo::test::RunCommand;
using tavo::test::TempDir;

class ProgramsOnCloudPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "f") << "hello";
    ASSERT_EQ(symlink("f", (dir_ / "l").c_str()), 0);
  }
  // Runs `command` under preload with the test back ends on; the shell
  // variable U holds the testLocal URI of the temporary folder.
  std::string Run(const std::string& command, int* status = nullptr) {
    return RunCommand("export U='testLocal://?" + dir_.path() + "' TAVO_OPTIONS=+debugtest LD_PRELOAD=" +
                          PreloadPath() + "; " + command + " 2>&1",
                      status);
  }
  TempDir dir_;
};

TEST_F(ProgramsOnCloudPaths, StatAndTestSeeObjectsAndTheVirtualRoot) {
  EXPECT_EQ(Run("stat -c %F:%s:%a \"$U/f\""), "regular file:5:644\n");
  EXPECT_EQ(Run("stat -c %F:%a:%h:%u /tavo"), "directory:555:1:0\n");
  EXPECT_EQ(Run("stat -c %d /tavo"), "1380929364\n");  // "ROOT"
  EXPECT_EQ(Run("stat -L -c %s \"$U/l\""), "5\n");
  EXPECT_EQ(Run("sh -c 'test -e \"$U/f\" && test -d /tavo && test -L \"$U/l\" && ! test -e \"$U/none\" && echo ok'"),
            "ok\n");
  std::string ls = Run("ls -l \"$U/f\"");
  EXPECT_EQ(ls.substr(0, 10), "-rw-r--r--") << ls;
  EXPECT_NE(ls.find(" 5 "), std::string::npos) << ls;
  EXPECT_EQ(Run("readlink \"$U/l\""), "f\n");
  // Nothing without an execute bit is executable, not even for root, and a
  // local refusal stands.
  EXPECT_EQ(Run("sh -c 'test -x \"$U/f\" || test -x " + (dir_ / "f") + " || echo no'"), "no\n");
  // realpath's result is the program's to free.
  EXPECT_EQ(Run(FixturePath("realpath_prog") + " \"$U/f\""),
            "/tavo/testLocal/?" + dir_.path() + "/f\n");
}

TEST_F(ProgramsOnCloudPaths, NamespaceAndAttributeChanges) {
  int status = 0;
  Run("sh -c 'mkdir \"$U/d\" && mv \"$U/f\" \"$U/d/g\" && ln -s g \"$U/d/s\" && chmod 600 \"$U/d/g\" && "
      "chown 12:34 \"$U/d/g\" && touch -d 2001-01-01 \"$U/d/g\" && rm \"$U/d/s\"'",
      &status);
  EXPECT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "d/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 12u);
  EXPECT_EQ(st.st_gid, 34u);
  EXPECT_EQ(Run("stat -c %y \"$U/d/g\"").substr(0, 10), "2001-01-01");
  EXPECT_NE(access((dir_ / "d/s").c_str(), F_OK), 0);

  Run("setfattr -n user.k -v val \"$U/d/g\"", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run("getfattr --only-values -n user.k \"$U/d/g\""), "val");
  // The virtual root answers where its files are.
  EXPECT_EQ(Run("getfattr --absolute-names --only-values -n user.lv.local_path /tavo"), "/tavo");
}

TEST_F(ProgramsOnCloudPaths, AclQueryFollowsTheAttributeList) {
  std::ofstream(dir_ / "plain") << "x";
  int status = 0;
  RunCommand("setfacl -m u:65534:r " + (dir_ / "f"), &status);
  ASSERT_EQ(status, 0) << "setfacl is missing (scripts/deps.sh installs acl)";
  EXPECT_EQ(Run(FixturePath("acl_query_prog") + " \"$U/f\""), "1\n");
  EXPECT_EQ(Run(FixturePath("acl_query_prog") + " \"$U/plain\""), "0\n");
}

}  // namespace

namespace {

// A local mkdir under preload keeps the caller's whole mode, set-gid and
// sticky bits included: only cloud directories have their mode reduced.
TEST(LocalMkdirUnderPreload, KeepsTheCallersMode) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 02755), 0);  // new folders inherit set-gid here
  const char* modes[] = {"0o755", "0o1777", "0o2750", "0o3777", "0o700"};
  int n = 0;
  for (const char* mode : modes) {
    std::string script = "python3 -c 'import os, sys; os.umask(0); os.mkdir(sys.argv[1], " + std::string(mode) +
                         "); print(oct(os.stat(sys.argv[1]).st_mode & 0o7777))' ";
    std::string plain = RunCommand(script + (dir / ("plain" + std::to_string(n))));
    std::string preloaded = RunCommand("LD_PRELOAD=" + PreloadPath() + " " + script + (dir / ("pre" + std::to_string(n))));
    EXPECT_FALSE(plain.empty()) << mode;
    EXPECT_EQ(preloaded, plain) << mode;
    ++n;
  }
}

}  // namespace
