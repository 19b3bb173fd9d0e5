// The exec and spawn bodies on a private context: bad pointers are refused
// before anything changes, a failed exec returns with the process intact,
// and a spawn runs the program.
#include "interpose/bodies/process/ExecBodies.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/EnvMap.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

class ExecBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = MakeContext(settings);
    ctx->SetWorkingDirectoryState("s3://b/d", "/tavo/s3/b/d", "/tmp", false);
  }
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx;
  char path_[10] = "PATH=/bin";
  char* env[2] = {path_, nullptr};
};

TEST_F(ExecBodiesTest, BadPointersFailBeforeTheEnvironmentMapChanges) {
  char* const* volatile badVector = reinterpret_cast<char* const*>(8);
  char* badEntries[] = {reinterpret_cast<char*>(8), nullptr};
  const char* volatile badPath = reinterpret_cast<const char*>(8);
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  const struct {
    const char* path;
    char* const* argv;
    char* const* envp;
  } cases[] = {
      {"/bin/true", badVector, env}, {"/bin/true", argv, badVector},
      {badPath, argv, env},          {"/bin/true", badEntries, env},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ExecBody(ctx.get(), c.path, c.argv, c.envp), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  EXPECT_FALSE(GetEnvMap().Flags("__TAVO_PWD__").has_value());
}

TEST_F(ExecBodiesTest, FailedExecReturnsItsErrorAndSpawnRunsTheProgram) {
  char arg0[] = "missing";
  char* argv[] = {arg0, nullptr};
  errno = 0;
  EXPECT_EQ(ExecBody(ctx.get(), "/nonexistent/missing", argv, env), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(ExecveatBody(ctx.get(), AT_FDCWD, "", argv, env, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  char sh[] = "sh", dashC[] = "-c", script[] = "test \"$__TAVO_PWD__\" = /tavo/s3/b/d";
  char* shArgv[] = {sh, dashC, script, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(PosixSpawnBody(ctx.get(), &pid, "/bin/sh", nullptr, nullptr, shArgv, env, false), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the child got the directory
}

}  // namespace
