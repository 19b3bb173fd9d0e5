// The wait family over the wait emulation: the C library's status words,
// stops and continues under their options, WNOHANG before the end, a
// zeroed resource record, waits by process group, and
// system() and popen streams returning the shell's status.
#include "interpose/bodies/process/WaitBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

TEST(WaitBodies, StatusWordsMatchTheCLibrary) {
  const struct {
    int code, status, word;
  } cases[] = {
      {CLD_EXITED, 3, 3 << 8},          {CLD_KILLED, SIGKILL, SIGKILL},
      {CLD_DUMPED, SIGSEGV, SIGSEGV | 0x80}, {CLD_STOPPED, SIGSTOP, (SIGSTOP << 8) | 0x7f},
      {CLD_TRAPPED, SIGTRAP, (SIGTRAP << 8) | 0x7f}, {CLD_CONTINUED, SIGCONT, 0xffff},
      {0, 5, 0},
  };
  for (const auto& c : cases) {
    siginfo_t info{};
    info.si_code = c.code;
    info.si_status = c.status;
    int word = WaitStatusWord(info);
    EXPECT_EQ(word, c.word) << c.code;
  }
}

// A child that waits for one byte on a pipe, then exits with code.
pid_t GatedChild(int gate[2], int code) {
  if (pipe(gate) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(code);
  }
  close(gate[0]);
  return pid;
}

TEST(WaitBodies, StopContinueAndExitUnderTheirOptions) {
  int gate[2];
  pid_t pid = GatedChild(gate, 7);
  ASSERT_GT(pid, 0);
  int status = 12345;
  EXPECT_EQ(WaitpidBody(pid, &status, WNOHANG), 0);
  EXPECT_EQ(status, 12345);  // nothing ready: untouched

  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  EXPECT_EQ(WaitpidBody(pid, &status, WUNTRACED), pid);
  EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(WaitpidBody(pid, &status, WCONTINUED), pid);
  EXPECT_EQ(status, 0xffff);

  ASSERT_EQ(write(gate[1], "x", 1), 1);
  close(gate[1]);
  struct rusage usage;
  memset(&usage, 0x5a, sizeof usage);
  EXPECT_EQ(Wait4Body(pid, &status, 0, &usage), pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(usage.ru_utime.tv_sec, 0);
  EXPECT_EQ(usage.ru_maxrss, 0);
  EXPECT_EQ(WaitBody(&status), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(WaitBodies, GroupWaitsOfTheOwnGroup) {
  for (pid_t selection : {0, -getpgrp()}) {
    int gate[2];
    pid_t pid = GatedChild(gate, 4);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    close(gate[1]);
    int status = 0;
    EXPECT_EQ(WaitpidBody(selection, &status, 0), pid) << selection;
    EXPECT_EQ(WEXITSTATUS(status), 4) << selection;
  }
}

TEST(WaitBodies, SystemReturnsTheShellsStatus) {
  EXPECT_EQ(SystemBody(nullptr), 1);
  int status = SystemBody("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  status = SystemBody("kill -9 $$");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Both directions, the shell's status at pclose, an earlier stream's end
// kept out of a later shell (a writer's reader would otherwise not see end
// of file while that shell lives), and the modes the C library refuses.
TEST(WaitBodies, PopenStreamsAndTheirStatusAtPclose) {
  TempDir dir;
  const std::string out = dir / "out";
  FILE* writer = PopenBody(("cat > '" + out + "'; exit 2").c_str(), "w");
  ASSERT_NE(writer, nullptr);
  const int writerFd = fileno(writer);
  EXPECT_EQ(fcntl(writerFd, F_GETFD) & FD_CLOEXEC, 0);
  FILE* reader = PopenBody("ls /proc/$$/fd; exit 4", "re");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(fcntl(fileno(reader), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string shellFds;
  char line[32];
  while (fgets(line, sizeof line, reader)) shellFds += std::string(" ") + strtok(line, "\n");
  EXPECT_EQ((shellFds + " ").find(" " + std::to_string(writerFd) + " "), std::string::npos)
      << shellFds;
  int status = PcloseBody(reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);

  fputs("written\n", writer);
  status = PcloseBody(writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadFileText(out), "written\n");

  for (const char* type : {"", "x", "rw", "r+"}) {
    errno = 0;
    EXPECT_EQ(PopenBody("true", type), nullptr) << type;
    EXPECT_EQ(errno, EINVAL) << type;
  }
}

void OnChild(int) {}

// timeout(1)'s loop: WNOHANG, sleep until SIGCHLD, WNOHANG again. Asked in
// the instant after the event thread's wait had taken the exit out of the
// kernel and before it filed it, the second wait said ECHILD.
TEST(WaitBodies, AChildThatJustEndedIsNeverReportedMissing) {
  signal(SIGCHLD, OnChild);
  sigset_t chld, original;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &original);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      usleep(2000);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t got;
    while ((got = WaitpidBody(pid, &status, WNOHANG)) == 0) sigsuspend(&original);
    ASSERT_EQ(got, pid) << "round " << round << ", errno " << errno;
  }
  sigprocmask(SIG_SETMASK, &original, nullptr);
  signal(SIGCHLD, SIG_DFL);
}

}  // namespace
