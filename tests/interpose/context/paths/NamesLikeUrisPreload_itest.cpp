// Tree tools under preload on a folder whose entries spell URIs ("s3:",
// "gs:", "testLocal:", "s3:/x"): find, chmod -R, cp -a and rm -rf touch
// that folder only, in a local folder, on the test cloud and on S3 (moto
// and the RADOS gateway), where a second bucket of the account is checked
// from outside. What went wrong: fts opens each entry relative to its
// folder's descriptor, and the entry "s3:" was taken for the root of all
// buckets, so find walked every bucket and rm -rf emptied them.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// The folder the tools work on, below a root, and what find shows of it.
const char* const kTrapEntries[] = {"", "/s3:", "/s3:/x", "/s3:/x/f", "/gs:", "/testLocal:", "/az:"};

// Makes ROOT/trap through whole paths, each made by a single mkdir or
// write: no relative step that could itself be misread.
std::string MakeTrapCommand(const std::string& root) {
  const std::string t = "'" + root + "/trap";
  return "sh -c \"mkdir " + t + "' " + t + "/s3:' " + t + "/s3:/x' " + t + "/gs:' " + t + "/testLocal:' " + t +
         "/az:' && echo data > " + t + "/s3:/x/f'\"";
}

std::set<std::string> Expected(const std::string& folder) {
  std::set<std::string> out;
  for (const char* entry : kTrapEntries) out.insert(folder + entry);
  return out;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.insert(text.substr(start, end - start));
  return out;
}

// Runs the tools on ROOT/trap with run (a command line under preload):
// find first, read-only and limited in depth, and nothing else unless it
// stayed in the folder, so that a walk that escapes stops there.
void ExpectToolsStayInTheFolder(const std::string& root,
                                const std::function<std::string(const std::string&)>& run) {
  const std::string trap = root + "/trap";
  const std::string copy = root + "/copy";
  ASSERT_EQ(run(MakeTrapCommand(root) + " 2>&1"), "");
  ASSERT_EQ(Lines(run("find '" + trap + "' -maxdepth 3 2>&1")), Expected(trap)) << "find left the folder";
  // A bucket without POSIX handling refuses the mode change of every entry:
  // the entries it names must then be the folder's own, and all of them.
  const std::string chmod = run("chmod -R go-w '" + trap + "' 2>&1");
  if (!chmod.empty()) {
    std::set<std::string> refused;
    for (const std::string& line : Lines(chmod.substr(chmod.find("chmod:")))) {
      const std::string head = "chmod: changing permissions of '", tail = "': Operation not supported";
      ASSERT_TRUE(line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
                  line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          << line;
      refused.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    EXPECT_EQ(refused, Expected(trap)) << "chmod left the folder";
  }
  EXPECT_EQ(run("cp -a '" + trap + "' '" + copy + "' 2>&1 >/dev/null | grep -v 'preserv' || true"), "");
  EXPECT_EQ(Lines(run("find '" + copy + "' 2>&1")), Expected(copy));
  EXPECT_EQ(run("cat '" + copy + "/s3:/x/f'"), "data\n");
  EXPECT_EQ(run("rm -rf '" + trap + "' '" + copy + "' 2>&1"), "");
  EXPECT_EQ(run("ls '" + root + "' 2>&1"), "beside\n");
}

class NamesLikeUris : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    std::ofstream(tmp / "beside") << "keep\n";
  }
  std::string Run(const std::string& command) {
    return RunUnderPreload("cd '" + tmp.path() + "' &&", command, "cachehome=" + (tmp / "cache") + "/");
  }
  TempDir tmp;
};

TEST_F(NamesLikeUris, ToolsStayInALocalFolder) {
  ASSERT_EQ(mkdir((tmp / "local").c_str(), 0755), 0);
  std::ofstream(tmp / "local/beside") << "keep\n";
  ExpectToolsStayInTheFolder(tmp / "local", [this](const std::string& c) { return Run(c); });
}

// A missing "$PWD/testLocal:" or "$PWD/s3:" was read as the scheme written
// after the working directory: the root of every bucket (of the test
// cloud, the machine's "/"). It is a missing local name, as without preload.
TEST_F(NamesLikeUris, MissingNamesUnderTheWorkingDirectoryStayLocal) {
  const std::string command = "sh -c 'cd \"" + tmp.path() +
                              "\" && find \"$PWD/testLocal:\" \"$PWD//s3:\" \"$PWD/gs:/\" -maxdepth 1 2>&1; echo $?'";
  EXPECT_EQ(Run(command), RunCommand(command));
}

TEST_F(NamesLikeUris, ToolsStayInATestCloudFolder) {
  ASSERT_EQ(mkdir((tmp / "cloud").c_str(), 0755), 0);
  std::ofstream(tmp / "cloud/beside") << "keep\n";
  ExpectToolsStayInTheFolder("testLocal://?" + (tmp / "cloud"), [this](const std::string& c) { return Run(c); });
  EXPECT_EQ(RunCommand("cat '" + (tmp / "beside") + "'"), "keep\n");
}

// mkdir -p changes into each folder it makes and makes the next one with
// a relative mkdir: "s3:" was taken for the root of all buckets, in a
// cloud folder (refused) and in a local one (EEXIST, then "y" was asked of
// the root as a new bucket: EPERM). A URI given whole is made the same way,
// from the scheme's "s3:" on, and keeps working.
TEST_F(NamesLikeUris, MkdirParentsInALocalAndACloudFolder) {
  ASSERT_EQ(mkdir((tmp / "cloud").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "local").c_str(), 0755), 0);
  const std::string cloudRoot = "testLocal://?" + (tmp / "cloud");
  for (const auto& [root, onDisk] : {std::pair{cloudRoot, tmp / "cloud"}, std::pair{tmp / "local", tmp / "local"}}) {
    EXPECT_EQ(Run("mkdir -p '" + root + "/made/s3:/y' '" + root + "/made/testLocal:/z' '" + root + "/made/gs:' 2>&1"),
              "")
        << root;
    struct stat st {};
    for (const char* made : {"/made/s3:/y", "/made/testLocal:/z", "/made/gs:"})
      EXPECT_EQ(stat((onDisk + made).c_str(), &st), 0) << root << made;
  }
  // Relative to a local working directory as well, and a URI given whole
  // from there is still made from the scheme's "s3:" on.
  EXPECT_EQ(Run("sh -c \"cd local && mkdir -p rel/s3:/y '" + cloudRoot + "/whole/y' && ls -A rel/s3:\" 2>&1"), "y\n");
  struct stat st {};
  EXPECT_EQ(stat((tmp / "cloud/whole/y").c_str(), &st), 0);
}

// A shell in a cloud folder hands its entries to programs as relative
// names ("rm -rf *"): "s3:" there named the root of all buckets.
TEST_F(NamesLikeUris, RelativeNamesInACloudWorkingDirectory) {
  ASSERT_EQ(mkdir((tmp / "cloud").c_str(), 0755), 0);
  std::ofstream(tmp / "cloud/beside") << "keep\n";
  const std::string root = "testLocal://?" + (tmp / "cloud");
  ASSERT_EQ(Run(MakeTrapCommand(root) + " 2>&1"), "");
  const std::string in = "bash -c \"cd '" + root + "/trap' && ";
  ASSERT_EQ(Lines(Run(in + "find * -maxdepth 2\" 2>&1")),
            (std::set<std::string>{"s3:", "s3:/x", "s3:/x/f", "gs:", "testLocal:", "az:"}));
  EXPECT_EQ(Run(in + "rm -rf * && ls -A\" 2>&1"), "");
  EXPECT_EQ(RunCommand("ls -A '" + (tmp / "cloud") + "'"), "beside\ntrap\n");
}

class NamesLikeUrisS3 : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Put("beside", "keep");
  }
};

TEST_P(NamesLikeUrisS3, ToolsTouchOnlyTheFolder) {
  ASSERT_EQ(Run("sh -c 'echo other > s3://" + other_ + "/kept' 2>&1"), "");
  const std::set<std::string> before = Keys(other_);
  ASSERT_EQ(before, std::set<std::string>{"kept"});
  ExpectToolsStayInTheFolder("s3://" + bucket_, [this](const std::string& c) { return Run(c); });
  EXPECT_EQ(Keys(other_), before);
  EXPECT_EQ(Keys(bucket_), std::set<std::string>{"beside"});
}

TAVO_S3_SERVERS(NamesLikeUrisS3);

}  // namespace
}  // namespace tavo::test
