// The path decisions of traced programs: the canonical form the mount
// mirrors, the mount folder in front, and which calls go through the mount.
// No context serves in this process, so paths are routed as written.
#include "interpose/ptrace/PathRedirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "interpose/ptrace/FuseMount.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/TraceeAccess.h"

namespace {

int gAcquired = 0;
bool gMountWorks = true;

std::shared_ptr<FuseMountLifetime> FakeMount() {
  ++gAcquired;
  return FuseMountLifetime::ForTest(MountFolderPath(), gMountWorks);
}

class PathRedirect : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/redirect_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ResetMountFolderForTest();
    SetMountAt("/tmp/m", 1);
    ResetRedirectStateForTest();
    SetMountSourceForTest(FakeMount);
    gAcquired = 0;
    gMountWorks = true;
  }
  void TearDown() override {
    SetMountSourceForTest(nullptr);
    ResetRedirectStateForTest();
    ResetMountFolderForTest();
    (void)system(("rm -rf --one-file-system " + dir_).c_str());
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  bool Needs(const std::string& path, int kind = kRedirectPlain, int pid = 4242) {
    std::shared_ptr<FuseMountLifetime> ref;
    PTraceDataSysCall stop(pid, &dispatcher_, 0);
    return NeedsMount(ref, path, stop, kind, -100);
  }

  std::string dir_;
  PTraceDispatcher dispatcher_;
};

TEST_F(PathRedirect, CanonicalFormsOfCloudLocalAndRelativePaths) {
  EXPECT_EQ(CanonicalPath("s3://bkt/a", false), "/tavo//s3/bkt/a");
  EXPECT_EQ(PrependMount(CanonicalPath("s3://bkt/x", false)), "/tmp/m/tavo//s3/bkt/x");
  EXPECT_EQ(CanonicalPath("/tavo/s3/bkt/a/", false), "/tavo/s3/bkt/a/");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char real[4096];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  EXPECT_EQ(CanonicalPath("file", false), std::string(real) + "/file");
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(PathRedirect, LinksResolvedUnlessTheLastIsKeptAndACycleEnds) {
  Touch("target");
  ASSERT_EQ(symlink("target", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/b").c_str(), (dir_ + "/a").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/a").c_str(), (dir_ + "/b").c_str()), 0);
  char real[4096];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  const std::string base = real;
  EXPECT_EQ(CanonicalPath(dir_ + "/link", false), base + "/target");
  EXPECT_EQ(CanonicalPath(dir_ + "/link", true), base + "/link");
  const std::string cycle = CanonicalPath(dir_ + "/a", false);
  EXPECT_TRUE(cycle == base + "/a" || cycle == base + "/b") << cycle;
}

TEST_F(PathRedirect, MountFolderDevAndProcStayOutside) {
  for (const char* path : {"/dev/null", "/proc/self/fd", "/tmp/m/tavo/x"}) {
    EXPECT_FALSE(IsMountable(path)) << path;
    EXPECT_EQ(PrependMount(path), path);
  }
  EXPECT_EQ(StripMountFolder("/tmp/m/tavo/s3/bkt/d"), "/tavo/s3/bkt/d");
  EXPECT_EQ(StripMountFolder("/tmp/mx/d"), "/tmp/mx/d");
}

TEST_F(PathRedirect, CloudAndVirtualRootPathsStartTheMount) {
  struct Case {
    const char* path;
    bool needs;
  } cases[] = {
      {"/home/u/file", false}, {"/tavox", false}, {"/tavo", true},
      {"/tavo/s3/bkt", true},  {"s3://b/k", true},
  };
  for (const Case& c : cases) {
    ResetRedirectStateForTest();
    EXPECT_EQ(Needs(c.path), c.needs) << c.path;
  }
}

TEST_F(PathRedirect, ARedirectedPidGoesThroughTheMountForEveryPath) {
  EXPECT_FALSE(Needs("/dev/null"));
  EXPECT_TRUE(Needs("/tavo/s3/b"));
  EXPECT_TRUE(IsRedirectedPid(4242));
  EXPECT_TRUE(Needs("/dev/null"));
  EXPECT_FALSE(Needs("/dev/null", kRedirectPlain, 4343));
  // A handler that once redirected redirects any pid's paths.
  std::shared_ptr<FuseMountLifetime> ref;
  PTraceDataSysCall other(4444, &dispatcher_, 0);
  EXPECT_TRUE(NeedsMount(ref, "/tavo/x", other, kRedirectPlain, -100));
  PTraceDataSysCall third(4545, &dispatcher_, 0);
  EXPECT_TRUE(NeedsMount(ref, "/etc/hosts", third, kRedirectPlain, -100));
}

TEST_F(PathRedirect, AFailedMountTurnsRedirectionOffForLaterDecisions) {
  gMountWorks = false;
  EXPECT_FALSE(Needs("/tavo/s3/b"));
  EXPECT_FALSE(Needs("/tavo/s3/b"));
  EXPECT_EQ(gAcquired, 1);
}

TEST_F(PathRedirect, GenomicFilesRedirectedByTheirCompanions) {
  Touch("reads.qkbam");
  Touch("there.bam");
  Touch("there.qkbam");
  ASSERT_EQ(mkdir((dir_ + "/holds").c_str(), 0700), 0);
  std::ofstream(dir_ + "/holds/s.fasterq") << "x";
  ASSERT_EQ(mkdir((dir_ + "/only").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/only/s.fasterq").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int kind;
    bool needs;
  } cases[] = {
      {dir_ + "/reads.bam", kRedirectPlain, true},
      {dir_ + "/lonely.bam", kRedirectPlain, false},
      {dir_ + "/there.bam", kRedirectPlain, false},
      {dir_ + "/out.cram", kRedirectCreate, true},
      {dir_ + "/holds", kRedirectOpenDirectory, true},
      {dir_ + "/only", kRedirectOpenDirectory, false},
      {".bam", kRedirectCreate, false},
      {dir_ + "/d/.bam", kRedirectCreate, true},
  };
  for (const Case& c : cases) {
    ResetRedirectStateForTest();
    EXPECT_EQ(Needs(c.path, c.kind), c.needs) << c.path;
  }
}

}  // namespace
