// Runs the tavomgr program on a new pseudo-terminal, typing answers to its
// prompts: each time the output holds the next prompt of answers, that
// answer is written. The credentials folder and any further variables are
// set in the child only. Header only, for the credentials manager's tests.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestEnv.h"

namespace tavo::test {

struct TerminalRun {
  std::string out;
  int status = -1;
};

inline TerminalRun OnTerminal(const std::string& store, std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> answers = {},
                              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const std::string program = tavo::test::BinaryDir() + "/tavomgr";
  args.insert(args.begin(), program);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TAVO_CREDENTIALS", store.c_str(), 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  TerminalRun r;
  size_t next = 0, seen = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has gone
    r.out.append(buf, n);
    if (next < answers.size()) {
      size_t at = r.out.find(answers[next].first, seen);
      if (at != std::string::npos) {
        seen = at + answers[next].first.size();
        (void)!write(master, answers[next].second.data(), answers[next].second.size());
        ++next;
      }
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tavo::test
