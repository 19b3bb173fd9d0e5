// The actions a traced static program's spawn runs first: the given copies
// and the directory change come before the caller's own actions (so the
// caller's copies and closes apply to what they made), with or without
// actions of the caller's.
#include "interpose/bodies/process/SpawnFileActions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs sh -c script with actions, its standard output read back.
std::string SpawnShell(const posix_spawn_file_actions_t* actions, const char* script, int outFd) {
  char sh[] = "sh", c[] = "-c";
  char* argv[] = {sh, c, const_cast<char*>(script), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", actions, nullptr, argv, environ), 0);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  std::string out(256, '\0');
  ssize_t got = pread(outFd, out.data(), out.size(), 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

int TempFile(const std::string& text) {
  char name[] = "/tmp/spawn_actionsXXXXXX";
  int fd = mkostemp(name, O_CLOEXEC);
  unlink(name);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

TEST(SpawnFileActions, RunFirstComesBeforeTheCallersActions) {
  const int source = TempFile("from ours\n");
  const int out = TempFile("");
  posix_spawn_file_actions_t caller;
  ASSERT_EQ(posix_spawn_file_actions_init(&caller), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&caller, out, 1), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&caller, 7, 8), 0);  // copies what ours made
  ASSERT_EQ(posix_spawn_file_actions_addclosefrom_np(&caller, 9), 0);

  SpawnFileActions files(nullptr, &caller);
  ASSERT_EQ(files.Prepare(), 0);
  ASSERT_TRUE(files.CanRunFirst());
  ASSERT_EQ(files.RunFirst({{source, 7}}, "/tmp"), 0);
  EXPECT_EQ(SpawnShell(files.Actions(), "pwd; cat <&8", out), "/tmp\nfrom ours\n");
  posix_spawn_file_actions_destroy(&caller);
  close(out);

  // No actions of the caller's: ours alone, the copy onto its own number
  // taking the close-on-exec mark off in the child only.
  const int out2 = TempFile("");
  SpawnFileActions none(nullptr, nullptr);
  ASSERT_EQ(none.RunFirst({{out2, out2}}, ""), 0);
  const std::string script = "echo mine >&" + std::to_string(out2);
  EXPECT_EQ(SpawnShell(none.Actions(), script.c_str(), out2), "mine\n");
  EXPECT_NE(fcntl(out2, F_GETFD) & FD_CLOEXEC, 0);
  close(out2);
  close(source);
}

}  // namespace
