// static_ptcs: the spawn helper of traced posix_spawn calls. An
// intercepted process spawns a program that the preload cannot serve
// through this program, from the thread that is to trace it. Being static,
// it never takes the preload; it tells that tracer over the inherited
// start pipe that it starts, asks for tracing, installs the filter of the
// default registration's calls and execs the program, as the child of a
// traced exec does. A failed exec is reported on the pipe too, and the
// helper then ends with 127, as the C library's spawn child would.
//   static_ptcs ARGV0 WRITE_FD KIND FLAGS PROGRAM [ARGUMENTS FROM ARGV[0]]
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "interpose/ptrace/DefaultCallTable.h"
#include "interpose/ptrace/DispatcherExec.h"
#include "interpose/ptrace/OwnExec.h"
#include "interpose/ptrace/SeccompFilter.h"
#include "interpose/ptrace/SpawnHelperArgs.h"
#include "interpose/ptrace/TriggerPipe.h"

// In a static program the C library's functions are the real ones: the
// pipe's code closes its ends through this.
int real_close(int fd) { return close(fd); }

namespace {

constexpr int kExecFailed = 127;

// The filter a traced child of the default registration installs: its
// calls traced, and the exec let through from our own site only.
int InstallDefaultFilter() {
  SeccompProgram program =
      BuildSeccompProgramForNumbers(OwnExecSnippets(), DefaultSysCallNumbers(false), false);
  if (program.error != 0) return program.error;
  return LoadSeccompProgram(program.instructions);
}

// Asks for tracing and installs the filter, telling the tracer how it
// went. Whether the program then runs under the filter.
bool RequestTracing(TriggerPipe& pipe, uint32_t andListen, bool* traced) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    (void)pipe.Send('M', static_cast<uint8_t>(errno), 'E');
    return false;
  }
  *traced = true;
  if (!(andListen & kListenSeccomp)) {
    (void)pipe.Send('T', static_cast<uint8_t>(andListen), 'T');
    return false;
  }
  if (andListen & kListenSkipSeccomp) {
    (void)pipe.Send('C', 0x80, 'T');
    return false;
  }
  if (int error = InstallDefaultFilter(); error != 0) {
    (void)pipe.Send('C', static_cast<uint8_t>(error), 'T');
    return false;
  }
  (void)pipe.Send('S', 0, 'S');
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SpawnHelperRequest request;
  if (!ParseSpawnHelperArguments(argc, argv, &request) ||
      (request.kind & 0xffffff) != kExecKindSysExecve) {
    fprintf(stderr, "usage: static_ptcs ARGV0 WRITE_FD 4113 FLAGS PROGRAM [ARGUMENTS...]\n");
    return kExecFailed;
  }
  TriggerPipe pipe;
  pipe.Adopt(request.writeFd);  // closed at the exec: the tracer's sign that it succeeded

  // A tracer that is gone makes a message fail with EPIPE, not kill us;
  // the program gets the disposition the spawn gave.
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved);

  bool traced = false;
  bool filtered = false;
  const char start = (request.andListen & kListenSeccomp) ? 'S' : 'T';
  if (pipe.Send(start, static_cast<uint8_t>(request.andListen), 'P') == 3) {
    filtered = RequestTracing(pipe, request.andListen, &traced);
  } else {
    // No tracer reads the pipe (or the spawn's file actions took its
    // number): asking for tracing would leave the program stopped at its
    // exec for good.
    fprintf(stderr, "[tavo] WARNING: no tracer for %s: it runs untraced\n", request.program);
  }
  sigaction(SIGPIPE, &saved, nullptr);

  char* const* env = environ && *environ ? environ : nullptr;
  if (filtered) {
    (void)OwnExecve(request.program, request.argv, env);
  } else {
    (void)syscall(SYS_execve, request.program, request.argv, env);
  }
  const int error = errno;
  if (traced) {
    sigaction(SIGPIPE, &ignore, nullptr);
    (void)pipe.Send('F', static_cast<uint8_t>(error), 'F');
  }
  fprintf(stderr, "static_ptcs: %s: %s\n", request.program, strerror(error));
  return kExecFailed;
}
