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

INSTANTIATE_TEST_SUITE_P(Servers, LauncherS3, ::testing::Values("rgw"),
                         [](const auto& info) { return info.param; });

}  // namespace
