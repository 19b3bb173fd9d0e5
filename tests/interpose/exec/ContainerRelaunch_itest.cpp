// docker run under preload with TAVO_INTERCEPT_DOCKER=1 re-executes the
// client with the mounts and variables the container needs, says which
// credentials folder the container reads, and runs once only. The client
// here is a dynamic program named docker that prints its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

TEST(ContainerRelaunch, DockerRunIsRelaunchedOnce) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  WriteFileText(dir / "docker.c",
                "#include <stdio.h>\n#include <stdlib.h>\n"
                "int main(int c, char** v) { for (int i = 0; i < c; ++i) printf(\"%s\\n\", v[i]);"
                " printf(\"again=%s\\n\", getenv(\"TAVO_INTERCEPT_DOCKER\") ? \"yes\" : \"no\"); }\n");
  int status = -1;
  RunCommand("gcc -o " + (dir / "docker") + " " + (dir / "docker.c") + " && cp " + (dir / "docker") +
                 " " + (dir / "mydocker"),
             &status);
  ASSERT_EQ(status, 0);
  std::filesystem::create_directories(dir / "creds");
  const std::string preload = std::filesystem::canonical(PreloadPath());
  const std::string lib = preload.substr(0, preload.rfind('/'));
  const std::string prefix = lib.substr(0, lib.rfind('/') + 1);
  const std::string run = "cd " + dir.path() + " && env TAVO_CREDENTIALS=" + (dir / "creds") +
                          " TAVO_OPTIONS=a TAVO_DOCKER_OPTIONS=b LD_PRELOAD=" + preload + " ";
  EXPECT_EQ(RunCommand(run + "TAVO_INTERCEPT_DOCKER=1 ./docker run -it image sh 2>&1"),
            "tavo: WARNING: the container reads every credential in " + (dir / "creds") +
                "/bindpoint/ (bound read-only)\n./docker\nrun\n-v\n" + prefix + ":/opt/tavo:ro\n-v\n" +
                prefix + "etc/ld.so.preload:/etc/ld.so.preload:ro\n-v\n" + (dir / "creds") +
                "/bindpoint/:/opt/tavo-config/creds/bindpoint/:ro\n-e\n"
                "TAVO_CREDENTIALS=/opt/tavo-config/creds\n-e\nTAVO_OPTIONS=b\n--tmpfs\n/tavodb\n-it\n"
                "image\nsh\nagain=no\n");
  EXPECT_EQ(RunCommand(run + "TAVO_INTERCEPT_DOCKER=1 ./docker run 2>&1"), "./docker\nrun\nagain=yes\n");
  EXPECT_EQ(RunCommand(run + "TAVO_INTERCEPT_DOCKER=1 ./mydocker run x 2>&1"),
            "./mydocker\nrun\nx\nagain=yes\n");
  EXPECT_EQ(RunCommand(run + "TAVO_INTERCEPT_DOCKER=true ./docker run x 2>&1"),
            "./docker\nrun\nx\nagain=yes\n");
}

}  // namespace
}  // namespace tavo::test
