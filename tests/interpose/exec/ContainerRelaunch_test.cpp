// Which docker commands are relaunched, and with what: the bind mounts,
// the credentials location, the container's option text and a tmpfs
// before the caller's own arguments.
#include "interpose/exec/ContainerRelaunch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::optional<DockerRelaunch> Plan(std::vector<const char*> argv, std::vector<const char*> envp) {
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  return PlanDockerRelaunch(int(argv.size() - 1), const_cast<char* const*>(argv.data()),
                            const_cast<char* const*>(envp.data()), "/opt/x/lib/preload.so",
                            "/home/u/.config/tavo/creds/bindpoint/");
}

TEST(ContainerRelaunch, TheRelaunchedCommand) {
  auto plan = Plan({"docker", "run", "-it", "image", "sh"},
                   {"A=1", "TAVO_INTERCEPT_DOCKER=1", "TAVO_OPTIONS=+debugtest"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->arguments,
            (std::vector<std::string>{
                "docker", "run", "-v", "/opt/x/:/opt/tavo:ro", "-v",
                "/opt/x/etc/ld.so.preload:/etc/ld.so.preload:ro", "-v",
                "/home/u/.config/tavo/creds/bindpoint/:/opt/tavo-config/creds/bindpoint/:ro", "-e",
                "TAVO_CREDENTIALS=/opt/tavo-config/creds", "-e", "TAVO_OPTIONS=+debugtest",
                "--tmpfs", "/tavodb", "-it", "image", "sh"}));
  // The relaunched client does not relaunch again.
  EXPECT_EQ(plan->environment, (std::vector<std::string>{"A=1", "TAVO_OPTIONS=+debugtest"}));
}

TEST(ContainerRelaunch, OnlyDockerRunWhenAskedExactly) {
  const std::vector<const char*> asked = {"TAVO_INTERCEPT_DOCKER=1"};
  const struct {
    std::vector<const char*> argv;
    std::vector<const char*> envp;
    bool relaunched;
  } cases[] = {
      {{"docker", "run", "x"}, asked, true},
      {{"/usr/bin/docker", "run", "x"}, asked, true},
      {{"docker", "run"}, asked, false},
      {{"mydocker", "run", "x"}, asked, false},
      {{"docker", "ps", "x"}, asked, false},
      {{"docker", "run", "x"}, {"TAVO_INTERCEPT_DOCKER=1 "}, false},
      {{"docker", "run", "x"}, {"TAVO_INTERCEPT_DOCKER=yes"}, false},
      {{"docker", "run", "x"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.argv[0]) + " " + c.argv[1] + " / " + (c.envp.empty() ? "" : c.envp[0]));
    EXPECT_EQ(Plan(c.argv, c.envp).has_value(), c.relaunched);
  }
}

TEST(ContainerRelaunch, DockerOptionsWinInEitherOrder) {
  const char* options = "TAVO_OPTIONS=a";
  const char* docker = "TAVO_DOCKER_OPTIONS=b";
  for (auto envp : {std::vector<const char*>{"TAVO_INTERCEPT_DOCKER=1", options, docker},
                    std::vector<const char*>{"TAVO_INTERCEPT_DOCKER=1", docker, options}}) {
    auto plan = Plan({"docker", "run", "x"}, envp);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->arguments[11], "TAVO_OPTIONS=b");
  }
  auto plain = Plan({"docker", "run", "x"}, {"TAVO_INTERCEPT_DOCKER=1"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->arguments[11], "TAVO_OPTIONS=");
}

}  // namespace
