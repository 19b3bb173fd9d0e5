// Programs started from a shell inside a cloud folder, on the test cloud
// and on POSIX buckets of moto and the RADOS gateway: git, python's venv
// and rsync join names to the working directory they inherit (getcwd, or
// PWD when it names the same folder), so the folder must reach them in an
// absolute form whether the shell entered it as a URI or through the
// virtual root. What went wrong: they inherited "s3://b/dir"; git init
// refused ".../repo/s3:", venv refused the ":" and git gc, which folds "//",
// made a folder named "s3:".
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "metadata/MetadataHelpers.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ServerTest.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr const char* kTestCloud = "testcloud";

// $1: the cloud folder as the shell enters it; $2: a local folder that
// rsync copies the repository into. One line per step.
constexpr const char* kWorkflow = R"sh(cd "$1" || exit 9
/bin/pwd
git -c init.defaultBranch=main init -q repo; echo "init $?"
cd repo || exit 8
echo hi > f
git add f; echo "add $?"
git -c user.name=t -c user.email=t@example.com commit -qm one; echo "commit $?"
git gc -q; echo "gc $?"
git fsck --no-progress >/dev/null; echo "fsck $?"
cd ..
git clone -q repo clone; echo "clone $(cat clone/f)"
/usr/bin/python3 -m venv --without-pip venv; echo "venv $?"
rsync -a repo "$2"; echo "rsync $?"
)sh";

class StartedProgramsTest : public S3ServerTest {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    if (GetParam() == kTestCloud) return;
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    PairPosixBucket(creds_);
  }

  // The cloud folder `name` as a URI and through the virtual root.
  std::string Uri(const std::string& name) const {
    return GetParam() == kTestCloud ? "testLocal://?" + (backing_ / name) : "s3://" + bucket_ + "/" + name;
  }
  std::string Rooted(const std::string& name) const {
    return GetParam() == kTestCloud ? "/tavo/testLocal/?" + (backing_ / name)
                                    : "/tavo/s3/" + bucket_ + "/" + name;
  }

  // Every name the cloud holds, as a path from its top, seen from outside
  // (the bucket's own listing, the test cloud's folder).
  std::set<std::string> CloudNames() {
    std::set<std::string> names;
    if (GetParam() == kTestCloud) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(backing_.path()))
        names.insert(e.path().lexically_relative(backing_.path()).string());
      return names;
    }
    for (const std::string& key : ListKeys()) {
      // The POSIX handling's own records.
      if (key.find(kHiddenFolderMarker) != std::string::npos) continue;
      // A key names its folders too.
      for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        names.insert(key.substr(0, slash));
      if (key.back() != '/') names.insert(key);
    }
    return names;
  }

  // A command line under preload, started in a local folder of its own;
  // its output.
  std::string Preloaded(const std::string& command) {
    for (const char* folder : {"home", "kernel-cwd", "out"}) std::filesystem::create_directories(scratch_ / folder);
    const std::string environment = "cd " + (scratch_ / "kernel-cwd") + " && HOME=" + (scratch_ / "home") +
                                    " GIT_CONFIG_NOSYSTEM=1 TAVO_CREDENTIALS=" + creds_.StoreFolder() +
                                    " XDG_CACHE_HOME=" + (scratch_ / "cache");
    return RunUnderPreload(environment, command + " 2>&1", "cachehome=" + (scratch_ / "cache") + "/");
  }

  // The workflow's lines, from bash after cd into `entered`.
  std::string RunWorkflow(const std::string& entered) {
    WriteFileText(scratch_ / "workflow.sh", kWorkflow);
    return Preloaded("bash " + (scratch_ / "workflow.sh") + " '" + entered + "' " + (scratch_ / "out"));
  }

  CredentialStoreFixture creds_;
  TempDir backing_;  // the test cloud's objects
  TempDir scratch_;  // local: the script, the shell's kernel working directory, rsync's copy
};

TEST_P(StartedProgramsTest, GitVenvAndRsyncWorkInAFolderEnteredEitherWay) {
  struct Form {
    const char* name;
    bool asUri;
  };
  for (const Form form : {Form{"entered-as-uri", true}, Form{"entered-rooted", false}}) {
    SCOPED_TRACE(form.name);
    const std::string folder = form.asUri ? Uri(form.name) : Rooted(form.name);
    ASSERT_EQ(Preloaded("mkdir '" + Uri(form.name) + "'"), "");
    // The child's getcwd answers the folder through the virtual root.
    EXPECT_EQ(RunWorkflow(folder), Rooted(form.name) +
                                       "\ninit 0\nadd 0\ncommit 0\ngc 0\nfsck 0\nclone hi\nvenv 0\nrsync 0\n");
    EXPECT_EQ(ReadFileText(scratch_ / "out/repo/f"), "hi\n");
    EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "out/repo/.git/objects"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "kernel-cwd"));
    std::filesystem::remove_all(scratch_ / "out/repo");
  }
  std::set<std::string> twoLevels;
  for (const std::string& name : CloudNames()) {
    // No name made of a URI anywhere.
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
    twoLevels.insert(name.substr(0, name.find('/', name.find('/') + 1)));
  }
  // Nothing beside what the steps made.
  EXPECT_EQ(twoLevels, (std::set<std::string>{"entered-as-uri", "entered-as-uri/clone", "entered-as-uri/repo",
                                              "entered-as-uri/venv", "entered-rooted", "entered-rooted/clone",
                                              "entered-rooted/repo", "entered-rooted/venv"}));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StartedProgramsTest, ::testing::Values(kTestCloud, "moto", "rgw"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace tavo::test
