// The environment of started programs: which programs lose the preload,
// the launcher's argument vector, TAVO_OPTIONS with the child options, and
// whether the child will adopt exported descriptors.
#include "interpose/exec/ExecEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interpose/context/AlternateFS.h"
#include "tests/support/ContextFixture.h"

namespace {

std::vector<std::string> Strings(char* const* v) {
  std::vector<std::string> out;
  for (; v && *v; ++v) out.emplace_back(*v);
  return out;
}

TEST(ExecEnvironment, PassThroughProgramsByBaseName) {
  const struct {
    const char* path;
    bool passThrough;
  } cases[] = {
      {"/lib/x86_64-linux-gnu/libc.so.6", true}, {"libc.so", true}, {"/usr/bin/tavomgr", true},
      {"tavo-creds", true},  {"/opt/tavomgr/bin/ls", false}, {"/usr/bin/tavomgr2", false},
      {"/bin/sh", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExecPassThroughProgram(c.path), c.passThrough) << c.path;
}

TEST(ExecEnvironment, LauncherArgumentVectors) {
  char a0[] = "prog", a1[] = "x", a2[] = "y";
  char* argv[] = {a0, a1, a2, nullptr};
  const struct {
    const char* launcher;
    const char* interpreter;
    const char* interpreterArg;
    std::vector<std::string> expected;
  } cases[] = {
      {"/opt/t/tavo-static", nullptr, nullptr,
       {"/opt/t/tavo-static", "/c/prog", "prog", "x", "y"}},
      {"/opt/t/tavo-static", "/bin/sh", "-e",
       {"/opt/t/tavo-static", "/bin/sh", "/bin/sh", "-e", "./s.sh", "x", "y"}},
      {"", "/bin/sh", nullptr, {"/bin/sh", "./s.sh", "x", "y"}},
      {"", nullptr, nullptr, {"prog", "x", "y"}},
  };
  for (const auto& c : cases) {
    ExecVectors vectors;
    char* const* args = argv;
    const char* first = BuildLauncherArgv(&args, vectors, "./s.sh", "/c/prog", c.launcher,
                                          c.interpreter, c.interpreterArg);
    EXPECT_EQ(Strings(args), c.expected);
    EXPECT_STREQ(first, c.expected[0].c_str());
  }
}

TEST(ExecEnvironment, ChildOptionsFollowTheCallersValue) {
  char path[] = "PATH=/bin", opts[] = "TAVO_OPTIONS=+debugtest", home[] = "HOME=/h";
  char* env[] = {path, opts, home, nullptr};
  ExecVectors vectors;
  char** out = MergeChildOptions(vectors, env, " twine=x");
  EXPECT_EQ(Strings(out),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "TAVO_OPTIONS=+debugtest twine=x"}));
  ExecVectors untouched;
  char* bare[] = {path, nullptr};
  // Neither a value of the caller's nor of this process: nothing to add.
  if (!GetEnvMap().Get("TAVO_OPTIONS")) {
    EXPECT_EQ(MergeChildOptions(untouched, bare, ""), bare);
  }
}

TEST(ExecEnvironment, ChildPipesSetting) {
  const struct {
    std::vector<std::string> env;
    bool own;
    bool pipes;
  } cases[] = {
      {{"PATH=/bin"}, true, true},
      // No options text: the child starts with the default, not this process's setting.
      {{"PATH=/bin"}, false, true},
      {{"TAVO_OPTIONS=-pipes"}, true, false},
      {{"TAVO_OPTIONS=+pipes", "ZimraViewMode=-pipes"}, true, true},
      {{"ZimraViewMode=-pipes", "TAVO_OPTIONS=+debugtest"}, true, true},  // TAVO_OPTIONS wins wherever
      {{"ZimraViewMode=+pipes", "ZimraViewMode=-pipes"}, true, false},    // the last view mode
  };
  for (const auto& c : cases) {
    std::vector<char*> env;
    std::vector<std::string> texts = c.env;
    for (auto& t : texts) env.push_back(t.data());
    env.push_back(nullptr);
    EXPECT_EQ(ParseChildOptions(env.data(), c.own), c.pipes) << texts[0] << " own " << c.own;
  }
}

TEST(ExecEnvironment, EnvironCopyIsSeparate) {
  char** copy = CopyEnviron();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Strings(copy), Strings(GetEnviron()));
  if (copy[0]) {
    EXPECT_NE(copy[0], GetEnviron()[0]);
  }
  FreeEnvironCopy(copy);
}

TEST(ExecEnvironment, PassThroughProgramsLoseThePreload) {
  GlobalOptions settings = tavo::test::DefaultSettings();
  settings.skip32Bit = 2;  // also say so
  auto ctx = tavo::test::MakeContext(settings);
  char preload[] = "LD_PRELOAD=/x/preload.so", opts[] = "TAVO_OPTIONS=+debugtest";
  char* env[] = {preload, opts, nullptr};
  ExecVectors stripped;
  testing::internal::CaptureStderr();
  char** out = PrepareExecEnvironment(ctx.get(), "/usr/bin/tavomgr", env, stripped,
                                      kExecKindByPath, true, StartKind::kExec);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Disabling tavo LD_PRELOAD before starting incompatible /usr/bin/tavomgr\n");
  EXPECT_EQ(Strings(out), std::vector<std::string>{"TAVO_OPTIONS=+debugtest"});
  ExecVectors kept;
  out = PrepareExecEnvironment(ctx.get(), "/bin/sh", env, kept, kExecKindByPath, false,
                               StartKind::kExec);
  EXPECT_EQ(Strings(out), Strings(env));
  // Interception off: the environment as given.
  EXPECT_EQ(PrepareExecEnvironment(nullptr, "/usr/bin/tavomgr", env, kept, kExecKindByPath, true,
                                   StartKind::kExec),
            env);
}

// The cloud working directory reaches started programs in an absolute
// form, so their getcwd answers one. What went wrong: children got the
// router's "s3://b/d" whatever form the parent had entered.
TEST(ExecEnvironment, CloudWorkingDirectoryGoesToStartedProgramsAbsolute) {
  const struct {
    const char* cloudCwd;
    const char* shownCwd;
    bool cloudSwitch;
    const char* passed;  // __TAVO_PWD__; null: removed
  } cases[] = {
      {"s3://b/d", "/tavo/s3/b/d", true, "/tavo/s3/b/d"},
      {"s3://b/d", "s3://b/d", true, "/tavo/s3/b/d"},  // entered as a URI
      {"s3://b/d", "s3:/b/d", true, "/tavo/s3/b/d"},   // as a shell folds it
      {"testLocal://?/tmp/x", "testLocal://?/tmp/x", true, "/tavo/testLocal/?/tmp/x"},
      {"/tavo", "/tavo", true, "/tavo"},          // the virtual root itself
      {"s3://b/d", "s3://b/d", false, "s3://b/d"},  // no virtual root to name it by
      {"", "/tmp", true, nullptr},
  };
  char path[] = "PATH=/bin";
  char* env[] = {path, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shownCwd);
    GlobalOptions settings = tavo::test::DefaultSettings();
    settings.cloud = c.cloudSwitch;
    auto ctx = tavo::test::MakeContext(settings);
    ctx->SetWorkingDirectoryState(c.cloudCwd, c.shownCwd, "/tmp", false);
    ExportCloudCwdToEnv(ctx.get());
    EnvPointers pointers;
    EnvStore store;
    std::vector<std::string> expected{"PATH=/bin"};
    if (c.passed) expected.push_back(std::string("__TAVO_PWD__=") + c.passed);
    EXPECT_EQ(Strings(GetEnvMap().BuildExecEnvironment(pointers, store, env)), expected);
  }
}

// A shell that entered "s3://b/d" exports that text as PWD; git prefers PWD
// to getcwd when both stat alike and joined names to the URI. A PWD that is
// not absolute gives way to the inherited form; an absolute one stays.
TEST(ExecEnvironment, PwdThatIsNotAbsoluteTakesTheInheritedForm) {
  auto ctx = tavo::test::MakeContext(tavo::test::DefaultSettings());
  const struct {
    const char* cloudCwd;
    const char* pwd;
    const char* started;
  } cases[] = {
      {"s3://b/d", "PWD=s3://b/d", "PWD=/tavo/s3/b/d"},
      {"s3://b/d", "PWD=", "PWD=/tavo/s3/b/d"},
      {"s3://b/d", "PWD=/home/u/link-to-d", "PWD=/home/u/link-to-d"},
      {"", "PWD=s3://b/d", "PWD=s3://b/d"},  // no cloud directory passed on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd);
    ctx->SetWorkingDirectoryState(c.cloudCwd, c.cloudCwd, "/tmp", false);
    ExportCloudCwdToEnv(ctx.get());
    std::string pwd = c.pwd;
    char* env[] = {pwd.data(), nullptr};
    ExecVectors vectors;
    std::vector<std::string> started = Strings(BuildStartEnvironment(vectors, env));
    EXPECT_EQ(started.front(), c.started);
  }
}

}  // namespace
