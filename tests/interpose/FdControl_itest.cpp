// Descriptor control, copies, file-system queries, temporary files and
// fifos of real programs under preload on the test cloud: the C fixture's
// cases, then cp, python3, df, getconf and sed on the same paths.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class FdControl : public ::testing::Test {
 protected:
  std::string Run(const std::string& command, int* status = nullptr) {
    return RunCommand("export U='testLocal://?" + dir_.path() +
                          "' TAVO_OPTIONS=+debugtest LD_PRELOAD=" + PreloadPath() + "; " +
                          command + " 2>&1",
                      status);
  }
  TempDir dir_;
};

TEST_F(FdControl, FixtureCases) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  for (const char* what : {"temp", "fifo", "error", "syscall", "control", "segv", "copy"}) {
    int status = -1;
    std::string out = Run(FixturePath("fdctl_prog") + " " + what + " " + dir_.path(), &status);
    EXPECT_EQ(status, 0) << what << ":\n" << out;
  }
}

// cp and python3's shutil.copyfile (sendfile) between the test cloud and
// local files, byte-exact at lengths that are not multiples of the copy
// buffers; sed -i through a temporary file in the cloud folder.
TEST_F(FdControl, ProgramsCopyAndEditCloudFiles) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string local = dir_ / "src";
  int status = -1;
  RunCommand("head -c 2000001 /dev/urandom > " + local, &status);
  ASSERT_EQ(status, 0);
  std::string script =
      "cp " + local + " \"$U/a\" && cp \"$U/a\" \"$U/b\" && cp \"$U/b\" " + (dir_ / "back") +
      " && python3 -c 'import shutil,sys; shutil.copyfile(sys.argv[1], sys.argv[2]); "
      "shutil.copyfile(sys.argv[2], sys.argv[3])' \"$U/b\" \"$U/p\" " + (dir_ / "pback") +
      " && cmp " + local + " " + (dir_ / "back") + " && cmp " + local + " " + (dir_ / "pback") +
      " && echo ok";
  EXPECT_EQ(Run(script), "ok\n");

  // Above 16 MiB a whole copy within the store is the store's own.
  RunCommand("head -c 20971525 /dev/urandom > " + (dir_ / "big"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Run("cp \"$U/big\" \"$U/big2\" && cmp " + (dir_ / "big") + " " + (dir_ / "big2") +
                " && stat -c %s \"$U/big2\""),
            "20971525\n");

  std::ofstream(dir_ / "t") << "one\ntwo\n";
  EXPECT_EQ(Run("sed -i s/two/three/ \"$U/t\" && cat \"$U/t\""), "one\nthree\n");
}

TEST_F(FdControl, FileSystemQueriesAndMaps) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::ofstream(dir_ / "f") << "x";
  // statvfs64 and statvfs (df's call) report the capacity settings in
  // 65536-byte blocks.
  const std::string vfs =
      "python3 -c 'import os; s = os.statvfs(\"/tavo\"); print(s.f_bsize, s.f_blocks, s.f_bfree)'";
  EXPECT_EQ(Run(vfs), "65536 34359738368 17179869184\n");
  EXPECT_EQ(Run("export TAVO_OPTIONS='+debugtest total_space_override=1G free_space_override=1M'; " +
                vfs),
            "65536 16384 16\n");
  EXPECT_EQ(Run("df -B 65536 --output=size /tavo | tail -1"), "34359738368\n");
  // No longer than a directory entry holds, or a made name could not be
  // listed.
  EXPECT_EQ(Run("getconf NAME_MAX \"$U/f\""), "255\n");
  EXPECT_EQ(Run("python3 -c 'import mmap,sys\n"
                "f = open(sys.argv[1], \"rb\")\n"
                "print(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)[:])' \"$U/f\""),
            "b'x'\n");
}

}  // namespace
