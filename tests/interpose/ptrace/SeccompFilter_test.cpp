// The seccomp program of a traced program: its layouts for registrations
// and snippets, the architecture check in front, the length limit, and the
// installed filter stopping a tracee only at the registered calls.
#include "interpose/ptrace/SeccompFilter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <memory>

#include "interpose/ptrace/SysCallHandlers.h"

namespace {

struct Nothing : SysCallHandlerBase {
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override { return true; }
};

constexpr uint32_t kAllow = 0x7fff0000, kTrap = 0x30000, kTrace = 0x7ff00000;

struct Insn {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
  bool operator==(const Insn&) const = default;
};

std::vector<Insn> Plain(const std::vector<sock_filter>& program) {
  std::vector<Insn> out;
  for (const auto& f : program) out.push_back({f.code, f.jt, f.jf, f.k});
  return out;
}

// The two instructions in front of every program: other architectures
// jump to the allow return at allowAt.
std::vector<Insn> ArchCheck(uint8_t allowAt) {
  return {{0x20, 0, 0, 4}, {0x15, 0, static_cast<uint8_t>(allowAt - 2), AUDIT_ARCH_X86_64}};
}

std::vector<Insn> Concat(std::vector<Insn> a, const std::vector<Insn>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Insn> kReturns = {{0x06, 0, 0, kAllow}, {0x06, 0, 0, kTrap}, {0x06, 0, 0, kTrace}};

PTraceDispatcher::SysCallMap Registered(std::initializer_list<int> numbers) {
  PTraceDispatcher::SysCallMap map;
  for (int n : numbers) map[{n, 4711}].push_back(std::make_shared<Nothing>());
  return map;
}

TEST(SeccompFilter, RegisteredCallsJumpToTheTraceReturn) {
  SeccompProgram p = BuildSeccompProgram({}, Registered({2, 4}), false);
  EXPECT_EQ(p.error, 0);
  EXPECT_EQ(Plain(p.instructions),
            Concat(Concat(ArchCheck(5), {{0x20, 0, 0, 0}, {0x15, 3, 0, 2}, {0x15, 2, 0, 4}}), kReturns));
}

TEST(SeccompFilter, ReadAndWriteAreTracedOnlyWhenAsked) {
  SeccompProgram without = BuildSeccompProgram({}, Registered({0, 1}), false);
  EXPECT_EQ(Plain(without.instructions), Concat(ArchCheck(2), kReturns));  // the lone load goes
  EXPECT_FALSE(without.tracesWrite);
  SeccompProgram with = BuildSeccompProgram({}, Registered({0, 1}), true);
  EXPECT_EQ(Plain(with.instructions),
            Concat(Concat(ArchCheck(5), {{0x20, 0, 0, 0}, {0x15, 3, 0, 0}, {0x15, 2, 0, 1}}), kReturns));
  EXPECT_TRUE(with.tracesWrite);
}

TEST(SeccompFilter, SnippetPlaceholdersJumpToTheirTargets) {
  const auto jump = [](int target) { return sock_filter{0x05, 0, 0, static_cast<uint32_t>(target)}; };
  PTraceDispatcher::SnippetMap snippets;
  snippets[9] = {{jump(kBpfToTrap), jump(kBpfToAllow), jump(kBpfToNextSnippet)},
                 {jump(kBpfToAfterKey), {0x15, 0, 0, 1}}};
  // Key 9's block: load 2, compare 3, snippets 4..6 and 7..8; 9 has a
  // snippet, so only 12 is registered: load 9, compare 10; allow 11.
  SeccompProgram p = BuildSeccompProgram(snippets, Registered({9, 12}), false);
  EXPECT_EQ(Plain(p.instructions),
            Concat(Concat(ArchCheck(11), {{0x20, 0, 0, 0},
                                          {0x15, 0, 5, 9},
                                          {0x05, 0, 0, 7},  // trap at 12
                                          {0x05, 0, 0, 5},  // allow at 11
                                          {0x05, 0, 0, 0},  // next snippet at 7
                                          {0x05, 0, 0, 1},  // after the key at 9
                                          {0x15, 0, 0, 1},
                                          {0x20, 0, 0, 0},
                                          {0x15, 2, 0, 12}}),
                   kReturns));
}

TEST(SeccompFilter, SnippetOfNoOneCallSwitchesRegistrationsOff) {
  PTraceDispatcher::SnippetMap snippets;
  snippets[-1] = {{{0x06, 0, 0, kTrace}}};
  SeccompProgram p = BuildSeccompProgram(snippets, Registered({2, 4}), true);
  EXPECT_EQ(Plain(p.instructions),
            Concat(Concat(ArchCheck(4), {{0x20, 0, 0, 0}, {0x06, 0, 0, kTrace}}), kReturns));
}

TEST(SeccompFilter, ProgramsLongerThan255InstructionsAreRefused) {
  for (size_t body : {250u, 251u}) {
    PTraceDispatcher::SnippetMap snippets;
    snippets[3] = {std::vector<sock_filter>(body - 2, sock_filter{0x06, 0, 0, kAllow})};
    SeccompProgram p = BuildSeccompProgram(snippets, {}, false);
    if (body == 250) {
      EXPECT_EQ(p.error, 0);
      EXPECT_EQ(p.instructions.size(), 255u);
    } else {
      EXPECT_EQ(p.error, E2BIG);
      EXPECT_TRUE(p.instructions.empty());
    }
  }
}

TEST(SeccompFilter, Rendering) {
  EXPECT_EQ(RenderBpf({{0x15, 3, 0, 2}, {0x06, 0, 0, kAllow}}), "{ {15, 3, 0, 2} {6, 0, 0, 2147418112} }");
}

// A child that asks to be traced, stops, installs the filter for open (2)
// and writev (20), then calls open, getpid and the 32-bit getpid (20 as
// well, through int 0x80). Exit 0 when every call answered as it should.
[[noreturn]] void TracedChild() {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(10);
  raise(SIGSTOP);
  PTraceDispatcher d;
  d.RegisterSysCall(PTraceDispatcher::kAnyPid, SYS_open, std::make_shared<Nothing>());
  d.RegisterSysCall(PTraceDispatcher::kAnyPid, SYS_writev, std::make_shared<Nothing>());
  if (d.InstallSeccompFilter(false) != 0) _exit(11);
  if (!(d.StateFlags() & PTraceDispatcher::kSeccompActive)) _exit(12);
  long fd = syscall(SYS_open, "/", 0);
  if (fd < 0) _exit(13);
  if (syscall(SYS_getpid) != getpid()) _exit(14);
  long pid32;
  __asm__ volatile("int $0x80" : "=a"(pid32) : "a"(20L) : "memory");
  _exit(pid32 == getpid() ? 0 : 15);
}

TEST(SeccompFilter, InstalledFilterStopsOnlyAtRegisteredCalls) {
  alarm(20);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) TracedChild();
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL), 0);
  ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  std::vector<uint64_t> stops;
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    EXPECT_EQ(status >> 8, 0x705);  // SIGTRAP | PTRACE_EVENT_SECCOMP << 8
    stops.push_back(GetArgOf(child, 8));
    ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  }
  alarm(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stops, std::vector<uint64_t>{SYS_open});  // none at getpid, none for the 32-bit call
}

// The filters installed in this process, as its status file counts them.
int InstalledFilters() {
  int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = strstr(text, "Seccomp_filters:");
  return line ? atoi(line + 16) : -1;
}

// The second install of a launch adds read and write: when neither is
// registered it would be the first filter again, run at every call, and is
// left out.
TEST(SeccompFilter, ASecondInstallAddsAFilterOnlyWhenItTracesMore) {
  struct Case {
    std::vector<int> numbers;
    int secondResult;
    int filters;
  };
  const Case cases[] = {{{SYS_open}, 0, 1}, {{SYS_open, SYS_write}, 25, 2}};
  for (const Case& c : cases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No tracer: a call the filter traces would fail, and none is made.
      PTraceDispatcher d;
      for (int n : c.numbers) d.RegisterSysCall(PTraceDispatcher::kAnyPid, n, std::make_shared<Nothing>());
      if (d.InstallSeccompFilter(false) != 0) _exit(11);
      if (d.InstallSeccompFilter(true) != c.secondResult) _exit(12);
      _exit(InstalledFilters() == c.filters ? 0 : 13);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.numbers.size() << " calls: status " << status;
  }
}

}  // namespace
