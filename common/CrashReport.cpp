/*
 * Writes a crash report section by section: headline, stack frames, process ancestry, registers
 * and copies of system files. WriteCrashReport formats nearly everything in the caller's one
 * scratch area, so each piece must be written out before the next is built. A Writer carries the
 * output state from section to section. PrintParent bypasses it, building its line in a static
 * buffer and writing straight to the descriptor, and its return value drives the walk up the
 * ancestry.
 */
#include "common/CrashReport.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "common/CrashReportText.h"
#include "common/CrashReporter.h"
#include "libc/RealFunctions.h"

namespace {

// Bounds the exe and cmdline parts of an ancestry line. With three descriptor links of at most 512
// bytes the line stays near 5600 of its 8192 bytes, which leaves room for the 1999 bytes of status
// read behind it.
constexpr size_t kLinkMax = 2000;
constexpr size_t kCopyChunk = 4096;

// The ancestry line of PrintParent; one line at a time, so one buffer.
char g_lineBuffer[8192];

// The general registers in the order of the report (the order of gregs).
const char* const kRegisterNames[] = {
    "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15",    "RDI",     "RSI", "RBP", "RBX",
    "RDX", "RAX", "RCX", "RSP", "RIP", "EFL", "CSGSFS", "ERR", "TRAPNO", "OLDMASK", "CR2"};
// The register loop uses one index for this table and for gregs, so a missing or extra name must
// stop the build.
static_assert(sizeof kRegisterNames / sizeof kRegisterNames[0] == NGREG);

// Null means the signal has no text here; Headline then prints its number.
const char* SignalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGABRT: return "Aborted";
    case SIGFPE: return "Floating point exception";
    default: return nullptr;
  }
}

// The kernel adds no NUL and cuts a long target silently, so callers must go by the returned
// length.
ssize_t ReadLinkAt(int dirfd, const char* name, char* buf, size_t size) {
  return real_syscall(SYS_readlinkat, dirfd, reinterpret_cast<long>(name), reinterpret_cast<long>(buf),
                      static_cast<long>(size));
}

// Does a single read: a longer file is cut at size, and no NUL is added.
ssize_t ReadAt(int dirfd, const char* name, char* buf, size_t size) {
  int fd = real_openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = real_read(fd, buf, size);
  real_close(fd);
  return n;
}

// Emits report texts; once a write fails, nothing more is written.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  bool Ok() const { return ok_; }
  void Text(const char* s) { Bytes(s, std::strlen(s)); }
  void Bytes(const char* s, size_t n) {
    if (ok_) ok_ = WriteAll(fd_, s, n);
  }
  void Out(ReportText& t) { Bytes(t.Data(), t.Size()); }
  // Copies a file as it is; a missing file is skipped and a failed write
  // ends only this copy.
  void CopyFile(const char* path, char* buf, size_t size) {
    if (!ok_) return;
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n;
    while ((n = real_read(fd, buf, size)) > 0)
      if (!WriteAll(fd_, buf, static_cast<size_t>(n))) break;
    real_close(fd);
  }
  // The names of the environment's variables, one a line.
  void EnvironmentNames(char* buf, size_t size) {
    if (!ok_) return;
    int fd = real_open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Kept across reads, so an entry split between two chunks continues correctly. For "A=1", NUL,
    // "B", NUL the output is "A" and "B" on lines of their own.
    bool inName = true;
    ssize_t n;
    // Input takes the first half of the buffer and output the second; each input byte yields at
    // most one output byte, so the output always fits.
    while (ok_ && (n = real_read(fd, buf, size / 2)) > 0) {
      char* out = buf + size / 2;
      size_t len = 0;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\0') {
          if (inName) out[len++] = '\n';  // a name without a value
          inName = true;
        } else if (inName && c == '=') {
          out[len++] = '\n';
          inName = false;
        } else if (inName) {
          out[len++] = c;
        }
      }
      Bytes(out, len);
    }
    real_close(fd);
  }

 private:
  int fd_;
  bool ok_ = true;
};

int OpenReport(const char* path) {
  if (!path) return STDERR_FILENO;
  // A fresh file of our own: never through a planted link, never over an
  // existing file, readable by the user only.
  int fd = real_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  Writer err(STDERR_FILENO);
  err.Text("Failed to open '");
  err.Text(path);
  err.Text("', fallback to STDERR_FILENO");
  return STDERR_FILENO;
}

void Headline(Writer& w, const CrashContext& c, ReportText& t) {
  if (const char* text = SignalText(c.sig)) {
    t.Text(text);
  } else {
    t.Text("Caught signal ");
    t.Dec(c.sig);
  }
  t.Text(" [errno=");
  t.Dec(c.info ? c.info->si_errno : 0);
  t.Text(",code=0x");
  t.Hex(static_cast<uint32_t>(c.info ? c.info->si_code : 0));
  t.Text(",addr=0x");
  t.Hex(reinterpret_cast<uintptr_t>(c.info ? c.info->si_addr : nullptr));
  t.Text("] (thread 0x");
  t.Hex(static_cast<uint64_t>(pthread_self()));
  t.Text(", pid ");
  // Comes from the context because a forked writer has a pid of its own.
  t.Dec(c.crashedPid);
  t.Text(")");
  w.Out(t);
}

}  // namespace

pid_t RawGetPid() { return static_cast<pid_t>(real_syscall(SYS_getpid)); }

void DieBySignal(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  // The default action is restored before the signal is unblocked, so that an instance already
  // pending does not enter the old handler again. The unblocking is needed because a signal is
  // normally blocked while its handler runs.
  real_sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  real_syscall(SYS_kill, RawGetPid(), sig);
  real__Exit(128 + sig);  // not reached: the default action ends the process
}

ReportEnd WriteCrashReport(const CrashContext& c) {
  int fd = OpenReport(c.path);
  Writer w(fd);
  ReportText t(c.work, c.workSize);
  // Standard output now refers to the report too, and still does after fd is closed. A failure is
  // only noted in the report.
  if (real_dup2(fd, STDOUT_FILENO) < 0 && fd != STDOUT_FILENO) w.Text("Failed to redirect fd to stderr\n");
  if (c.forkFailed) w.Text("Failed to fork, process limit hit?\n");
  Headline(w, c, t);
  w.Text("\nERROR: Stack trace:\n");

  void** frames = c.frames;
  int count = c.frameCount;
  char* scratch = c.work;
  size_t scratchSize = c.workSize;
  // Slots 0 and 1 belong to the handler; slot 1 is reused for the instruction pointer at which the
  // signal struck.
  if (count >= 2 && c.ucontext)
    frames[1] = reinterpret_cast<void*>(
        static_cast<const ucontext_t*>(c.ucontext)->uc_mcontext.gregs[REG_RIP]);
  // Only the success of the two lookups counts; their text is overwritten later. The headline is
  // already out when this gives up, and at least three frames are needed for the read of frames[2]
  // below.
  if (count < 3 || ReadLinkAt(AT_FDCWD, "/proc/self/exe", scratch, scratchSize) < 0 ||
      !real_getcwd(scratch, scratchSize)) {
    if (fd != STDERR_FILENO) real_close(fd);
    return ReportEnd::kGaveUp;
  }
  // When the captured stack already has the fault address in slot 2, slot 1 would repeat it: for
  // {h, X, X, Y} the loop starts at the second X.
  for (int i = frames[2] == frames[1] ? 2 : 1; i < count && w.Ok(); ++i) {
    ReportText line(scratch, scratchSize);
    line.Text("{");
    line.Hex(reinterpret_cast<uintptr_t>(frames[i]), 12);
    line.Text("}[]\n");
    w.Out(line);
    w.Out(line);
  }
  w.Bytes("", 1);

  w.Text("\nParents:\n");
  // Starts with the writing process itself and climbs, for example 4242, 4100, 1. A result of 0
  // (no parent) or -1 (failure) ends the walk.
  if (w.Ok())
    for (pid_t p = RawGetPid(); p > 0;) p = DeathHandler::PrintParent(p, fd);

  if (c.ucontext) {
    const auto* uc = static_cast<const ucontext_t*>(c.ucontext);
    for (int r = 0; r < NGREG && w.Ok(); ++r) {
      ReportText line(scratch, scratchSize);
      line.Text(kRegisterNames[r]);
      line.Text(" = 0x");
      line.Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r]));
      line.Text("\n");
      w.Out(line);
    }
  }

  size_t chunk = scratchSize < kCopyChunk ? scratchSize : kCopyChunk;
  w.CopyFile("/proc/self/maps", scratch, chunk);
  w.EnvironmentNames(scratch, chunk);
  w.Text("\n");
  for (const char* file : {"/proc/self/limits", "/proc/1/cgroup", "/proc/meminfo"})
    w.CopyFile(file, scratch, chunk);
  struct utsname u;
  if (w.Ok() && uname(&u) == 0) {
    // Each label after the first begins with the newline that ends the previous value's line.
    const char* const labels[] = {"system name = ", "\nnode name = ", "\nrelease = ", "\nversion = ",
                                  "\nmachine = "};
    const char* const values[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    for (int i = 0; i < 5; ++i) {
      w.Text(labels[i]);
      w.Text(values[i]);
    }
    w.Text("\n");
  }
  w.CopyFile("/etc/issue", scratch, chunk);
  bool ok = w.Ok();
  // OpenReport may have returned standard error, which is not ours to close.
  if (fd != STDERR_FILENO) real_close(fd);
  return ok ? ReportEnd::kWritten : ReportEnd::kWriteFailed;
}

// Returns the parent's pid, 0 at the top of the tree or -1 on failure. The line is written only
// once complete, so a process that cannot be read leaves no partial line. Reading through one
// directory descriptor keeps all entries those of the same process, even if the pid is reused
// meanwhile.
pid_t DeathHandler::PrintParent(pid_t pid, int fd) {
  ReportText line(g_lineBuffer, sizeof g_lineBuffer);
  char dirPath[32];
  // One byte is held back for the NUL that real_open needs.
  ReportText dirText(dirPath, sizeof dirPath - 1);
  dirText.Text("/proc/");
  dirText.Dec(pid);
  dirText.Text("/");
  dirPath[dirText.Size()] = '\0';
  int dir = real_open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  auto fail = [dir] {
    real_close(dir);
    return pid_t{-1};
  };

  line.Text("Parent ");
  line.Dec(pid);
  line.Text(" ");
  ssize_t n = ReadLinkAt(dir, "exe", line.Tail(), kLinkMax);
  // A full buffer may mean a cut path, so it counts as failure.
  if (n < 0 || static_cast<size_t>(n) >= kLinkMax) return fail();
  line.Grow(static_cast<size_t>(n));
  line.Text(": ");

  n = ReadAt(dir, "cmdline", line.Tail(), kLinkMax);
  // Kernel threads and zombies have an empty cmdline, so the walk ends at them.
  if (n <= 0) return fail();
  if (static_cast<size_t>(n) == kLinkMax) n = kLinkMax - 1;
  size_t start = line.Size();
  line.Grow(static_cast<size_t>(n));
  // Arguments are separated by NUL: "ls", NUL, "-l", NUL becomes "ls -l ".
  for (size_t i = start; i < line.Size(); ++i)
    if (line.Data()[i] == '\0') line.Data()[i] = ' ';
  if (line.Data()[line.Size() - 1] != ' ') line.Text(" ");

  line.Text(" H: ");
  const char* const fdLinks[] = {"fd/0", "fd/1", "fd/2"};
  const char* const noFd[] = {"no_fd0", "no_fd1", "no_fd2"};
  for (int i = 0; i < 3; ++i) {
    n = ReadLinkAt(dir, fdLinks[i], line.Tail(), line.Room() < 512 ? line.Room() : 512);
    if (n >= 0)
      line.Grow(static_cast<size_t>(n));
    else
      line.Text(noFd[i]);
    line.Text(" ");
  }

  // "status" goes behind the line so far, then its PPid line is moved in.
  size_t keep = line.Size();
  n = ReadAt(dir, "status", line.Tail(), line.Room() - 1 < 1999 ? line.Room() - 1 : 1999);
  if (n <= 0) return fail();
  char* status = line.Tail();
  status[n] = '\0';
  const char* ppidLine = nullptr;
  // Steps from line start to line start, so the key matches only at the beginning of a line.
  for (const char* p = status; p && *p; p = std::strchr(p, '\n') ? std::strchr(p, '\n') + 1 : nullptr)
    if (std::strncmp(p, "PPid:\t", 6) == 0) {
      ppidLine = p;
      break;
    }
  if (!ppidLine) return fail();
  const char* end = std::strchr(ppidLine, '\n');
  size_t len = end ? static_cast<size_t>(end - ppidLine) : std::strlen(ppidLine);
  pid_t parent = 0;
  // The number must be read before the move below, which can overwrite it; source and destination
  // may overlap, hence memmove.
  for (const char* d = ppidLine + 6; *d >= '0' && *d <= '9'; ++d) parent = parent * 10 + (*d - '0');
  std::memmove(line.Data() + keep, ppidLine, len);
  line.Truncate(keep);
  line.Grow(len);
  if (parent == 0) {
    line.Text(" <zero> ");
  } else {
    line.Text(" = ");
    line.Dec(parent);
  }
  real_close(dir);
  line.Text("\n");
  if (!WriteAll(fd, line.Data(), line.Size())) return -1;
  return parent;
}
