// tavo-static loading its program from an object on the RADOS gateway: the
// program file is opened, read and mapped through the core's S3 back end
// (libcurl linked statically, the server reached by its numeric address).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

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
    // A pipeline: the shell's vfork children exec cat and wc.
    EXPECT_EQ(busybox("sh -c 'cat " + dir + "/x/y/c | wc -c'"), "4\n");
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

// The times and extended-attribute calls answer on objects as they answer
// a dynamic program under preload: the same program, built dynamic and run
// under preload, and built static and run under the launcher.
TEST_P(LauncherS3, AttributeCallsAnswerAsUnderPreload) {
  const std::vector<std::string> keys = {"futimesat", "xattr_set_get", "xattr_listed",
                                         "xattr_removed"};
  auto linesOf = [&](const std::string& out) {
    std::string picked;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      for (const std::string& key : keys)
        if (line.rfind(key + "=", 0) == 0) picked += line + "\n";
    return picked;
  };
  TempDir cacheHome;
  const std::string options = "cachehome=" + cacheHome.path() + "/";
  const std::string environment =
      "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome.path() + "'";
  Put("preload/prog", ReadFileText(FixturePath("trap_slots_static")));
  std::string underPreload = linesOf(RunUnderPreload(
      "timeout 120 env " + environment,
      FixturePath("trap_slots_prog") + " files s3://" + bucket_ + "/preload", options));
  ASSERT_EQ(std::count(underPreload.begin(), underPreload.end(), '\n'), 4) << underPreload;
  const char* modes[] = {"TAVO_UDISP=1", "TAVO_UDISP=0 TAVO_SECCOMP=1"};
  int round = 0;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    const std::string folder = "attributes" + std::to_string(round++);
    Put(folder + "/prog", ReadFileText(FixturePath("trap_slots_static")));
    int status = -1;
    std::string out = RunCommand("timeout 120 env " + std::string(mode) + " " + environment +
                                     " TAVO_OPTIONS='" + options + "' " + BinaryDir() +
                                     "/tavo-static " + FixturePath("trap_slots_static") +
                                     " p files s3://" + bucket_ + "/" + folder,
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(linesOf(out), underPreload) << out;
  }
}

// The static-pie and musl probes write, seek, read, stat, list and map an
// object through their own C library. The object is there with the same
// bytes before the probe rewrites it: just after the close, while the
// upload runs, a listing may still miss a new object and a stat may
// still give a rewritten one's old size (a dynamic program under preload
// sees the same).
TEST_P(LauncherS3, ProbesUseAnObject) {
  const char* modes[] = {"TAVO_UDISP=1", "TAVO_UDISP=0 TAVO_SECCOMP=1"};
  int round = 0;
  for (const char* mode : modes)
  for (const char* probe : {"launcher_probe_static_pie", "launcher_probe_musl"}) {
    SCOPED_TRACE(std::string(mode) + ", " + probe);
    TempDir cacheHome;
    const std::string folder = "probe" + std::to_string(round++);
    Put(folder + "/probe-file", "0123456789abcdef");
    int status = -1;
    std::string out = RunCommand(
        "timeout 120 env " + std::string(mode) + " TAVO_CREDENTIALS='" + store_.StoreFolder() +
            "' XDG_CACHE_HOME='" + cacheHome.path() + "' TAVO_OPTIONS='cachehome=" +
            cacheHome.path() + "/' " + BinaryDir() + "/tavo-static " + FixturePath(probe) +
            " p files s3://" + bucket_ + "/" + folder,
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "write=1\nseek_read=1\nstat=1\nreaddir=1\nmmap=1\n");
    EXPECT_EQ(GetBody(folder + "/probe-file"), "0123456789abcdef");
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
