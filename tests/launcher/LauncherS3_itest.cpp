// tavo-static loading its program from an object on the RADOS gateway: the
// program file is opened, read and mapped through the core's S3 back end
// (libcurl linked statically, the server reached by its numeric address).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace tavo::test;

const ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class LauncherS3 : public S3BucketClientTest {};

TEST_P(LauncherS3, ProgramsStoredInABucketRunLikeLocalOnes) {
  TempDir cacheHome;
  const char* probes[] = {"launcher_probe_static", "launcher_probe_prog"};
  for (const char* probe : probes) Put(std::string("bin/") + probe, ReadFileText(FixturePath(probe)));
  for (const char* probe : probes) {
    SCOPED_TRACE(probe);
    std::string key = std::string("bin/") + probe;
    int status = -1;
    std::string out = RunCommand(
        "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome.path() +
            "' TAVO_OPTIONS='cachehome=" + cacheHome.path() + "/' " + BinaryDir() +
            "/tavo-static s3://" + bucket_ + "/" + key + " stored-probe 'an argument' exit=6",
        &status);
    EXPECT_EQ(status, 6) << out;
    EXPECT_NE(out.find("argv=stored-probe\nargv=an argument\nargv=exit=6\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("AT_EXECFN=s3://" + bucket_ + "/" + key + "\n"), std::string::npos) << out;
  }
}

// A static program's file calls reach the bucket under both trap
// mechanisms, and in crash mode with every site patched (no call takes a
// signal): busybox's tools write, copy, list, read and remove objects, and
// gofmt lists a folder's unformatted file.
TEST_P(LauncherS3, StaticProgramsUseObjectsUnderBothTrapMechanisms) {
  const char* modes[] = {"TAVO_UDISP=1", "TAVO_UDISP=0 TAVO_SECCOMP=1", "TAVO_SECCOMP=crash"};
  int round = 0;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    TempDir cacheHome;
    std::string dir = "s3://" + bucket_ + "/tools" + std::to_string(round++);
    auto launch = [&](const std::string& arguments) {
      int status = -1;
      std::string out = RunCommand(
          std::string(mode) + " TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" +
              cacheHome.path() + "' TAVO_OPTIONS='cachehome=" + cacheHome.path() + "/' " +
              BinaryDir() + "/tavo-static " + arguments,
          &status);
      EXPECT_EQ(status, 0) << arguments << ": " << out;
      return out;
    };
    auto busybox = [&](const std::string& arguments) { return launch("/bin/busybox " + arguments); };
    Put("tools" + std::to_string(round - 1) + "/a", "one\n");
    busybox("cp " + dir + "/a " + dir + "/b");
    busybox("mkdir " + dir + "/x " + dir + "/x/y");
    busybox("mv " + dir + "/b " + dir + "/x/y/c");
    EXPECT_EQ(busybox("cat " + dir + "/x/y/c"), "one\n");
    EXPECT_EQ(busybox("sha256sum " + dir + "/x/y/c").substr(0, 8), "2c8b08da");
    EXPECT_EQ(busybox("ls " + dir), "a\nx\n");
    busybox("rm -r " + dir + "/x");
    EXPECT_EQ(busybox("ls " + dir), "a\n");

    Put("tools" + std::to_string(round - 1) + "/bad.go", "package main\nfunc  main() {}\n");
    std::string gofmt = launch("\"$(go env GOROOT)/bin/gofmt\" gofmt -l " + dir);
    EXPECT_NE(gofmt.find("bad.go"), std::string::npos) << gofmt;
  }
}

// The raw file calls of a static program (fcntl, splice, lchown, link,
// execveat by the folder's descriptor) on objects, under both trap
// mechanisms. The program forks after its uploads and the child execs:
// before, that child waited for ever on the parent's upload threads.
TEST_P(LauncherS3, FileCallsReachTheirBodiesOnObjects) {
  const std::string program = FixturePath("trap_slots_static");
  const char* modes[] = {"TAVO_UDISP=1", "TAVO_UDISP=0 TAVO_SECCOMP=1"};
  const char* lines[] = {"fcntl_getfl=1\n", "fcntl_dup_reads=1\n", "splice_from_file=1\n",
                         "lchown=1\n",      "link=1\n",            "execveat_ran=1\n",
                         "execveat_status=6\n"};
  int round = 0;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    TempDir cacheHome;
    const std::string folder = "calls" + std::to_string(round++);
    Put(folder + "/prog", ReadFileText(program));
    int status = -1;
    std::string out = RunCommand(
        "timeout 120 env " + std::string(mode) + " TAVO_CREDENTIALS='" + store_.StoreFolder() +
            "' XDG_CACHE_HOME='" + cacheHome.path() + "' TAVO_OPTIONS='cachehome=" +
            cacheHome.path() + "/' " + BinaryDir() + "/tavo-static " + program + " p files s3://" +
            bucket_ + "/" + folder,
        &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

// Inside a bucket's folder the raw getcwd answers the folder's path form,
// "/s3:/bucket/folder", and its length with the terminating zero.
TEST_P(LauncherS3, GetcwdInsideAFolderIsItsPathForm) {
  Put("cwd/dir/f", "x");
  for (const char* mode : {"TAVO_UDISP=1", "TAVO_UDISP=0 TAVO_SECCOMP=1"}) {
    SCOPED_TRACE(mode);
    TempDir cacheHome;
    int status = -1;
    std::string out = RunCommand(
        "timeout 120 env " + std::string(mode) + " TAVO_CREDENTIALS='" + store_.StoreFolder() +
            "' XDG_CACHE_HOME='" + cacheHome.path() + "' TAVO_OPTIONS='cachehome=" +
            cacheHome.path() + "/' " + BinaryDir() + "/tavo-static " +
            FixturePath("trap_slots_static") + " p cwd s3://" + bucket_ + "/cwd/dir",
        &status);
    EXPECT_EQ(status, 0) << out;
    const std::string path = "/s3:/" + bucket_ + "/cwd/dir";
    EXPECT_EQ(out, "cwd=" + path + " length=" + std::to_string(path.size() + 1) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LauncherS3, ::testing::Values("rgw"),
                         [](const auto& info) { return info.param; });

}  // namespace
