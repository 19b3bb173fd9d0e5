#include "interpose/bodies/MiscBodies.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/attributes/NamespaceBodies.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/ErrorFormat.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr long kSysStatx = 332;
constexpr long kSysRenameat2 = 316;
constexpr int kInterceptStatic = 0x10;

// A traced child's group change must reach the wait emulation, which
// matches waitpid(-pgid) against the groups it knows.
void NoteProcessGroupChange(pid_t pid) {
  // False only when no parent could be told: the program's setpgid stands.
  (void)nsw::SharedWaiter::Instance().NotifyProcessGroupChanged(pid);
}

// Writes one error line through the exported stream calls, which serve a
// standard error of ours: "prog[:file:line]: message[: strerror]\n".
void WriteErrorLine(const char* file, const unsigned* line, int errnum, const char* format,
                    const char* argument) {
  if (stdout && fileno(stdout) >= 0) fflush(stdout);
  if (line) {
    fprintf(stderr, "%s:%s:%u: ", program_invocation_short_name, file ? file : "<unnamed>",
            *line);
  } else {
    fprintf(stderr, "%s: ", program_invocation_short_name);
  }
  fprintf(stderr, format, argument);
  if (errnum != 0) fprintf(stderr, ": %s", strerror(errnum));
  fputc('\n', stderr);
}

bool StandardErrorIsOurs(AlternateFS* context) {
  AlternateFS* c = Serving(context);
  return c && c->LookupHandle(2) != nullptr;
}

}  // namespace

int IsfdtypeBody(AlternateFS* context, int fd, int type) {
  AlternateFS* c = Serving(context);
  if (!c || !c->LookupHandle(fd)) return real_isfdtype(fd, type);
  int saved = errno;
  struct stat st;
  if (c->Fstat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return -1;
  errno = saved;
  return static_cast<int>(st.st_mode & S_IFMT) == type ? 1 : 0;
}

int SetpgidBody(AlternateFS* context, pid_t pid, pid_t pgid) {
  int rc = real_setpgid(pid, pgid);
  AlternateFS* c = Serving(context);
  if (c && rc == 0 && (c->Settings().traceStatic & kInterceptStatic)) {
    NoteProcessGroupChange(pid);
  }
  return rc;
}

void ErrorBody(AlternateFS* context, int status, int errnum, const char* format, va_list ap) {
  if (!StandardErrorIsOurs(context)) return RealErrorV(status, errnum, format, ap);
  SafeErrorCall(format, ap, [&](const char* f, const char* argument) {
    WriteErrorLine(nullptr, nullptr, errnum, f, argument);
  });
  if (status != 0) exit(status);
}

void ErrorAtLineBody(AlternateFS* context, int status, int errnum, const char* file,
                     unsigned line, const char* format, va_list ap) {
  if (!StandardErrorIsOurs(context)) {
    return RealErrorAtLineV(status, errnum, file, line, format, ap);
  }
  SafeErrorCall(format, ap, [&](const char* f, const char* argument) {
    WriteErrorLine(file, &line, errnum, f, argument);
  });
  if (status != 0) exit(status);
}

long SyscallBody(AlternateFS* context, long number, const long (&a)[6]) {
  AlternateFS* c = Serving(context);
  if (c && number == kSysStatx) {
    return StatxRouteBody(c, static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
                          static_cast<int>(a[2]), static_cast<unsigned>(a[3]),
                          reinterpret_cast<struct statx*>(a[4]));
  }
  if (c && number == kSysRenameat2) {
    auto from = reinterpret_cast<const char*>(a[1]);
    auto to = reinterpret_cast<const char*>(a[3]);
    if (BadPath(from) || BadPath(to)) return FailWith(EFAULT);
    return Renameat2Body(c, static_cast<int>(a[0]), from, static_cast<int>(a[2]), to,
                         static_cast<unsigned>(a[4]));
  }
  return real_syscall_args(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

const char* PtraceRequestName(long request) {
  static constexpr struct {
    long request;
    const char* name;
  } kNames[] = {
      {0, "PTRACE_TRACEME"},        {1, "PTRACE_PEEKTEXT"},      {2, "PTRACE_PEEKDATA"},
      {3, "PTRACE_PEEKUSER"},       {4, "PTRACE_POKETEXT"},      {5, "PTRACE_POKEDATA"},
      {6, "PTRACE_POKEUSER"},       {7, "PTRACE_CONT"},          {8, "PTRACE_KILL"},
      {9, "PTRACE_SINGLESTEP"},     {12, "PTRACE_GETREGS"},      {13, "PTRACE_SETREGS"},
      {14, "PTRACE_GETFPREGS"},     {15, "PTRACE_SETFPREGS"},    {16, "PTRACE_ATTACH"},
      {17, "PTRACE_DETACH"},        {18, "PTRACE_GETFPXREGS"},   {19, "PTRACE_SETFPXREGS"},
      {24, "PTRACE_SYSCALL"},       {0x4200, "PTRACE_SETOPTIONS"}, {0x4201, "PTRACE_GETEVENTMSG"},
  };
  for (const auto& entry : kNames)
    if (entry.request == request) return entry.name;
  thread_local char unknown[100];
  snprintf(unknown, sizeof unknown, "=0x%08x<unknown>", static_cast<unsigned>(request));
  return unknown;
}

}  // namespace tavo
