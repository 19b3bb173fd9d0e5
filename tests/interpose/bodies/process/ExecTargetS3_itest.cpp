// Programs stored on a POSIX bucket, started from an intercepted bash: a
// script with execute permission runs through its "#!" interpreter, one
// without fails with EACCES; and a program named samtools is handed its
// object arguments in the router's form when the bucket is paired.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ServerTest.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class ExecTargetS3Test : public S3ServerTest {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    PairPosixBucket(creds_);
  }

  std::string Bash(const std::string& script) {
    int status = -1;
    std::string out = RunCommand("cd " + scratch_.path() + " && env TAVO_CREDENTIALS=" +
                                     creds_.StoreFolder() + " XDG_CACHE_HOME=" + (scratch_ / "cache") +
                                     " LD_PRELOAD=" + PreloadPath() + " TAVO_OPTIONS='cachehome=" +
                                     (scratch_ / "cache") + "/' bash -c '" + script + "' 2>&1",
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  CredentialStoreFixture creds_;
  TempDir scratch_;
};

TEST_P(ExecTargetS3Test, ScriptsRunThroughTheirInterpreter) {
  WriteFileText(scratch_ / "run.sh", "#!/bin/sh\necho \"script:$0:$*\"\n");
  ASSERT_EQ(Bash("cp run.sh " + Uri("run.sh") + " && cp run.sh " + Uri("ro.sh") + " && chmod 755 " +
                 Uri("run.sh") + " && chmod 644 " + Uri("ro.sh")),
            "");
  EXPECT_EQ(Bash(Uri("run.sh") + " a b"), "script:" + Uri("run.sh") + ":a b\n");
  EXPECT_EQ(Bash(Uri("ro.sh")), "status 126: bash: line 1: " + Uri("ro.sh") + ": Permission denied\n");
}

TEST_P(ExecTargetS3Test, ObjectArgumentsOfSamtoolsTakeTheRouterForm) {
  WriteFileText(scratch_ / "args.c",
                "#include <stdio.h>\nint main(int c, char** v) { for (int i = 1; i < c; ++i) "
                "printf(\"%s\\n\", v[i]); }\n");
  int status = -1;
  RunCommand("gcc -o " + (scratch_ / "samtools") + " " + (scratch_ / "args.c"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Bash("./samtools view " + Uri("k.bam") + " s3://not-paired-bucket/k.bam -fs3://b/k"),
            "view\n/s3:/" + bucket_ + "/k.bam\ns3://not-paired-bucket/k.bam\n-fs3://b/k\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ExecTargetS3Test, ::testing::Values("moto"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace tavo::test
