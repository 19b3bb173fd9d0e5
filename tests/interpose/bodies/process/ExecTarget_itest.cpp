// Which program an exec from an intercepted bash really runs, on an
// installation tree of this build with an argv-printing stand-in for
// tavo-static (the routing, not the launcher, is under test): Go and
// static programs go to the launcher when it is known, cloud-stored
// scripts run through their interpreter, cp is replaced by tavo-cp, and
// tracestatic=report warns about static programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

class ExecTargetTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string tree = *dir_ / "tree";
    int status = -1;
    RunCommand("cmake --install " + BinaryDir() + " --prefix " + tree + " >/dev/null 2>&1", &status);
    ok_ = status == 0;
    // Prints the arguments after its own name: the program to load and its argv.
    Script(tree + "/lib/tavo-static", "echo \"launcher:$*\"");
    Script(tree + "/libexec/tavo-cp", "echo \"tavo-cp:$*\"");
    Script(*dir_ / "other-cp", "echo \"other-cp:$*\"");
    std::filesystem::create_directories(*dir_ / "p/bin");
    std::filesystem::create_directories(*dir_ / "cloud");
    const std::string p = *dir_ / "p";
    WriteFileText(p + "/m.c", "#include <stdio.h>\nint main(void) { puts(\"ran\"); return 0; }\n");
    WriteFileText(p + "/main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"ran\") }\n");
    WriteFileText(p + "/cgo.go",
                  "package main\n\n// #include <stdlib.h>\nimport \"C\"\nimport \"fmt\"\n\n"
                  "func main() { C.free(nil); fmt.Println(\"ran\") }\n");
    WriteFileText(p + "/x.s",
                  ".globl _start\n_start: movl $4, %eax\n movl $1, %ebx\n movl $msg, %ecx\n"
                  " movl $4, %edx\n int $0x80\n movl $1, %eax\n xorl %ebx, %ebx\n int $0x80\n"
                  ".data\nmsg: .ascii \"ran\\n\"\n");
    const std::string go = "GOCACHE=" + BinaryDir() + "/tests/gocache GOPATH=" + p + "/gopath ";
    RunCommand("cd " + p + " && gcc -o dynamic m.c && gcc -static -o static m.c && "
               "musl-gcc -static -o musl m.c && as --32 -o x.o x.s && ld -m elf_i386 -o x32 x.o && " +
                   go + "CGO_ENABLED=0 go build -o gostatic main.go && " + go +
                   "CGO_ENABLED=1 go build -o gocgo cgo.go && cp static setuid && chmod 4755 setuid && "
                   "cp static tavomgr && cp static bin/bash && cp static ../cloud/static",
               &status);
    ok_ = ok_ && status == 0;
    Script(p + "/local.sh", "echo ran");
    WriteFileText(p + "/static.sh", "#!" + p + "/static -x\n");
    chmod((p + "/static.sh").c_str(), 0755);
    Script(*dir_ / "cloud/run.sh", "echo \"script:$0:$*\"");
    Script(*dir_ / "cloud/ro.sh", "echo ran");
    chmod((*dir_ / "cloud/ro.sh").c_str(), 0644);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    ASSERT_TRUE(ok_) << "the installation tree or the test programs could not be built";
  }

  static void Script(const std::string& path, const std::string& body) {
    WriteFileText(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

  // bash -c script under the tree's preload; output and error, and a
  // non-zero status in front.
  static std::string Bash(const std::string& environment, const std::string& script,
                          const std::string& options = "") {
    int status = -1;
    std::string out = RunCommand("cd " + dir_->path() + " && env " + environment +
                                     " LD_PRELOAD=" + (*dir_ / "tree/lib/preload.so") +
                                     " TAVO_OPTIONS='+debugtest " + options + "' bash -c '" +
                                     script + "' 2>&1",
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }
  static std::string Known() { return "TAVO_BINPATH=" + (*dir_ / "tree/bin"); }
  static std::string Program(const std::string& name) { return *dir_ / ("p/" + name); }
  static std::string Cloud(const std::string& name) { return "testLocal://?" + (*dir_ / ("cloud/" + name)); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(ExecTargetTest, ProgramsReachTheLauncherByKind) {
  const std::string static_sh = Program("static.sh");
  const struct {
    const char* name;
    bool launcherWhenKnown;
    bool launcherForPatchAll;  // a script: its interpreter
  } cases[] = {
      {"dynamic", false, true}, {"static", true, true},   {"musl", true, true},
      {"gostatic", true, true}, {"gocgo", true, true},    {"x32", false, true},
      {"local.sh", false, true}, {"setuid", false, false}, {"tavomgr", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = Program(c.name);
    const std::string run = "exec " + program + " a";
    const std::string launched = "launcher:" + program + " " + program + " a\n";
    EXPECT_EQ(Bash(Known(), run), c.launcherWhenKnown ? launched : "ran\n");
    const std::string patched = program.ends_with(".sh")
                                    ? "launcher:/bin/sh /bin/sh " + program + " a\n"
                                    : launched;
    EXPECT_EQ(Bash(Known() + " TAVO_PATCH_ALL=1", run), c.launcherForPatchAll ? patched : "ran\n");
    // Without TAVO_BINPATH the launcher is not known.
    EXPECT_EQ(Bash("TAVO_PATCH_ALL=1", run), "ran\n");
  }
  // A "#!" line naming a static program: the interpreter twice, its
  // argument, the script and the script's arguments.
  EXPECT_EQ(Bash(Known(), "exec " + static_sh + " a"),
            "launcher:" + Program("static") + " " + Program("static") + " -x " + static_sh + " a\n");
  // An exec whose argv[0] already is the launcher runs unchanged, with a warning.
  std::string out = Bash(Known() + " TAVO_LOG=warning", "exec -a " + (*dir_ / "tree/lib/tavo-static") + " " +
                                      Program("static") + " a");
  EXPECT_NE(out.find("Voracor binary is already injected into path before name a"), std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - 4), "ran\n");
}

TEST_F(ExecTargetTest, CloudStoredPrograms) {
  EXPECT_EQ(Bash("", Cloud("run.sh") + " a b"), "script:" + Cloud("run.sh") + ":a b\n");
  EXPECT_EQ(Bash(Known(), Cloud("run.sh") + " a b"), "script:" + Cloud("run.sh") + ":a b\n");
  EXPECT_EQ(Bash("", Cloud("ro.sh")),
            "status 126: bash: line 1: " + Cloud("ro.sh") + ": Permission denied\n");
  // No "#!" and no launcher: the kernel could not read it.
  EXPECT_EQ(Bash("", Cloud("static")), "status 126: bash: line 1: " + Cloud("static") +
                                           ": cannot execute binary file: Exec format error\n");
  EXPECT_EQ(Bash(Known(), Cloud("static") + " x"),
            "launcher:" + Cloud("static") + " " + Cloud("static") + " x\n");
}

TEST_F(ExecTargetTest, CpIsReplacedByTavoCp) {
  const std::string tavoCp = "tavo-cp:a b\n";
  EXPECT_EQ(Bash(Known(), "exec /bin/cp a b"), tavoCp);
  EXPECT_EQ(Bash(Known() + " TAVO_CP_SPEEDUP=1", "exec /usr/bin/cp a b"), tavoCp);
  EXPECT_EQ(Bash(Known() + " TAVO_CP_SPEEDUP=0", "exec /bin/cp 2>/dev/null"), "status 1: ");
  // env looks cp up through PATH: only the three absolute names are replaced.
  EXPECT_EQ(Bash(Known(), "exec env cp 2>/dev/null"), "status 1: ");
  // An absolute value stays in force after the variable is gone.
  EXPECT_EQ(Bash(Known(), "shopt -s execfail; TAVO_CP_SPEEDUP=" + (*dir_ / "other-cp") +
                              " exec /nonexistent 2>/dev/null; unset TAVO_CP_SPEEDUP; exec /bin/cp a b"),
            "other-cp:a b\n");
}

TEST_F(ExecTargetTest, StaticProgramsAreReported) {
  const std::string bash = Program("bin/bash");
  const std::string warning = "tavo: Can't intercept static program '" + bash + "' without +static\n";
  EXPECT_EQ(Bash("", bash + " a", "tracestatic=report"), warning + "ran\n");
  EXPECT_EQ(Bash("", bash + " a", "tracestatic=report staticskip=*sh:vim"), "ran\n");
  EXPECT_EQ(Bash("", Program("dynamic"), "tracestatic=report"), "ran\n");
}

}  // namespace
}  // namespace tavo::test
