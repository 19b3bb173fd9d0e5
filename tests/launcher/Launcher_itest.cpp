// tavo-static running real programs: each probe (launcher_probe_prog.c in
// its dynamic, static, static-pie and musl forms, and the Go probe) runs
// directly and under the launcher, and must find the same start.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/CacheHome.h"
#include "launcher/CodePatchDatabase.h"
#include "launcher/ImageLoader.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::FixturePath;

std::string Launcher() { return tavo::test::BinaryDir() + "/tavo-static"; }

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // as from waitpid
};

// inChild, when given, runs in the new process just before its exec.
Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  void (*inChild)() = nullptr) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    if (inChild) inChild();
    std::vector<char*> args, vars;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Result r;
  r.out = tavo::test::ReadAllAndClose(out[0]);
  r.err = tavo::test::ReadAllAndClose(err[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// The launcher's command line for program with the program's own argv.
std::vector<std::string> UnderLauncher(const std::string& program,
                                       const std::vector<std::string>& argv) {
  std::vector<std::string> all = {Launcher(), program};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

std::vector<std::string> Directly(const std::string& program, std::vector<std::string> argv) {
  argv[0] = program;  // execve runs argv[0] here; the probe prints it back
  return argv;
}

// The probe's lines, by key; keys that repeat (argv, env) keep every value.
std::multimap<std::string, std::string> Lines(const std::string& out) {
  std::multimap<std::string, std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) lines.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

std::vector<std::string> All(const std::multimap<std::string, std::string>& lines,
                             const std::string& key) {
  std::vector<std::string> values;
  auto [from, to] = lines.equal_range(key);
  for (auto it = from; it != to; ++it) values.push_back(it->second);
  return values;
}

uint64_t Value(const std::multimap<std::string, std::string>& lines, const std::string& key) {
  auto it = lines.find(key);
  return it == lines.end() ? ~uint64_t{0} : std::stoull(it->second, nullptr, 16);
}

Elf64_Ehdr HeaderOf(const std::string& path) {
  Elf64_Ehdr header{};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    (void)!read(fd, &header, sizeof header);
    close(fd);
  }
  return header;
}

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "PROBE_VAR=one two",
                                       "LD_PRELOAD=/nonexistent/launcher-test.so", "EMPTY="};

struct ProbeKind {
  const char* name;
  std::string path;
  uint64_t bias;           // where the launcher puts the program
  bool hasInterpreter;
};

std::vector<ProbeKind> Probes() {
  return {
      {"static", FixturePath("launcher_probe_static"), 0, false},
      {"static-pie", FixturePath("launcher_probe_static_pie"), 0x200000, false},
      {"musl", FixturePath("launcher_probe_musl"), 0, false},
      {"dynamic", FixturePath("launcher_probe_prog"), 0x200000, true},
  };
}

// argc, argv (contiguous), the environment without LD_PRELOAD, and the
// auxiliary vector the kernel would have given the program at the
// launcher's load address (the dynamic one's AT_BASE is its interpreter's).
TEST(Launcher, ProbesStartAsTheKernelWouldStartThem) {
  const std::vector<std::string> argv = {"probe-name", "first", "two words", ""};
  std::vector<std::string> withoutPreload;
  for (const std::string& v : kEnv)
    if (v.rfind("LD_PRELOAD=", 0) != 0) withoutPreload.push_back(v);
  // Dropping a variable or not changes the parity of the words below the
  // auxiliary vector, so both layouts of the packed stack are seen.
  for (const auto& givenEnv : {kEnv, withoutPreload})
  for (const ProbeKind& probe : Probes()) {
    SCOPED_TRACE(std::string(probe.name) + (givenEnv.size() == kEnv.size() ? "" : ", no LD_PRELOAD"));
    if (access(probe.path.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "not built: " << probe.path;
      continue;
    }
    Result native = RunProgram(Directly(probe.path, argv), givenEnv);
    Result launched = RunProgram(UnderLauncher(probe.path, argv), givenEnv);
    ASSERT_EQ(launched.status, 0) << launched.err;
    auto n = Lines(native.out);
    auto l = Lines(launched.out);

    EXPECT_EQ(All(l, "argc"), std::vector<std::string>{"4"});
    EXPECT_EQ(All(l, "argv"), argv);
    EXPECT_EQ(All(l, "contiguous"), std::vector<std::string>{"1"});
    EXPECT_THAT(All(l, "env"), testing::UnorderedElementsAreArray(withoutPreload));
    EXPECT_EQ(launched.out.find("LD_PRELOAD"), std::string::npos);

    Elf64_Ehdr header = HeaderOf(probe.path);
    EXPECT_EQ(Value(l, "AT_ENTRY"), probe.bias + header.e_entry);
    EXPECT_EQ(Value(l, "AT_PHENT"), Value(n, "AT_PHENT"));
    EXPECT_EQ(Value(l, "AT_PHNUM"), Value(n, "AT_PHNUM"));
    // The headers sit where they sit relative to the entry, whatever the bias.
    EXPECT_EQ(Value(l, "AT_ENTRY") - Value(l, "AT_PHDR"), Value(n, "AT_ENTRY") - Value(n, "AT_PHDR"));
    if (probe.hasInterpreter)
      EXPECT_EQ(Value(l, "AT_BASE"), 0x59900000u);
    else
      EXPECT_EQ(Value(l, "AT_BASE"), Value(n, "AT_BASE"));
    EXPECT_NE(Value(l, "AT_RANDOM"), 0u);
    EXPECT_NE(Value(l, "AT_SYSINFO_EHDR"), 0u);
    EXPECT_EQ(All(l, "AT_EXECFN"), std::vector<std::string>{probe.path});
  }
}

TEST(Launcher, ExitStatusesAndFatalSignalsAreTheProgramsOwn) {
  for (const ProbeKind& probe : Probes()) {
    for (const char* ending : {"exit=0", "exit=42", "abort", "fault"}) {
      SCOPED_TRACE(std::string(probe.name) + " " + ending);
      std::vector<std::string> argv = {"p", ending};
      Result native = RunProgram(Directly(probe.path, argv), kEnv);
      Result launched = RunProgram(UnderLauncher(probe.path, argv), kEnv);
      EXPECT_EQ(launched.status, native.status) << launched.err;
    }
  }
}

TEST(Launcher, GoProgramsStartWithTheirArgumentsAndEnvironment) {
  std::string go = FixturePath("launcher_probe_go");
  ASSERT_EQ(access(go.c_str(), X_OK), 0) << "not built: " << go;
  const std::vector<std::string> argv = {"go-probe", "a b", "exit=9"};
  Result native = RunProgram(Directly(go, argv), kEnv);
  Result launched = RunProgram(UnderLauncher(go, argv), kEnv);
  EXPECT_EQ(WEXITSTATUS(launched.status), 9) << launched.err;
  auto l = Lines(launched.out);
  EXPECT_EQ(All(l, "argv"), argv);
  auto n = Lines(native.out);
  std::vector<std::string> expected;
  for (const std::string& v : All(n, "env"))
    if (v.rfind("LD_PRELOAD=", 0) != 0) expected.push_back(v);
  EXPECT_THAT(All(l, "env"), testing::UnorderedElementsAreArray(expected));
}

TEST(Launcher, SystemProgramsRun) {
  struct Case {
    std::vector<std::string> argv;  // program path, then its argv
    std::string out;
    int exitStatus;
  } cases[] = {
      {{"/bin/busybox", "busybox", "echo", "a", "b"}, "a b\n", 0},
      {{"/bin/busybox", "sh", "-c", "exit 4"}, "", 4},
      {{"/bin/ls", "ls", "-d", "/"}, "/\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    std::vector<std::string> argv(c.argv.begin() + 1, c.argv.end());
    Result r = RunProgram(UnderLauncher(c.argv[0], argv), kEnv);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), c.exitStatus) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Under the launcher the program's own arguments start at its entry 2:
// a listed program gets its object arguments in the router's form before
// it runs (the bucket check off, so the test cloud serves).
TEST(Launcher, ObjectArgumentsOfAListedProgramTakeTheRouterForm) {
  std::vector<std::string> env = {"TAVO_OPTIONS=+debugtest +forceuri uricompat=busybox"};
  Result r = RunProgram(
      UnderLauncher("/bin/busybox", {"busybox", "echo", "testLocal://?/tmp/x/k", "-ftestLocal://?/a/b"}),
      env);
  EXPECT_EQ(r.out, "/testLocal:/?/tmp/x/k -ftestLocal://?/a/b\n") << r.err;
}

// A static, fixed-address program whose text starts at 0x60000000, clear of
// the programs it loads (0x400000, 0x200000, 0x59900000).
TEST(Launcher, IsAStaticProgramAtItsOwnBase) {
  Elf64_Ehdr header = HeaderOf(Launcher());
  EXPECT_EQ(header.e_type, ET_EXEC);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  int fd = open(Launcher().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr),
                  static_cast<off_t>(header.e_phoff)),
            static_cast<ssize_t>(segments.size() * sizeof(Elf64_Phdr)));
  close(fd);
  uint64_t lowest = ~uint64_t{0};
  for (const Elf64_Phdr& ph : segments) {
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP));
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_DYNAMIC));
    if (ph.p_type == PT_LOAD) lowest = std::min<uint64_t>(lowest, ph.p_vaddr);
  }
  EXPECT_EQ(lowest, 0x60000000u);
}

// Only a first argument is an option: later ones are the program's own.
TEST(Launcher, BannerForTooFewArgumentsOrAnOptionFirst) {
  const std::string banner = "Lumavault v26.03.1+b23574167\n";
  const std::vector<std::vector<std::string>> cases = {
      {}, {"x"}, {"-v"}, {"--version", "a", "b"}, {"--help", "a", "b"}, {"-h", "a", "b"},
      {"-?", "a", "b"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {Launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(argv.size());
    Result r = RunProgram(argv, kEnv);
    EXPECT_EQ(r.out, banner);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  }
  std::string probe = FixturePath("launcher_probe_static");
  Result r = RunProgram(UnderLauncher(probe, {"-v", "--help"}), kEnv);
  EXPECT_EQ(All(Lines(r.out), "argv"), (std::vector<std::string>{"-v", "--help"}));
}

TEST(Launcher, TrapModeValues) {
  std::string probe = FixturePath("launcher_probe_static");
  struct Case {
    const char* variable;
    const char* value;
    bool accepted;
  } cases[] = {
      {"TAVO_UDISP", "0", true},        {"TAVO_UDISP", "1", true},
      {"TAVO_UDISP", "crash", true},    {"TAVO_UDISP", "compare", true},
      {"TAVO_UDISP", "yes", false},     {"TAVO_SECCOMP", "2", false},
      {"TAVO_SECCOMP", "", false},      {"TAVO_SECCOMP", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    std::vector<std::string> env = kEnv;
    env.push_back(std::string(c.variable) + "=" + c.value);
    Result r = RunProgram(UnderLauncher(probe, {"p"}), env);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.err, std::string("TAVO: Unknown PatchMode ") + c.value + "\n");
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
      EXPECT_EQ(r.out, "");
    }
  }
}

// A wrapper's seccomp filter (a container runtime's, say) that fails one
// prctl option with EINVAL and lets every other call through. The filter
// stays on across the exec of the launcher.
template <int kOption>
void FailPrctlOption() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOption, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
    _exit(125);
}

// A mechanism asked for and refused ends the launcher with its text (no
// newline) before the program runs; when neither is asked for, the refused
// user dispatch gives way to the filter.
TEST(Launcher, AMechanismAskedForButRefusedEndsTheLauncher) {
  constexpr int kSetSyscallUserDispatch = 59;
  struct Case {
    const char* name;
    void (*wrapper)();
    std::vector<std::string> variables;
    const char* error;  // null: the program runs
  } cases[] = {
      {"user dispatch refused", FailPrctlOption<kSetSyscallUserDispatch>, {"TAVO_UDISP=1"},
       "TAVO: Udisp required but unavailable"},
      {"seccomp refused", FailPrctlOption<PR_SET_SECCOMP>, {"TAVO_UDISP=0", "TAVO_SECCOMP=1"},
       "TAVO: Seccomp required but unavailable"},
      {"seccomp refused, crash mode", FailPrctlOption<PR_SET_SECCOMP>, {"TAVO_SECCOMP=crash"},
       "TAVO: Seccomp required but unavailable"},
      {"user dispatch refused, nothing asked", FailPrctlOption<kSetSyscallUserDispatch>, {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), c.variables.begin(), c.variables.end());
    Result r = RunProgram(UnderLauncher(FixturePath("launcher_probe_static"), {"p", "exit=3"}), env,
                          c.wrapper);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    if (c.error) {
      EXPECT_EQ(WEXITSTATUS(r.status), 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(WEXITSTATUS(r.status), 3) << r.err;
      EXPECT_THAT(r.out, testing::HasSubstr("argc=2"));
    }
  }
}

// Which mechanism each pair of TAVO_UDISP and TAVO_SECCOMP values picks
// for a static program: unset and unset user dispatch, "0" and unset the
// seccomp filter (the kernel's status shows it), "0" and "0" none. With
// none the sites patched before the start (all the sweep finds) still
// reach the launcher, so busybox reads the cloud file in every case.
TEST(Launcher, TrapVariablesPickTheMechanism) {
  struct Case {
    std::vector<std::string> variables;
    const char* seccompLine;
  } cases[] = {
      {{}, "Seccomp:\t0"},
      {{"TAVO_UDISP=0"}, "Seccomp:\t2"},
      {{"TAVO_UDISP=0", "TAVO_SECCOMP=0"}, "Seccomp:\t0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables.empty() ? "unset" : c.variables.back());
    tavo::test::TempDir dir;
    tavo::test::WriteFileText(dir / "a", "one\n");
    std::vector<std::string> env = kEnv;
    env.push_back("TAVO_OPTIONS=+debugtest");
    env.insert(env.end(), c.variables.begin(), c.variables.end());
    Result r = RunProgram(
        UnderLauncher("/bin/busybox", {"sh", "-c", "grep ^Seccomp: /proc/self/status; cat $0/a",
                                       "testLocal://?" + dir.path()}),
        env);
    EXPECT_EQ(r.out, std::string(c.seccompLine) + "\none\n") << r.err;
  }
}

// A program on a cloud path loads through the core like a local one.
TEST(Launcher, ProgramsLoadFromTheTestCloud) {
  for (const ProbeKind& probe : Probes()) {
    SCOPED_TRACE(probe.name);
    std::vector<std::string> env = kEnv;
    env.push_back("TAVO_OPTIONS=+debugtest");
    Result r = RunProgram(UnderLauncher("testLocal://?" + probe.path, {"p", "exit=3"}), env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3) << r.status << r.err;
    EXPECT_EQ(All(Lines(r.out), "argv"), (std::vector<std::string>{"p", "exit=3"}));
  }
}

// The two trap mechanisms, as TAVO_UDISP and TAVO_SECCOMP choose them.
struct TrapMode {
  const char* name;
  std::vector<std::string> variables;
};
const TrapMode kTrapModes[] = {
    {"user dispatch", {"TAVO_UDISP=1"}},
    {"seccomp", {"TAVO_UDISP=0", "TAVO_SECCOMP=1"}},
};

// A program of the Go installation the Go probe was built with.
std::string GoTool(const std::string& name) {
  std::string root = tavo::test::RunCommand("go env GOROOT");
  return root.substr(0, root.find('\n')) + "/bin/" + name;
}

std::vector<std::string> TestCloudEnv(const TrapMode& mode) {
  std::vector<std::string> env = kEnv;
  env.push_back("TAVO_OPTIONS=+debugtest");
  env.insert(env.end(), mode.variables.begin(), mode.variables.end());
  return env;
}

// Every system call of a static program reaches the launcher's slots: what
// the program sees of them on a cloud folder, under both mechanisms.
// Before, a getdents64 buffer too small for the next entry lost it, and a
// fork child under user dispatch ran its calls natively. A program's own
// seccomp filter is refused with one warning.
TEST(Launcher, TrappedCallsReachTheSlots) {
  const std::vector<std::string> expected = {
      "write=1",          "brk_fixed=1",        "brk_grown=1",       "brk_shrunk=1",
      "enosys_435=1",     "enosys_439=1",       "enosys_317=1",      "enosys_327=1",
      "own_filter_refused=1",
      "mask_usr1=1",      "mask_sys=0",         "sigsys_readback=1", "sigsys_delivered=1",
      "alarms_during_traps=1",
      "dents_entries=3",  "dents_most_per_call=1", "dents_too_small=1", "preadv_joined=1",
      "threads_read=16",  "fork_status=7",      "clone_sigchld_status=8",
      "sigint_read_eintr=1", "elf_start_mapped=1",  "self_exe_is_program=1",
  };
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    tavo::test::TempDir dir;
    std::vector<std::string> env = TestCloudEnv(mode);
    env.push_back("TAVO_LOG=warning");
    Result r = RunProgram(
        UnderLauncher(FixturePath("trap_slots_static"), {"p", "testLocal://?" + dir.path()}), env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    std::string lines;
    for (const std::string& line : expected) lines += line + "\n";
    EXPECT_EQ(r.out, lines) << r.err;
    // Both refusals (seccomp(2) and the prctl) under one warning.
    const std::string warning = "the program's own seccomp filter was refused";
    EXPECT_THAT(r.err, testing::HasSubstr(warning));
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
  }
}

// Every kind of program (static glibc at its fixed address, static-pie,
// musl, dynamic) writes, seeks, reads, stats, lists and maps a cloud file
// through its own C library.
TEST(Launcher, ProbesUseACloudFile) {
  const std::string expected = "write=1\nseek_read=1\nstat=1\nreaddir=1\nmmap=1\n";
  for (const TrapMode& mode : kTrapModes)
  for (const ProbeKind& probe : Probes()) {
    SCOPED_TRACE(std::string(mode.name) + ", " + probe.name);
    tavo::test::TempDir dir;
    Result r = RunProgram(UnderLauncher(probe.path, {"p", "files", "testLocal://?" + dir.path()}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(tavo::test::ReadFileText(dir / "probe-file"), "0123456789abcdef");
  }
}

// exit_group ends the whole program at once: a thread waiting in a read
// the launcher serves and a thread that would print later end with it.
TEST(Launcher, ExitGroupEndsEveryThread) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> argv =
        UnderLauncher(FixturePath("trap_slots_static"), {"p", "exit_group"});
    argv.insert(argv.begin(), {"/usr/bin/timeout", "20"});
    Result r = RunProgram(argv, TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 5) << r.status << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A trap inside a program handler that interrupted a trap nests one level
// deeper on the thread's trap stack. Four levels are there; a fifth ends
// the process with a line of the launcher's. Before, the stub road (the
// reads' site is patched at its first trap) went on below the last level,
// into a vfork child's own stack for one.
TEST(Launcher, AFifthNestedTrapEndsTheProcess) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> argv = {"/usr/bin/timeout", "20"};
    std::vector<std::string> launched =
        UnderLauncher(FixturePath("trap_slots_static"), {"p", "nest", "4"});
    argv.insert(argv.end(), launched.begin(), launched.end());
    Result four = RunProgram(argv, TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(four.status) && WEXITSTATUS(four.status) == 0) << four.status << four.err;
    EXPECT_EQ(four.out, "nested_reads_wait=4\n") << four.err;
    argv.back() = "5";
    Result five = RunProgram(argv, TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(five.status) && WEXITSTATUS(five.status) == 1) << five.status;
    EXPECT_THAT(five.err,
                testing::EndsWith("\nTAVO: more than four nested system-call traps on one thread\n"));
    EXPECT_EQ(five.out, "");
  }
}

// Go's os/signal: the runtime's handlers (installed behind the launcher's
// entry) deliver a signal the program sends itself to its channel.
TEST(Launcher, GoProgramsReceiveSignalsThroughOsSignal) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    Result r = RunProgram(
        UnderLauncher(FixturePath("launcher_probe_go"), {"p", "signal", "exit=0"}), TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_EQ(All(Lines(r.out), "signal"),
              (std::vector<std::string>{"user defined signal 1", "interrupt"}));
  }
}

// The file calls a static program makes raw (fcntl, splice, lchown,
// futimesat, link, the twelve attribute calls, execveat by a cloud
// folder's descriptor) reach the bodies preload runs for them. Before,
// they ran natively and failed on every cloud path and descriptor. A
// vfork child shares its parent's memory: before, it was a fork's copy,
// and posix_spawn of a missing program reported success.
const std::vector<std::string> kFileCallLines = {
    "fcntl_getfl=1", "fcntl_dup_reads=1", "splice_from_file=1", "lchown=1",
    "futimesat=1",   "link=1",            "xattr_set_get=1",    "xattr_listed=3",
    "xattr_removed=3", "vectors_kept=1",  "vfork_child_vectors=1", "thread_vectors=1",
    "vfork_shares_memory=1", "spawn_missing_enoent=1",
    "spawn_true_status=0", "execveat_ran=1", "execveat_status=6",
};

TEST(Launcher, FileCallsReachTheirBodies) {
  std::string expected;
  for (const std::string& line : kFileCallLines) expected += line + "\n";
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    tavo::test::TempDir dir;
    const std::string program = FixturePath("trap_slots_static");
    tavo::test::WriteFileText(dir / "prog", tavo::test::ReadFileText(program));
    chmod((dir / "prog").c_str(), 0755);
    Result r = RunProgram(UnderLauncher(program, {"p", "files", "testLocal://?" + dir.path()}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
  }
}

// A dynamic program that a launched program starts reads cloud files:
// under user dispatch it runs outside the launcher with one LD_PRELOAD,
// the preload library beside the launcher (the caller's own dropped);
// under seccomp every exec goes through the launcher, which serves it.
// Before, such a child ran with no preload and found no cloud file.
TEST(Launcher, DynamicChildrenOfALaunchedProgramReadCloudFiles) {
  const std::string script = "/bin/cat $0/a; /usr/bin/env | grep '^LD_PRELOAD=' || true";
  const std::string preload = tavo::test::BinaryDir() + "/preload.so";
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    tavo::test::TempDir dir;
    tavo::test::WriteFileText(dir / "a", "one\n");
    Result r = RunProgram(UnderLauncher("/bin/busybox",
                                        {"sh", "-c", script, "testLocal://?" + dir.path()}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    const bool seccomp = mode.variables.size() > 1;
    EXPECT_EQ(r.out, seccomp ? "one\n" : "one\nLD_PRELOAD=" + preload + "\n") << r.err;
  }
}

// Under seccomp every exec goes through the launcher, and a set-UID
// program, whose rights no-new-privileges would drop, fails with EPERM
// instead of dying at its first call; under user dispatch it runs as it is.
TEST(Launcher, SetUidProgramsFailWithEpermUnderSeccomp) {
  tavo::test::TempDir dir;
  tavo::test::WriteFileText(dir / "suid", tavo::test::ReadFileText(FixturePath("launcher_probe_static")));
  chmod((dir / "suid").c_str(), 04755);
  const std::string script = "\"$0/suid\" p exit=3 >/dev/null; echo status=$?";
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    Result r = RunProgram(UnderLauncher("/bin/busybox", {"sh", "-c", script, dir.path()}),
                          TestCloudEnv(mode));
    const bool seccomp = mode.variables.size() > 1;
    EXPECT_EQ(r.out, seccomp ? "status=126\n" : "status=3\n") << r.err;
    if (seccomp) {
      EXPECT_THAT(r.err, testing::HasSubstr("Operation not permitted"));
    }
  }
}

// A PATH search tries each folder in turn: a folder without the program
// fails that exec with ENOENT, and the search goes on. Before, under
// seccomp the launcher was started for the missing program and ended the
// search with its own failure.
TEST(Launcher, APathSearchGoesOnPastFoldersWithoutTheProgram) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> env = TestCloudEnv(mode);
    for (std::string& variable : env)
      if (variable.rfind("PATH=", 0) == 0) variable = "PATH=/nonexistent:/usr/bin:/bin";
    Result r = RunProgram(UnderLauncher(FixturePath("trap_slots_static"), {"p", "execvp", "true"}), env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
  }
}

// busybox's file tools (in process, forked and re-executed through
// /proc/self/exe) on a cloud folder, and a Go program that walks it.
TEST(Launcher, FileToolsWorkOnTheTestCloud) {
  const std::string script =
      "set -e; cd /; D=$0; echo one > $D/a; cp $D/a $D/b; mkdir -p $D/x/y; mv $D/b $D/x/y/c;"
      "cat $D/x/y/c; cat $D/a | wc -c; ls $D/x/y; sha256sum $D/a | cut -c1-8;"
      "find $D/x | wc -l; (cd $D/x && tar cf - y) | tar tf - | sort; rm -r $D/x; ls $D";
  const std::string expected = "one\n4\nc\n2c8b08da\n3\ny/\ny/c\na\n";
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    tavo::test::TempDir dir;
    Result r = RunProgram(UnderLauncher("/bin/busybox",
                                        {"sh", "-c", script, "testLocal://?" + dir.path()}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_EQ(r.out, expected) << r.err;

    tavo::test::WriteFileText(dir / "bad.go", "package main\nfunc  main() {}\n");
    tavo::test::WriteFileText(dir / "good.go", "package main\n\nfunc main() {}\n");
    Result gofmt = RunProgram(UnderLauncher(GoTool("gofmt"), {"gofmt", "-l", "testLocal://?" + dir.path()}),
                              TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(gofmt.status) && WEXITSTATUS(gofmt.status) == 0) << gofmt.err;
    EXPECT_THAT(gofmt.out, testing::HasSubstr("bad.go"));
    EXPECT_THAT(gofmt.out, testing::Not(testing::HasSubstr("good.go")));
  }
}

// Go's os/exec starts programs by vfork: the child resets its signal
// actions and execs while its parent's threads go on. Before the real
// vfork the child was a fork's copy; with it, the child's resets must not
// reach the actions its parent's signals still use.
TEST(Launcher, GoProgramsStartProgramsThroughOsExec) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    Result r = RunProgram(UnderLauncher(FixturePath("launcher_probe_go"), {"p", "exec", "exit=0"}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    auto lines = Lines(r.out);
    EXPECT_EQ(All(lines, "exec_true"), std::vector<std::string>{"<nil>"});
    EXPECT_EQ(All(lines, "exec_missing"),
              std::vector<std::string>{"fork/exec /nonexistent/missing: no such file or directory"});
  }
}

// The Go probe's runtime threads, signals and exit under both mechanisms.
// Crash mode ends at any call that reaches the launcher by a signal: the
// glibc, musl and Go probes run to their end with every site patched at
// load time.
TEST(Launcher, TrapModesRunGoProgramsAndCrashModeRunsPatchedProbes) {
  for (const TrapMode& mode : kTrapModes) {
    SCOPED_TRACE(mode.name);
    Result r = RunProgram(UnderLauncher(FixturePath("launcher_probe_go"), {"p", "exit=5"}),
                          TestCloudEnv(mode));
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 5) << r.status << r.err;
  }
  std::vector<std::string> env = kEnv;
  env.push_back("TAVO_SECCOMP=crash");
  for (const char* probe : {"launcher_probe_static", "launcher_probe_musl", "launcher_probe_go"}) {
    SCOPED_TRACE(probe);
    Result r = RunProgram(UnderLauncher(FixturePath(probe), {"p", "exit=5"}), env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 5) << r.status << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("argc=2"));
  }
  // With TAVO_SIGILL=1 the glibc program's sites are trap bytes, served
  // on the SIGILL road (crash mode still sees no SIGSYS).
  env.push_back("TAVO_SIGILL=1");
  Result r = RunProgram(UnderLauncher(FixturePath("launcher_probe_static"), {"p", "exit=5"}), env);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 5) << r.status << r.err;
}

// A second start takes an image's sites from the code-patch database: the
// Go probe (always swept, even when patching is lazy) and the glibc probe
// in crash mode.
TEST(Launcher, ASecondStartTakesTheStoredSites) {
  tavo::test::TempDir cache;
  chmod(cache.path().c_str(), 0700);
  struct Case {
    const char* probe;
    const char* mode;
  } cases[] = {{"launcher_probe_go", "TAVO_UDISP=1"}, {"launcher_probe_static", "TAVO_SECCOMP=crash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    std::vector<std::string> env = kEnv;
    env.push_back("XDG_CACHE_HOME=" + cache.path());
    env.push_back("TAVO_LOG=debug");
    env.push_back(c.mode);
    const std::string line = std::string("syscall sites of ") + FixturePath(c.probe) + ": ";
    for (const char* source : {"swept", "stored"}) {
      Result r = RunProgram(UnderLauncher(FixturePath(c.probe), {"p", "exit=4"}), env);
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4) << r.status << r.err;
      EXPECT_THAT(r.err, testing::ContainsRegex(line + "[0-9]+, " + source));
    }
  }
}

// The libraries a dynamic program's loader maps are images too: in crash
// mode their sites are patched as they are mapped, so the program runs to
// its end without a trapped call, and the records stored when the loader
// closes the file serve the next start. Before, the first call of the C
// library ended the program.
TEST(Launcher, LibrariesMappedAtRunTimeArePatchedAndTheirRecordsStored) {
  tavo::test::TempDir cache;
  chmod(cache.path().c_str(), 0700);
  std::vector<std::string> env = kEnv;
  env.push_back("XDG_CACHE_HOME=" + cache.path());
  env.push_back("TAVO_LOG=debug");
  env.push_back("TAVO_SECCOMP=crash");
  for (const char* source : {"swept", "stored"}) {
    SCOPED_TRACE(source);
    Result r = RunProgram(UnderLauncher(FixturePath("launcher_probe_prog"), {"p", "exit=4"}), env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4) << r.status << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("argc=2"));
    EXPECT_THAT(r.err, testing::ContainsRegex(
                           std::string("syscall sites of [^ ]*/libc\\.so\\.6: [1-9][0-9]*, ") + source));
    Result ls = RunProgram(UnderLauncher("/bin/ls", {"ls", "-d", "/"}), env);
    EXPECT_TRUE(WIFEXITED(ls.status) && WEXITSTATUS(ls.status) == 0) << ls.status << ls.err;
    EXPECT_EQ(ls.out, "/\n");
  }
}

// Each user has a store of its own: records one user wrote never steer the
// code another user's program runs. The other user is refused the first
// user's cache folder (not its own) and keeps its records in its own
// temporary folder.
TEST(Launcher, AnotherUserKeepsAStoreOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t kOther = 65534;
  tavo::test::TempDir cache, otherTemp;
  chmod(cache.path().c_str(), 0700);
  ASSERT_EQ(chown(otherTemp.path().c_str(), kOther, kOther), 0);
  chmod(otherTemp.path().c_str(), 0700);
  std::vector<std::string> env = kEnv;
  env.push_back("XDG_CACHE_HOME=" + cache.path());
  env.push_back("TAVO_TEMP=" + otherTemp.path());
  env.push_back("TAVO_LOG=debug");
  env.push_back("TAVO_UDISP=1");
  const std::string probe = FixturePath("launcher_probe_go");
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};
  struct Start {
    bool other;
    const char* source;
  } starts[] = {{false, "swept"}, {true, "swept"}, {true, "stored"}, {false, "stored"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(std::string(start.other ? "other user, " : "first user, ") + start.source);
    std::vector<std::string> argv = UnderLauncher(probe, {"p", "exit=4"});
    if (start.other) argv.insert(argv.begin(), asOther.begin(), asOther.end());
    Result r = RunProgram(argv, env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4) << r.status << r.err;
    EXPECT_THAT(r.err, testing::ContainsRegex("syscall sites of " + probe + ": [0-9]+, " + start.source));
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(otherTemp.path()))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, testing::Contains(testing::EndsWith(".65534.65534")));
}

// 16 threads reach the same unpatched sites at once while the launcher
// patches them lazily: every run ends with every answer right. Before, a
// half-written site could run as neither the old nor the new code.
TEST(Launcher, SitesPatchedLazilyWhileThreadsRunThem) {
  std::vector<std::string> env = kEnv;
  env.push_back("TAVO_UDISP=1");
  for (int run = 0; run < 200; ++run) {
    Result r = RunProgram(UnderLauncher(FixturePath("lazy_patch_static"), {"p", "threads"}), env);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << run << ": " << r.err;
    ASSERT_EQ(r.out, "threads=ok\n") << run;
  }
}

// Compare mode checks every site found at run time against the sweep's
// records: a site the sweep never saw (code the program wrote) ends the
// process with the not-found text, a stored record whose neighbours differ
// with the mismatch text. Without compare mode the written site just runs.
TEST(Launcher, CompareModeEndsAtSitesTheRecordsDoNotMatch) {
  tavo::test::TempDir cache;
  chmod(cache.path().c_str(), 0700);
  std::vector<std::string> env = kEnv;
  env.push_back("XDG_CACHE_HOME=" + cache.path());
  const std::string program = FixturePath("lazy_patch_static");

  env.push_back("TAVO_UDISP=1");
  Result r = RunProgram(UnderLauncher(program, {"p", "selfmodify"}), env);
  EXPECT_EQ(r.out, "selfmodify=1\n") << r.err;
  env.back() = "TAVO_UDISP=compare";
  r = RunProgram(UnderLauncher(program, {"p", "selfmodify"}), env);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
  EXPECT_THAT(r.err, testing::HasSubstr("TAVO: Lazy patch syscall not found in cache @ [0x0 + 0x"));
  EXPECT_THAT(r.err, testing::HasSubstr("] in " + program + "\n"));

  // The sweep's records of the last run, every prev2 forgotten (a length
  // that still decodes).
  tavo::test::SetEnv("XDG_CACHE_HOME", cache.path().c_str());
  cache_home_detail::ForgetMemos();
  auto* image = new LoadedImage(program.c_str(), false, kDefaultBias, OpenImageFile(program.c_str(), true));
  size_t length = 0;
  const uint8_t* identity = GetImageIdentity(*image, &length);
  ASSERT_NE(identity, nullptr);
  std::unique_ptr<CodePatchRecordSet> set(LoadPatchRecordSet(identity, length));
  ASSERT_NE(set, nullptr);
  for (PatchLoc& site : set->sites) site.SetNeighbours(site.prev1(), 0, site.post());
  StorePatchRecordSet(*set, identity, length);
  r = RunProgram(UnderLauncher(program, {"p", "threads"}), env);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
  EXPECT_THAT(r.err, testing::ContainsRegex(
                         "TAVO: Patch prev2 mismatch @ \\[0x0 \\+ 0x[0-9a-f]+\\] in .*: cache:0 lazy:[1-9][0-9]*\n"));
}

}  // namespace
