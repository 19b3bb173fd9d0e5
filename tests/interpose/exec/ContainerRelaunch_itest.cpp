// docker run under preload with TAVO_INTERCEPT_DOCKER=1 re-executes the
// client with the mounts and variables the container needs, says which
// credentials folder the container reads, and runs once only. The client
// here is a dynamic program named docker that prints its arguments; then
// a real container, started through a docker shim over podman, reads a
// POSIX bucket through the preload that its ld.so.preload names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ServerTest.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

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

// podman with runc and cgroupfs (crun refuses the hybrid cgroups of such
// machines), limits within the hard ones, the host's network and a root
// folder whose /usr is the host's, bound read-only: no image is needed.
constexpr char kContainerOptions[] =
    "--rm --network host --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 -v /usr:/usr:ro";

// A dynamic docker client that hands its command to podman, without the
// preload (podman's own work is not the test's).
constexpr char kDockerShim[] = R"c(#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int c, char** v) {
  char* a[c + 8];
  int n = 0;
  a[n++] = "podman"; a[n++] = "--runtime"; a[n++] = "runc";
  a[n++] = "--cgroup-manager"; a[n++] = "cgroupfs";
  for (int i = 1; i < c; ++i) a[n++] = v[i];
  a[n] = 0;
  unsetenv("LD_PRELOAD");
  execvp("podman", a);
  perror("podman");
  return 127;
}
)c";

class ContainerTest : public S3ServerTest {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    if (RunCommand("command -v podman && command -v runc").empty())
      GTEST_SKIP() << "podman or runc is not installed (scripts/deps.sh installs them)";
    for (const char* folder : {"root/usr", "root/etc", "root/tmp", "root/proc", "root/dev", "root/sys",
                               "root/opt", "root/tavo", "root/root"})
      std::filesystem::create_directories(dir_ / folder);
    for (const char* link : {"bin", "lib", "lib64", "sbin"})
      std::filesystem::create_symlink(std::string("usr/") + link, dir_ / ("root/" + std::string(link)));
    int status = -1;
    std::string out = RunCommand("podman --runtime runc --cgroup-manager cgroupfs run " +
                                     std::string(kContainerOptions) + " --rootfs " + (dir_ / "root") +
                                     " true 2>&1",
                                 &status);
    if (status != 0) GTEST_SKIP() << "podman cannot run a container here: " << out;
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    PairPosixBucket(creds_);
  }

  CredentialStoreFixture creds_;
  TempDir dir_;
};

TEST_P(ContainerTest, TheContainersProgramsAreIntercepted) {
  Put("k", "from the bucket\n");
  const std::string tree = dir_ / "tree";
  int status = -1;
  RunCommand("cmake --install " + BinaryDir() + " --prefix " + tree + " >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  WriteFileText(dir_ / "docker.c", kDockerShim);
  RunCommand("gcc -o " + (dir_ / "docker") + " " + (dir_ / "docker.c"), &status);
  ASSERT_EQ(status, 0);
  WriteFileText(dir_ / "run.sh", "exec ./docker run " + std::string(kContainerOptions) + " --rootfs " +
                                     (dir_ / "root") + " sh -c \"cat s3://" + bucket_ +
                                     "/k; ls -l /tavo/s3/" + bucket_ + "\"\n");
  std::string out = RunCommand("cd " + dir_.path() + " && env TAVO_INTERCEPT_DOCKER=1 TAVO_CREDENTIALS=" +
                                   creds_.StoreFolder() + " LD_PRELOAD=" + tree +
                                   "/lib/preload.so bash run.sh 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("tavo: WARNING: the container reads every credential in " + creds_.Home()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("from the bucket\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" k\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Servers, ContainerTest, ::testing::Values("moto"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace tavo::test
