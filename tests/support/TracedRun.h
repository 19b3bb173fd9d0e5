// Runs a program under a small tracer of the test's own that calls a
// dispatcher's system-call handlers at every entry stop, as the tracer
// thread does for a traced static program: the handlers' effect shows in
// what the program does. Forks and clones are followed, and each new
// tracee gets the root's handlers. Standard output goes to a file whose
// text is returned. Call from a single test thread; it reaps only its
// own tracees (waitpid with their pids).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"

namespace tavo::test {

struct TracedResult {
  int status = -1;  // wait status of the root
  std::string out;
};

// registration fills the dispatcher once the root's pid is known.
template <class Registration>
TracedResult RunTraced(const std::vector<std::string>& argv, const std::string& outFile,
                       Registration registration) {
  TracedResult result;
  pid_t root = fork();
  if (root == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    execv(args[0], args.data());
    _exit(127);
  }
  if (root < 0) return result;
  int status = 0;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return result;
  (void)ptrace(PTRACE_SETOPTIONS, root, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  PTraceDispatcher dispatcher;
  dispatcher.SetRootPid(root);
  registration(&dispatcher);
  std::set<pid_t> live{root}, inCall;
  auto copyHandlers = [&](pid_t to) {
    std::vector<std::pair<PTraceDispatcher::Key, std::vector<std::shared_ptr<SysCallHandlerBase>>>>
        rootEntries;
    for (const auto& [key, list] : dispatcher.SysCalls()) {
      if (key.second == root) rootEntries.push_back({key, list});
    }
    for (const auto& [key, list] : rootEntries) {
      PTraceDispatcher::AppendSysCallHandlers(dispatcher.SysCalls(), {key.first, to}, list);
    }
  };
  (void)ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
  while (!live.empty()) {
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(pid);
      if (pid == root) result.status = status;
      continue;
    }
    if (!live.count(pid)) {
      // A new tracee may stop before its parent's fork event is seen.
      live.insert(pid);
      copyHandlers(pid);
    }
    int deliver = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      if (inCall.count(pid)) {
        inCall.erase(pid);
      } else {
        inCall.insert(pid);
        PTraceDispatcher::SysCallListIterator stop(pid, &dispatcher, 0);
        stop.sysCallNumber = stop.GetArg(8);  // orig_rax
        stop.RunEntry(dispatcher.SysCalls());
      }
    } else if (sig == SIGTRAP && (status >> 16) != 0) {
      unsigned long child = 0;
      if ((status >> 16) != PTRACE_EVENT_EXEC &&
          ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0 && !live.count(child)) {
        live.insert(static_cast<pid_t>(child));
        copyHandlers(static_cast<pid_t>(child));
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;
    }
    (void)ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  result.out = text.str();
  return result;
}

}  // namespace tavo::test
