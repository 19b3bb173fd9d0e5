#include "interpose/bodies/process/WaitBodies.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/EnvMap.h"
#include "interpose/ptrace/wait/SharedWaiter.h"

int WaitStatusWord(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    case CLD_TRAPPED:
    case CLD_STOPPED:
      return (info.si_status & 0xff) << 8 | 0x7f;
    case CLD_CONTINUED:
      return 0xffff;
    default:
      return 0;
  }
}

namespace {

pid_t WaitAndEncode(idtype_t idtype, id_t id, int* status, int options) {
  siginfo_t info{};
  if (nsw::SharedWaiter::Wait(idtype, static_cast<int>(id), &info, options, nullptr) != 0) {
    return -1;
  }
  if (info.si_pid == 0) return 0;  // WNOHANG, nothing ready: the status stays as it was
  if (status) *status = WaitStatusWord(info);
  return info.si_pid;
}

// waitpid's pid argument as a waitid selection.
void SelectionOf(pid_t pid, idtype_t* idtype, id_t* id) {
  if (pid == -1) {
    *idtype = P_ALL;
    *id = static_cast<id_t>(-1);
  } else if (pid > 0) {
    *idtype = P_PID;
    *id = static_cast<id_t>(pid);
  } else if (pid == 0) {
    *idtype = P_PGID;
    *id = static_cast<id_t>(getpgrp());
  } else {
    *idtype = P_PGID;
    *id = static_cast<id_t>(-pid);
  }
}

}  // namespace

pid_t WaitBody(int* status) { return WaitAndEncode(P_ALL, static_cast<id_t>(-1), status, WEXITED); }

pid_t WaitpidBody(pid_t pid, int* status, int options) {
  idtype_t idtype;
  id_t id;
  SelectionOf(pid, &idtype, &id);
  return WaitAndEncode(idtype, id, status, options | WEXITED);
}

pid_t Wait3Body(int* status, int options, struct rusage* usage) {
  if (usage) memset(usage, 0, sizeof *usage);
  return WaitAndEncode(P_ALL, static_cast<id_t>(-1), status, options | WEXITED);
}

pid_t Wait4Body(pid_t pid, int* status, int options, struct rusage* usage) {
  if (usage) memset(usage, 0, sizeof *usage);
  return WaitpidBody(pid, status, options);
}

int WaitidBody(idtype_t idtype, id_t id, siginfo_t* info, int options) {
  return nsw::SharedWaiter::Wait(idtype, static_cast<int>(id), info, options, nullptr);
}

int SystemBody(const char* command) {
  if (!command) return access("/bin/sh", X_OK) == 0 ? 1 : 0;
  struct sigaction ignore {}, savedInt{}, savedQuit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &savedInt);
  sigaction(SIGQUIT, &ignore, &savedQuit);
  sigset_t chld, savedMask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &savedMask);

  // The shell gets the caller's dispositions and mask back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  if (savedInt.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (savedQuit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &savedMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char shell[] = "sh", dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  // Through the exported posix_spawn: the shell is started as any other
  // program of the caller's is.
  int error = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, GetEnviron());
  posix_spawnattr_destroy(&attr);

  int status = -1;
  if (error != 0) {
    status = 127 << 8;  // the C library's answer when the shell cannot run
  } else {
    pid_t got;
    do {
      got = WaitpidBody(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) status = -1;
  }
  int saved = errno;
  sigaction(SIGINT, &savedInt, nullptr);
  sigaction(SIGQUIT, &savedQuit, nullptr);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  errno = saved;
  return status;
}
