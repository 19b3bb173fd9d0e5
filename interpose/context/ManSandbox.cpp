#include "interpose/context/ManSandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/EnvMap.h"
#include "libc/RawSyscall.h"
#include "libc/RealFunctions.h"

namespace {

std::string ReadSmallFile(const char* path) {
  int saved = errno;
  std::string text;
  int fd = real_open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = real_read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    real_close(fd);
  }
  errno = saved;
  return text;
}

}  // namespace

bool IsManSandboxHelper(std::string_view status, std::string_view parentComm,
                        std::string_view program) {
  if (program == "man") return false;
  while (!parentComm.empty() && parentComm.back() == '\n') parentComm.remove_suffix(1);
  if (parentComm != "man") return false;
  size_t at = status.find("\nSeccomp:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = status.substr(at + 9);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return !rest.empty() && rest.front() == '2';  // 2: a filter is installed
}

bool RunsInManSandbox() {
  // A helper in the sandbox runs under a seccomp filter. Nearly every
  // process has none, and the kernel says so in one call, far cheaper than
  // reading the parent's name from /proc; any other answer (a filter, or
  // the call refused) takes the full check.
  if (tavo::raw::Syscall(SYS_prctl, PR_GET_SECCOMP) == 0) return false;
  char parent[64];
  snprintf(parent, sizeof parent, "/proc/%d/comm", static_cast<int>(getppid()));
  std::string comm = ReadSmallFile(parent);
  if (comm.rfind("man", 0) != 0) return false;
  return IsManSandboxHelper(ReadSmallFile("/proc/self/status"), comm,
                            program_invocation_short_name);
}

void AllowManSeccompSwitch() {
  if (strcmp(program_invocation_short_name, "man") != 0) return;
  const char* allow = GetEnv("TAVO_MAN_DISABLE_SECCOMP");
  if (!allow || strcmp(allow, "1") != 0) return;
  (void)real_setenv("MAN_DISABLE_SECCOMP", "1", 1);
  (void)SetEnvIfLoaded("MAN_DISABLE_SECCOMP", "1", 1);
}
