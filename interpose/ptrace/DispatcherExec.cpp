#include "interpose/ptrace/DispatcherExec.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/EnvMap.h"
#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/ForkOnThread.h"
#include "interpose/ptrace/InheritedDescriptors.h"
#include "interpose/ptrace/Keeper.h"
#include "interpose/ptrace/LaunchAffinity.h"
#include "interpose/ptrace/OwnExec.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "interpose/ptrace/ProgramKind.h"
#include "libc/RealFunctions.h"

namespace {

// Set once this process has asked for tracing: a later exec after a failed
// one is traced already, and a second PTRACE_TRACEME would fail.
bool gTracingRequested = false;
bool gSeccompInstalled = false;

// The exec that TraceInChild found to need tracing: the child it forks
// runs that very exec and need not read the program a second time.
struct DecidedExec {
  uint32_t kind = 0;
  int fd = -1;
  const char* path = nullptr;
  bool set = false;
};
DecidedExec gDecided;

// Whether this exec is the one decided before the fork (asked once).
bool TakeDecided(uint32_t kind, int fd, const char* path) {
  const bool same = gDecided.set && gDecided.kind == kind && gDecided.fd == fd &&
                    gDecided.path == path;
  gDecided = DecidedExec{};
  return same;
}

std::string SearchPath(const char* name) {
  if (strchr(name, '/')) return name;
  const char* path = getenv("PATH");
  std::string folders = path && *path ? path : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

char* const* NonEmptyEnvironment(char* const* envp) {
  return envp && *envp ? envp : GetEnviron();
}

int RunExec(uint32_t kind, int fd, const char* path, char* const* argv, char* const* envp) {
  switch ((kind >> 8) & 0xff) {
    case 0:
      return real_execv(path, argv);
    case 1:
      return real_execvp(path, argv);
    case 2:
      return real_execve(path, argv, envp);
    case 3:
      return real_execvpe(path, argv, envp);
    case 6:
      return real_fexecve(fd, argv, envp);
    case 16:
    case 18:
      return static_cast<int>(syscall(SYS_execve, path, argv, NonEmptyEnvironment(envp)));
    case 20:
    case 22:
    case 24:
    case 26: {
      int flags = ((kind >> 8) & 0x04) && path && !*path ? AT_EMPTY_PATH : 0;
      return static_cast<int>(
          syscall(SYS_execveat, fd, path, argv, NonEmptyEnvironment(envp), flags));
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

// RunExec under our own filter: from the one site the filter lets through
// (the tracer cannot yet ask for the seccomp stops that would let a traced
// exec go on). Only programs that need tracing get here, so no exec kind
// needs the C library's script fallback.
int RunExecFromOwnSite(uint32_t kind, int fd, const char* path, char* const* argv,
                       char* const* envp) {
  const uint32_t form = (kind >> 8) & 0xff;
  switch (form) {
    case 0:
    case 2:
      return OwnExecve(path, argv, form == 0 ? GetEnviron() : envp);
    case 1:
    case 3: {
      std::string found = SearchPath(path);
      if (found.empty()) {
        errno = ENOENT;
        return -1;
      }
      return OwnExecve(found.c_str(), argv, form == 1 ? GetEnviron() : envp);
    }
    case 6:
      return OwnExecveat(fd, "", argv, envp, AT_EMPTY_PATH);
    case 16:
    case 18:
      return OwnExecve(path, argv, NonEmptyEnvironment(envp));
    case 20:
    case 22:
    case 24:
    case 26: {
      int flags = ((kind >> 8) & 0x04) && path && !*path ? AT_EMPTY_PATH : 0;
      return OwnExecveat(fd, path, argv, NonEmptyEnvironment(envp), flags);
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

// Whether the program must run traced.
bool WantsTracing(uint32_t kind, int fd, const char* path, uint32_t andListen) {
  ProgramKind program;
  if ((kind >> 8) & 0x04) {
    program = ClassifyProgramFd(fd);
  } else {
    std::string resolved = ((kind >> 8) & 0x01) ? SearchPath(path) : std::string(path);
    if (resolved.empty()) return false;
    if (RunsUntracedForItsCredentials(resolved.c_str())) return false;
    program = ClassifyProgram(resolved.c_str());
  }
  if (program != ProgramKind::kNeedsTracing) {
    if (program == ProgramKind::kUnknown) return false;
    if (andListen & kListenOnlyUnservable) {
      const char* preload = getenv("LD_PRELOAD");
      if (preload && *preload) return false;
    }
  }
  return true;
}

// Asks for tracing and installs the filter, telling the tracer how it went.
void RequestTracing(PTraceDispatcher* dispatcher, TriggerPipe& pipe, uint32_t andListen) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    int error = errno;
    dispatcher->SetFlags(PTraceDispatcher::kTraceMeFailed);
    (void)pipe.Send('M', static_cast<uint8_t>(error), 'E');
    return;
  }
  gTracingRequested = true;
  if (!(andListen & kListenSeccomp)) {
    (void)pipe.Send('T', static_cast<uint8_t>(andListen), 'T');
  } else if (andListen & kListenSkipSeccomp) {
    (void)pipe.Send('C', 0x80, 'T');
  } else if (!AllowOwnExec(dispatcher)) {
    (void)pipe.Send('C', static_cast<uint8_t>(EINVAL), 'T');
  } else if (int result = dispatcher->InstallSeccompFilter(false); result != 0 && result != 25) {
    (void)pipe.Send('C', static_cast<uint8_t>(result), 'T');
  } else {
    gSeccompInstalled = true;
    (void)pipe.Send('S', 0, 'S');
    (void)dispatcher->InstallSeccompFilter(true);  // both stay; the stricter answer wins
  }
}

// No tracer waits for this process: a child forked on a listener thread
// runs the program traced, and this process becomes its mirror.
int TraceInChild(uint32_t kind, int fd, const char* path, char* const* argv, char* const* envp,
                 uint32_t andListen);

}  // namespace

int DispatcherExec(PTraceDispatcher* dispatcher, uint32_t kind, int fd, const char* path,
                   char* const* argv, char* const* envp, uint32_t andListen) {
  TriggerPipe* pipe = dispatcher && dispatcher->Trigger().HasListener() ? &dispatcher->Trigger()
                                                                          : nullptr;
  // A reader that is gone makes a message fail with EPIPE, not kill us.
  struct sigaction ignore {}, savedPipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &savedPipe);

  bool tracing = andListen != 0 &&
                 (TakeDecided(kind, fd, path) || WantsTracing(kind, fd, path, andListen));
  bool inheritedApplied = false;
  if (!tracing) {
    if (pipe) {
      (void)pipe->Send((andListen & kListenOnlyUnservable) ? 'L' : 'E',
                       static_cast<uint8_t>(andListen), 'E');
    }
  } else if (!pipe) {
    sigaction(SIGPIPE, &savedPipe, nullptr);
    return TraceInChild(kind, fd, path, argv, envp, andListen);
  } else if (!gTracingRequested) {
    char kind0 = (andListen & kListenSeccomp) ? 'S' : 'T';
    if (pipe->Send(kind0, static_cast<uint8_t>(andListen), 'P') == EPIPE) {
      // The tracer gave up on us (a child that execs long after its fork):
      // asking for tracing now would leave us stopped with no one to go on.
      // As in a process no tracer waits for, a new child runs it traced.
      sigaction(SIGPIPE, &savedPipe, nullptr);
      UnpinLaunchedChild();
      return TraceInChild(kind, fd, path, argv, envp, andListen);
    } else {
      // Before the filter: it may trace the calls that reopen them.
      ApplyInheritedForStatic();
      inheritedApplied = true;
      RequestTracing(dispatcher, *pipe, andListen);
      tracing = gTracingRequested;
    }
  } else {
    // Traced already since an exec that failed: a new start, then the exec.
    (void)pipe->Send((andListen & kListenSeccomp) ? 'S' : 'T', static_cast<uint8_t>(andListen),
                     'P');
    if (gSeccompInstalled) {
      (void)pipe->Send('S', 0, 'S');
    } else {
      (void)pipe->Send('T', static_cast<uint8_t>(andListen), 'T');
    }
  }

  sigaction(SIGPIPE, &savedPipe, nullptr);
  if (!inheritedApplied) ApplyInheritedForStatic();
  // A traced exec stops, and its tracer gives the mask back there.
  if (!gTracingRequested) UnpinLaunchedChild();
  if (gSeccompInstalled) {
    (void)RunExecFromOwnSite(kind, fd, path, argv, envp);
  } else {
    (void)RunExec(kind, fd, path, argv, envp);
  }
  int error = errno;
  if (tracing && pipe) {
    sigaction(SIGPIPE, &ignore, &savedPipe);
    (void)pipe->Send('F', static_cast<uint8_t>(error), 'F');
    sigaction(SIGPIPE, &savedPipe, nullptr);
  }
  errno = error;
  return -error;
}

namespace {

// The C library's arena limit when none is set: eight for each CPU.
constexpr int kArenasPerCpu = 8;

// The C library's fork: its handlers must run, and it makes the child's
// thread block the caller's (ForkOnThread).
int RealFork(void*) { return real_fork(); }

int TraceInChild(uint32_t kind, int fd, const char* path, char* const* argv, char* const* envp,
                 uint32_t andListen) {
  gDecided = {kind, fd, path, true};
  // Nothing else runs in this process from here on but the launch and
  // the wait for the child. The threads it starts share one malloc arena:
  // an arena of its own for each cost a mapping, and at the child's fork
  // a copied page on both sides of every arena's lock.
  (void)PinLaunchToThisCpu();
  (void)mallopt(M_ARENA_MAX, 1);
  int pid = ForkAndExec(nullptr, kind, RealFork, path, fd, argv, envp,
                        andListen | kListenOnCaller, nullptr, RegisterDefaultHandlers);
  gDecided = DecidedExec{};
  if (pid < 0) {
    // The program goes on: the C library's own limit back.
    (void)mallopt(M_ARENA_MAX, kArenasPerCpu * get_nprocs());
    ReleaseLaunchPin(0);
    errno = -pid;
    return pid;
  }
  MirrorChild(pid);
}

}  // namespace

int ForkAndExec(int* pid, uint32_t kind, ForkFunction forkFn, const char* path, int fd,
                char* const* argv, char* const* envp, uint32_t andListen,
                PTraceDispatcher* dispatcher, RegistrationFunction registration) {
  PTraceDispatcher* childDispatcher = nullptr;
  ForkOutcome forked{-1, 0};
  if (andListen != 0) {
    forked = ForkOnThread(andListen, forkFn, dispatcher, &childDispatcher, registration);
  } else {
    forked.pid = forkFn(nullptr);
    forked.error = forked.pid < 0 ? errno : 0;
  }
  if (forked.pid < 0) return -forked.error;
  if (forked.pid == 0) {
    (void)DispatcherExec(childDispatcher, kind, fd, path, argv, envp, andListen);
    _exit(errno);
  }
  if (pid) *pid = forked.pid;
  return forked.pid;
}

void MirrorChild(int pid) {
  siginfo_t info{};
  int result;
  do {
    result = nsw::SharedWaiter::Wait(P_PID, pid, &info, WEXITED, nullptr);
  } while (result != 0 && errno == EINTR);
  // The child's own children may still run traced: they go to a keeper,
  // which takes the mount over while they use it.
  HandTraceesToKeeper();
  // The child is gone: the mount its descriptors went through may go too
  // (_exit runs no destructor).
  ReleaseInheritedMount();
  if (result != 0 || info.si_pid != pid) _exit(246);
  if (info.si_code == CLD_EXITED) _exit(info.si_status);
  if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && info.si_status >= 1 &&
      info.si_status <= 126) {
    // The program's own handler must not turn the child's death into
    // something else in an image that has exec'd.
    signal(info.si_status, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, info.si_status);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), info.si_status);
  }
  _exit(253);
}
