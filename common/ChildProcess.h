// ChildProcess: starts another program with fork and exec, with its standard
// input, output and error on pipes held by the parent. The child can be held
// after fork until the parent pokes it through the standard-input pipe, and
// can switch interception off or add the "-static" option in the
// environment it passes on. Everything goes through the real_ stubs. Start,
// PokeOrCloseStdin and Close belong to the owning thread; Wait may be called
// from several threads and collects the status once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

enum ChildFlags : uint32_t {
  ChildNoStdinPipe = 0x1,       // the child keeps the parent's standard input
  ChildNoStdoutPipe = 0x2,
  ChildNoStderrPipe = 0x4,
  ChildStderrToStdout = 0x8,    // standard error goes into the standard-output pipe
  ChildWaitForPoke = 0x10,      // hold the child until the parent writes to or closes stdin
  ChildSearchPath = 0x200,      // exec with a PATH search
  ChildPacketPipes = 0x2000,    // O_DIRECT pipes
  ChildNonBlockingPipes = 0x4000,
  ChildInterceptionOff = 0x10000,  // " off" appended to TAVO_OPTIONS, LD_PRELOAD removed
  ChildDropPreload = 0x20000,      // LD_PRELOAD removed
  ChildStaticOption = 0x10000000,  // " -static -tracestatic" appended to the options
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Closes the parent's pipe ends; a running child is not waited for.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts path with argv, whose argc entries must end with a null one (an
  // argument vector without it is reported on standard error and refused
  // with EINVAL). preExec runs in the child right after fork. False, with
  // errno and no pipe left open, when no child could be started; a failure
  // after fork shows only in the child's exit code: 128 when the pipes could
  // not be connected, 127 when the exec failed.
  [[nodiscard]] bool Start(uint32_t flags, const std::function<void()>& preExec, const char* path,
                           char* const* argv, int argc);

  // close=true closes the standard-input end, false writes one '!' to it.
  // False with EINVAL when there is no standard-input end.
  [[nodiscard]] bool PokeOrCloseStdin(bool close);

  // Waits for the child and returns its exit code; -1 with ECONNABORTED when
  // it was killed by a signal, -1 with waitpid's errno when waiting failed.
  // Without a running child, answers from the status collected last.
  int Wait();

  // Closes standard input, waits for a running child, closes the other
  // ends and returns the exit code. With nothing to close: 0 when quiet,
  // else -1 with EINVAL.
  int Close(bool quiet);

  // Hands the child and its standard-input (stdinEnd) or standard-output
  // pipe end over to the caller: the record no longer waits for that child
  // nor closes that end. The end is -1 when there is none.
  [[nodiscard]] std::pair<pid_t, int> Release(bool stdinEnd);

  pid_t Pid() const { return pid_; }
  int StdinFd() const { return stdin_; }
  int StdoutFd() const { return stdout_; }
  int StderrFd() const { return stderr_; }

 private:
  void Reset();
  void CloseFd(int& fd);

  pid_t pid_ = -1;
  int status_ = 0;
  std::mutex lock_;  // held while waiting for the child
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};
