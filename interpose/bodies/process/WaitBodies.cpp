#include "interpose/bodies/process/WaitBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/EnvMap.h"
#include "common/PipeStreams.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/RealFunctions.h"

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

FILE* PopenBody(const char* command, const char* type) {
  if (!command || !type || (type[0] != 'r' && type[0] != 'w') ||
      strspn(type + 1, "e") != strlen(type + 1)) {
    errno = EINVAL;
    return nullptr;
  }
  const bool reading = type[0] == 'r';
  const bool closeOnExec = strchr(type, 'e') != nullptr;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const int ours = reading ? ends[0] : ends[1];
  const int theirs = reading ? ends[1] : ends[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The shell must not hold the ends of earlier popen streams: a reader
  // of one would never see its end of file. Closed before the dup2, so
  // that the number of a stream the program fclosed, now reused, cannot
  // take the shell's standard descriptor away.
  for (int earlier : PipeStreamDescriptors()) {
    if (earlier != theirs) posix_spawn_file_actions_addclose(&actions, earlier);
  }
  // dup2 onto the standard descriptor clears close-on-exec, even when the
  // pipe end already has that number.
  posix_spawn_file_actions_adddup2(&actions, theirs, reading ? STDOUT_FILENO : STDIN_FILENO);
  char shell[] = "sh", dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, GetEnviron());
  posix_spawn_file_actions_destroy(&actions);
  close(theirs);
  if (error != 0) {
    close(ours);
    errno = error;
    return nullptr;
  }
  if (!closeOnExec) (void)fcntl(ours, F_SETFD, 0);
  return FilePipeStream(ours, pid, reading, WaitpidBody);
}

int PcloseBody(FILE* stream) {
  int status = -1;
  if (ClosePipeStream(stream, WaitpidBody, &status)) return status;
  return real_pclose(stream);
}
