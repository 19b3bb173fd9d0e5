#include "common/LauncherExec.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>


#include "common/ChildProcess.h"
#include "common/EnvMap.h"
#include "common/PipeStreams.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/bin:/usr/bin";
constexpr size_t kPathLimit = 4095;
constexpr size_t kNameLimit = 256;

int ExecWith(const char* path, char* const argv[], char* const envp[]) {
  if (envp) return real_execve(path, argv, envp);
  return LauncherExecve(path, argv);
}

}  // namespace

int LauncherExecve(const char* path, char* const argv[]) {
  // The child gets the whole environment, not only what changed: a
  // program started from inside the launcher needs PATH and HOME as much
  // as the variables the core set for it.
  EnvPointers pointers;
  EnvStore store;
  char** env = GetEnvMap().BuildFullEnvironment(pointers, store);
  return real_execve(path, argv, env);
}

int LauncherExecvpe(const char* file, char* const argv[], char* const envp[]) {
  const char* path = GetEnv("PATH");
  errno = ENOENT;
  if (!file || !*file) return -1;
  if (strchr(file, '/')) return ExecWith(file, argv, envp);
  size_t nameLength = strlen(file);
  if (nameLength >= kNameLimit) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!path) path = kDefaultPath;
  size_t pathLength = strnlen(path, kPathLimit);

  char candidate[kPathLimit + 1 + kNameLimit + 1];
  bool sawAccess = false;
  for (size_t start = 0; start <= pathLength;) {
    const char* colon = static_cast<const char*>(memchr(path + start, ':', pathLength - start));
    size_t end = colon ? static_cast<size_t>(colon - path) : pathLength;
    size_t length = end - start;
    char* at = candidate;
    if (length > 0) {
      memcpy(at, path + start, length);
      at += length;
      *at++ = '/';
    }
    memcpy(at, file, nameLength + 1);
    ExecWith(candidate, argv, envp);
    switch (errno) {
      case EACCES:
        sawAccess = true;
        break;
      case ENOENT:
      case ENOTDIR:
        break;
      default:
        return -1;
    }
    start = end + 1;
  }
  errno = sawAccess ? EACCES : ENOENT;
  return -1;
}

int LauncherExecvp(const char* file, char* const argv[]) {
  return LauncherExecvpe(file, argv, nullptr);
}

int LauncherSetenv(const char* name, const char* value, int overwrite) {
  GetEnvMap().Set(name, value, kEnvByLibrary);
  return 0;
}

int LauncherUnsetenv(const char* name) {
  GetEnvMap().Unset(name, kEnvByLibrary);
  return 0;
}

void UnsetPreloadVariable() { (void)LauncherUnsetenv("LD_PRELOAD"); }

FILE* LauncherPopen(const char* command, const char* mode) {
  bool reading;
  if (mode && mode[0] == 'r') {
    reading = true;
  } else if (mode && mode[0] == 'w') {
    reading = false;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t flags = reading ? ChildNoStdinPipe | ChildNoStderrPipe
                           : ChildNoStdoutPipe | ChildNoStderrPipe;
  char sh[] = "sh";
  char dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
  ChildProcess child;
  if (!child.Start(flags, {}, "/bin/sh", argv, 4)) return nullptr;
  auto [pid, fd] = child.Release(!reading);
  return FilePipeStream(fd, pid, reading, real_waitpid);
}

int LauncherPclose(FILE* stream) {
  int status = -1;
  if (ClosePipeStream(stream, real_waitpid, &status)) return status;
  errno = ECHILD;
  return -1;
}
