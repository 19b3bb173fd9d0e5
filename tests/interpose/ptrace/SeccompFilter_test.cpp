// The seccomp program of a traced program: its decisions for registrations
// and snippets, run in a small interpreter over every call number, the
// architecture check in front, the few steps a call takes, the length
// limit, and the installed filter stopping a tracee only at the registered
// calls.
#include "interpose/ptrace/SeccompFilter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <memory>
#include <set>

#include "interpose/ptrace/DefaultHandlers.h"
#include "interpose/ptrace/SysCallHandlers.h"

namespace {

struct Nothing : SysCallHandlerBase {
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override { return true; }
};

constexpr uint32_t kAllow = 0x7fff0000, kTrap = 0x30000, kTrace = 0x7ff00000;
constexpr uint32_t kI386 = AUDIT_ARCH_I386;

PTraceDispatcher::SysCallMap Registered(const std::vector<int>& numbers) {
  PTraceDispatcher::SysCallMap map;
  for (int n : numbers) map[{n, 4711}].push_back(std::make_shared<Nothing>());
  return map;
}

seccomp_data Call(uint32_t nr, uint64_t arg0 = 0, uint32_t arch = AUDIT_ARCH_X86_64, uint64_t ip = 0) {
  seccomp_data data{};
  data.nr = static_cast<int>(nr);
  data.arch = arch;
  data.instruction_pointer = ip;
  data.args[0] = arg0;
  return data;
}

struct Outcome {
  uint32_t action = 0;
  int steps = 0;  // instructions run
};

// Runs a program on one call as the kernel would, for the instructions a
// seccomp filter uses; a program that runs off its end, jumps out of it or
// uses anything else fails the test.
Outcome Decide(const std::vector<sock_filter>& program, const seccomp_data& data) {
  Outcome out;
  uint32_t a = 0;
  for (size_t pc = 0; pc < program.size();) {
    const sock_filter& insn = program[pc++];
    ++out.steps;
    switch (insn.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (insn.k % 4 != 0 || insn.k + 4 > sizeof data) {
          ADD_FAILURE() << "load from " << insn.k;
          return out;
        }
        memcpy(&a, reinterpret_cast<const char*>(&data) + insn.k, 4);
        break;
      case BPF_RET | BPF_K: out.action = insn.k; return out;
      case BPF_JMP | BPF_JA: pc += insn.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += a == insn.k ? insn.jt : insn.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += a >= insn.k ? insn.jt : insn.jf; break;
      case BPF_JMP | BPF_JGT | BPF_K: pc += a > insn.k ? insn.jt : insn.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (a & insn.k) ? insn.jt : insn.jf; break;
      default: ADD_FAILURE() << "instruction " << RenderBpf({insn}); return out;
    }
  }
  ADD_FAILURE() << "ran off the end of " << RenderBpf(program);
  return out;
}

// Every x86-64 call number up to 1023, and the numbers an x32 call or a
// negative registration bring, is traced exactly when listed; a 32-bit
// call (whose numbers mean other calls) is always allowed. Returns the
// longest run.
int ExpectTraces(const SeccompProgram& p, const std::set<uint32_t>& traced) {
  std::vector<uint32_t> numbers;
  for (uint32_t nr = 0; nr < 1024; ++nr) numbers.push_back(nr);
  for (uint32_t nr : {0x40000002u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu}) numbers.push_back(nr);
  int longest = 0;
  for (uint32_t nr : numbers) {
    Outcome x86 = Decide(p.instructions, Call(nr));
    EXPECT_EQ(x86.action, traced.count(nr) ? kTrace : kAllow) << "call " << nr;
    longest = std::max(longest, x86.steps);
    EXPECT_EQ(Decide(p.instructions, Call(nr, 0, kI386)).action, kAllow) << "32-bit call " << nr;
  }
  return longest;
}

TEST(SeccompFilter, TracesExactlyTheRegisteredNumbers) {
  struct Case {
    std::vector<int> registered;
    bool readWrite;
    std::set<uint32_t> traced;
  };
  std::vector<int> many;  // 80 numbers, every third from 1
  for (int n = 1; n < 240; n += 3) many.push_back(n);
  const std::set<uint32_t> manyTraced(many.begin(), many.end());
  const Case cases[] = {
      {{}, false, {}},
      {{2}, false, {2}},
      {{4, 2}, false, {2, 4}},
      {{0, 1}, false, {}},
      {{0, 1}, true, {0, 1}},
      {{0, 1, 2, 3, 5}, false, {2, 3, 5}},
      {{-1, 7, 300}, false, {0xffffffffu, 7, 300}},  // compared unsigned
      {many, false, [&] {
         auto t = manyTraced;
         t.erase(1);
         return t;
       }()},
      {many, true, manyTraced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.registered) + (c.readWrite ? " with read and write" : ""));
    SeccompProgram p = BuildSeccompProgram({}, Registered(c.registered), c.readWrite);
    ASSERT_EQ(p.error, 0);
    EXPECT_EQ(p.tracesWrite, c.traced.count(1) == 1);
    (void)ExpectTraces(p, c.traced);
  }
}

// The search's splits take room: a table too large for it is still
// installed, as one chain, up to the length a chain allows.
TEST(SeccompFilter, TablesTooLargeForTheSearchStillFit) {
  // The architecture check, the load, one compare a number, three returns.
  const size_t mostInAChain = kBpfMaxInstructions - 6;
  for (size_t count : {mostInAChain - 80, mostInAChain, mostInAChain + 1}) {
    SCOPED_TRACE(count);
    std::vector<int> numbers;
    for (size_t i = 0; i < count; ++i) numbers.push_back(static_cast<int>(2 + 3 * i));
    SeccompProgram p = BuildSeccompProgram({}, Registered(numbers), false);
    if (count > mostInAChain) {
      EXPECT_EQ(p.error, E2BIG);
      continue;
    }
    ASSERT_EQ(p.error, 0);
    EXPECT_LE(p.instructions.size(), kBpfMaxInstructions);
    (void)ExpectTraces(p, std::set<uint32_t>(numbers.begin(), numbers.end()));
  }
}

// A call runs a few instructions however many numbers are traced: the
// kernel checks every number this way at install, and every call after.
TEST(SeccompFilter, TheDefaultTableIsSearchedInFewSteps) {
  for (bool dlang : {false, true}) {
    const std::vector<int> table = DefaultSysCallNumbers(dlang);
    SeccompProgram p = BuildSeccompProgram({}, Registered(table), true);
    ASSERT_EQ(p.error, 0);
    int longest = ExpectTraces(p, std::set<uint32_t>(table.begin(), table.end()));
    // The architecture check, the load, a split per halving and a short
    // chain of compares before the return.
    EXPECT_LE(longest, 12) << table.size() << " numbers";
  }
}

TEST(SeccompFilter, ReadAndWriteAloneGiveNoSearch) {
  SeccompProgram p = BuildSeccompProgram({}, Registered({0, 1}), false);
  EXPECT_EQ(p.instructions.size(), 5u);  // the architecture check and the three returns
  EXPECT_FALSE(p.tracesWrite);
}

sock_filter LoadArg0() { return {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, args[0])}; }
sock_filter Equals(uint32_t k, uint8_t jt, uint8_t jf) { return {BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k}; }
sock_filter Placeholder(int target) { return {BPF_JMP | BPF_JA, 0, 0, static_cast<uint32_t>(target)}; }
sock_filter Return(uint32_t action) { return {BPF_RET | BPF_K, 0, 0, action}; }

// Key 9 has two snippets deciding on the first argument: 1 traps, 2 is
// allowed, 3 goes on to the second snippet, which traces it, and anything
// else leaves the key. Key 30 has one that traces unless the argument is
// 5, and key 20's traces when it falls off its end. 9 is registered too,
// but its snippets decide; 12 and 25 are traced.
PTraceDispatcher::SnippetMap Snippets() {
  PTraceDispatcher::SnippetMap snippets;
  snippets[9] = {{LoadArg0(), Equals(1, 0, 1), Placeholder(kBpfToTrap), Equals(2, 0, 1),
                  Placeholder(kBpfToAllow), Equals(3, 0, 1), Placeholder(kBpfToNextSnippet),
                  Placeholder(kBpfToAfterKey)},
                 {LoadArg0(), Equals(3, 0, 1), Return(kTrace)}};
  snippets[20] = {{LoadArg0(), Equals(0, 1, 0), Return(kTrace)}};
  snippets[30] = {{LoadArg0(), Equals(5, 0, 1), Placeholder(kBpfToAfterKey), Return(kTrace)}};
  return snippets;
}

TEST(SeccompFilter, SnippetsDecideTheirCalls) {
  SeccompProgram p = BuildSeccompProgram(Snippets(), Registered({9, 12, 25}), false);
  ASSERT_EQ(p.error, 0);
  struct Case {
    uint32_t nr;
    uint64_t arg0;
    uint32_t action;
  };
  const Case cases[] = {
      {9, 1, kTrap},   {9, 2, kAllow},  {9, 3, kTrace},  {9, 4, kAllow},   {20, 0, kAllow},
      {20, 7, kTrace}, {30, 5, kAllow}, {30, 6, kTrace}, {12, 5, kTrace},  {25, 5, kTrace},
      {10, 1, kAllow}, {21, 7, kAllow}, {31, 6, kAllow}, {0, 1, kAllow},   {1000, 1, kAllow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(p.instructions, Call(c.nr, c.arg0)).action, c.action) << c.nr << " with " << c.arg0;
    EXPECT_EQ(Decide(p.instructions, Call(c.nr, c.arg0, kI386)).action, kAllow) << c.nr << " 32-bit";
  }
}

// A snippet of no one call runs for every call and switches the
// registrations off; snippets of one call still decide theirs.
TEST(SeccompFilter, SnippetOfNoOneCallSwitchesRegistrationsOff) {
  PTraceDispatcher::SnippetMap snippets = Snippets();
  snippets[-1] = {{Equals(7, 0, 1), Return(kTrace)}, {Equals(8, 0, 1), Return(kTrap)}};
  SeccompProgram p = BuildSeccompProgram(snippets, Registered({2, 4}), true);
  ASSERT_EQ(p.error, 0);
  EXPECT_FALSE(p.tracesWrite);
  struct Case {
    uint32_t nr;
    uint64_t arg0;
    uint32_t action;
  };
  const Case cases[] = {{7, 0, kTrace}, {8, 0, kTrap},  {2, 0, kAllow}, {4, 0, kAllow},
                        {9, 1, kTrap},  {9, 3, kTrace}, {30, 6, kTrace}, {30, 5, kAllow}};
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(p.instructions, Call(c.nr, c.arg0)).action, c.action) << c.nr << " with " << c.arg0;
  }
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
