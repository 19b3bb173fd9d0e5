#include "common/CrashReporter.h"

#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/CrashReport.h"
#include "common/EnvMap.h"
#include "libc/PointerProbe.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

constexpr size_t kBufferSize = 16384;
// The report path takes the front of the buffer, the rest is the work area
// of a crash. Longer paths are not used: a cut one would name another file.
constexpr size_t kPathRoom = 4096;

std::atomic<bool> g_installed{false};
char* g_buffer = nullptr;
const char* g_path = nullptr;

long RawFork() { return real_syscall(SYS_fork); }
long (*g_fork)() = RawFork;

void SetReportPath() {
  size_t used = 0;
  if (const char* outPath = GetEnv("TAVO_DEBUG_OUTPATH")) {
    used = std::strlen(outPath);
    if (used >= kPathRoom) return;
    std::memcpy(g_buffer, outPath, used + 1);
  } else if (const char* outDir = GetEnv("TAVO_DEBUG_OUTDIR")) {
    int n = snprintf(g_buffer, kPathRoom, "%s/tavostack.%d.txt", outDir, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= kPathRoom) return;
  } else {
    return;
  }
  g_path = g_buffer;
}

void Install(int sig, const char* failure) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = DeathHandler::HandleSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (real_sigaction(sig, &sa, nullptr) != 0) perror(failure);
}

}  // namespace

void DeathHandler::SetForkForTesting(long (*fork)()) { g_fork = fork ? fork : RawFork; }

void InstallDeathHandler() {
  if (g_installed.exchange(true)) return;
  g_buffer = static_cast<char*>(PrivateMalloc(kBufferSize));
  if (!g_buffer) return;
  g_buffer[0] = '\0';
  SetReportPath();
  // backtrace loads the unwinder on its first call, which allocates; do
  // that now rather than inside a crash.
  void* warmUp[2];
  (void)backtrace(warmUp, 2);
  // SIGSEGV stays with the probes' handler (installing over it would turn
  // every EFAULT probe into a crash): it calls the reporter where the
  // default action would end the process.
  EnsureSegvHandlerInstalled();
  SetSegvDeathHook(DeathHandler::HandleSignal);
  Install(SIGABRT, "DeathHandler - sigaction(SIGABBRT)");
  Install(SIGFPE, "DeathHandler - sigaction(SIGFPE)");
}

void DeathHandler::HandleSignal(int sig, siginfo_t* info, void* context) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  pid_t crashed = RawGetPid();

  // A raw fork runs none of the program's or our own fork handlers.
  long child = g_fork();
  if (child > 0) {
    // The crashed thread waits for the whole report, then ends the process
    // by SIGABRT so that a core file can be written. (Waiting for the child
    // replaces stopping the process: a stop that a continue signal could
    // overtake would leave the process stopped for good.)
    int status;
    while (real_waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
    DieBySignal(SIGABRT);
  }

  // Captured here, so that the first entry is this handler and the second
  // the signal trampoline, which the report replaces by the fault address.
  void** frames = reinterpret_cast<void**>(g_buffer + kPathRoom);
  int count = backtrace(frames, kCrashFrames);
  size_t framesSize = kCrashFrames * sizeof(void*);
  CrashContext crash{sig,   info,  context, crashed, child < 0, g_path, frames, count,
                     g_buffer + kPathRoom + framesSize, kBufferSize - kPathRoom - framesSize};
  ReportEnd end = WriteCrashReport(crash);
  if (child == 0) {
    if (end == ReportEnd::kGaveUp) DieBySignal(SIGABRT);
    real__Exit(end == ReportEnd::kWritten ? 0 : 1);
  }
  // No child could be made: the crashed process wrote the report itself and
  // now ends by its own signal, as it would have without a reporter.
  DieBySignal(end == ReportEnd::kGaveUp ? SIGABRT : sig);
}
