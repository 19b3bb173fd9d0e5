#include "common/CrashReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/TestEnv.h"

namespace {

[[noreturn]] void CrashWithNullWrite() {
  volatile int* null = nullptr;
  *null = 1;
  _exit(99);  // not reached
}

long FailingFork() {
  errno = EAGAIN;
  return -1;
}

struct Crash {
  pid_t pid;
  int status;
};

// Runs a child that sets the given variables, sends its standard error to
// errPath, installs the reporter and writes through a null pointer.
Crash CrashChild(const std::string& var, const std::string& value, const std::string& errPath,
                 bool failFork = false) {
  pid_t pid = fork();
  if (pid == 0) {
    tavo::test::UnsetEnv("TAVO_DEBUG_OUTPATH");
    tavo::test::UnsetEnv("TAVO_DEBUG_OUTDIR");
    if (!var.empty()) tavo::test::SetEnv(var.c_str(), value.c_str(), 1);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    InstallDeathHandler();
    if (failFork) DeathHandler::SetForkForTesting(FailingFork);
    CrashWithNullWrite();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {pid, status};
}

// Checks the parts of a report that do not depend on the machine.
void ExpectReport(const std::string& report, pid_t crashed) {
  EXPECT_EQ(report.find("Segmentation fault [errno=0,code=0x1,addr=0x0] (thread 0x"), 0u) << report;
  EXPECT_NE(report.find(", pid " + std::to_string(crashed) + ")\nERROR: Stack trace:\n{"), std::string::npos);
  EXPECT_NE(report.find("\nParents:\nParent "), std::string::npos);
  EXPECT_NE(report.find("Parent " + std::to_string(crashed) + " "), std::string::npos);
  EXPECT_NE(report.find(" H: "), std::string::npos);
  size_t pos = 0;
  for (const char* reg : {"R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15", "RDI", "RSI", "RBP",
                          "RBX", "RDX", "RAX", "RCX", "RSP", "RIP", "EFL", "CSGSFS", "ERR", "TRAPNO",
                          "OLDMASK", "CR2"}) {
    size_t at = report.find(std::string("\n") + reg + " = 0x", pos);
    ASSERT_NE(at, std::string::npos) << reg << " missing or out of order";
    pos = at + 1;
  }
  EXPECT_NE(report.find("\nCR2 = 0x0\n"), std::string::npos);  // the faulting address
  EXPECT_NE(report.find("\nPATH\n"), std::string::npos);        // variable names, no values
  EXPECT_NE(report.find("system name = Linux\nnode name = "), std::string::npos);
}

}  // namespace

// The reporter replaces the sanitizer's own SIGSEGV handling and forks from
// inside a signal handler, which the sanitizer runtime does not support.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "crash reporter is not run under ASan"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST(CrashReporter, ReportLandsInOutdirAndProcessEndsByAbort) {
  SKIP_UNDER_SANITIZER();
  tavo::test::TempDir dir;
  Crash crash = CrashChild("TAVO_DEBUG_OUTDIR", dir.path(), dir / "stderr");
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << crash.status;
  EXPECT_EQ(WTERMSIG(crash.status), SIGABRT);
  std::string path = dir / ("tavostack." + std::to_string(crash.pid) + ".txt");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectReport(tavo::test::ReadFileText(path), crash.pid);
  EXPECT_EQ(tavo::test::ReadFileText(dir / "stderr"), "");
}

TEST(CrashReporter, WithoutReportFileTheReportGoesToStderr) {
  SKIP_UNDER_SANITIZER();
  tavo::test::TempDir dir;
  Crash crash = CrashChild("", "", dir / "stderr");
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  EXPECT_EQ(WTERMSIG(crash.status), SIGABRT);
  ExpectReport(tavo::test::ReadFileText(dir / "stderr"), crash.pid);
}

// An existing file (or a link planted in its place) is never written
// through: the report falls back to standard error.
TEST(CrashReporter, UnusableReportPathFallsBackToStderr) {
  SKIP_UNDER_SANITIZER();
  tavo::test::TempDir dir;
  std::string existing = dir / "existing.txt";
  { std::ofstream(existing) << "keep"; }
  std::string link = dir / "link.txt";
  ASSERT_EQ(symlink(existing.c_str(), link.c_str()), 0);
  for (const std::string& path : {dir / "no/such/folder/report.txt", existing, link}) {
    Crash crash = CrashChild("TAVO_DEBUG_OUTPATH", path, dir / "stderr");
    ASSERT_TRUE(WIFSIGNALED(crash.status));
    std::string err = tavo::test::ReadFileText(dir / "stderr");
    std::string prefix = "Failed to open '" + path + "', fallback to STDERR_FILENO";
    ASSERT_EQ(err.find(prefix), 0u) << err.substr(0, 200);
    ExpectReport(err.substr(prefix.size()), crash.pid);
  }
  EXPECT_EQ(tavo::test::ReadFileText(existing), "keep");
}

// When the reporter could not fork, the crashed process used to end with
// status 0 after sending SIGCONT to its own parent.
TEST(CrashReporter, WithoutForkTheProcessEndsByItsOwnSignal) {
  SKIP_UNDER_SANITIZER();
  tavo::test::TempDir dir;
  Crash crash = CrashChild("TAVO_DEBUG_OUTPATH", dir / "report.txt", dir / "stderr", true);
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "exit status " << WEXITSTATUS(crash.status);
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  std::string report = tavo::test::ReadFileText(dir / "report.txt");
  ASSERT_EQ(report.find("Failed to fork, process limit hit?\n"), 0u);
  ExpectReport(report.substr(35), crash.pid);
}

TEST(CrashReporter, AncestryLineOfThisProcess) {
  tavo::test::TempDir dir;
  int fd = open((dir / "line").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t parent = DeathHandler::PrintParent(getpid(), fd);
  close(fd);
  EXPECT_EQ(parent, getppid());
  std::string line = tavo::test::ReadFileText(dir / "line");
  std::string prefix = "Parent " + std::to_string(getpid()) + " " +
                       std::string(realpath("/proc/self/exe", nullptr)) + ": ";
  EXPECT_EQ(line.find(prefix), 0u) << line;
  EXPECT_NE(line.find(" H: "), std::string::npos);
  EXPECT_NE(line.find("PPid:\t" + std::to_string(getppid()) + " = " + std::to_string(getppid()) + "\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(DeathHandler::PrintParent(999999999, fd), -1);
}
