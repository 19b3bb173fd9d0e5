// Helpers for Twine tests that play several processes: a child runs a
// function in a fork and exits with its result; a Gate passes one-byte
// signals between processes; thread counts of this process by name.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/TestEnv.h"

namespace tavo::test {

// One-way signal between processes; made before the fork.
class Gate {
 public:
  Gate() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Gate() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Open() { (void)!write(fds_[1], "x", 1); }
  // False when nothing came within the time (so a broken peer fails the test, not hangs it).
  bool Wait(int seconds = 30) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds_[0], &set);
    struct timeval tv{seconds, 0};
    if (select(fds_[0] + 1, &set, nullptr, nullptr, &tv) != 1) return false;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2];
};

// A forked child running body; its exit status is body's result (0 for success).
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  // The raw wait status.
  int Wait() {
    int status = -1;
    if (pid_ > 0 && !waited_) {
      waitpid(pid_, &status, 0);
      waited_ = true;
      status_ = status;
    }
    return status_;
  }
  // The exit code, or 128 + signal.
  int Result() {
    int s = Wait();
    return WIFEXITED(s) ? WEXITSTATUS(s) : WIFSIGNALED(s) ? 128 + WTERMSIG(s) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

// The threads named so once they were asked to end: a joined thread stays
// listed in /proc until the kernel has released it, a moment after the join
// returned, so this waits up to 2 s for the count to reach 0.
inline int ThreadsLeftNamed(const std::string& prefix) {
  int n = ThreadsNamed(prefix);
  for (int i = 0; i < 200 && n > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadsNamed(prefix);
  }
  return n;
}

// Drops root for the rest of the (child) process: uid and gid 65534.
inline bool BecomeNobody() { return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0; }

}  // namespace tavo::test
