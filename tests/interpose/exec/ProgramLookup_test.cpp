// The lookups the exec side shares: the "#!" line, the PATH search, the
// resolution by exec kind, the static-program warning and its skip list,
// and where cp's replacement is looked for.
#include "interpose/exec/ProgramLookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestEnv.h"

namespace {

using program_lookup_detail::ParseShebang;
using tavo::test::TempDir;
using tavo::test::WriteFileText;

TEST(ProgramLookup, ShebangLines) {
  const std::string longName = "#!/" + std::string(124, 'x');  // all 127 bytes
  const struct {
    std::string head;
    bool present;
    const char* interpreter;
    const char* argument;  // null: none
  } cases[] = {
      {"#!/usr/bin/env tool -u\nrest", true, "/usr/bin/env", "tool -u"},
      {"#!  /bin/sh\n", true, "/bin/sh", nullptr},
      {"#!/bin/sh\n", true, "/bin/sh", nullptr},
      {"#!/bin/sh \n", true, "/bin/sh", nullptr},
      {"#!\t/bin/tab\targ\n", true, "/bin/tab\targ", nullptr},
      {"#!\n/bin/sh", true, "", nullptr},
      {longName, true, longName.c_str() + 2, nullptr},
      {"\x7f" "ELF", false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    char head[128] = {};
    memcpy(head, c.head.data(), std::min<size_t>(c.head.size(), 127));
    auto parsed = ParseShebang(head, 127);
    EXPECT_EQ(parsed.present, c.present);
    EXPECT_EQ(parsed.interpreter, c.interpreter);
    EXPECT_EQ(parsed.hasArgument, c.argument != nullptr);
    if (c.argument) {
      EXPECT_EQ(parsed.argument, c.argument);
    }
  }
}

TEST(ProgramLookup, SearchAndResolution) {
  TempDir dir;
  WriteFileText(dir / "ls", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir / "ls").c_str(), 0755), 0);
  std::string cwd = get_current_dir_name();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  tavo::test::SetEnv("PATH", ":/bin");
  // The empty entry is the working directory, tried first.
  EXPECT_EQ(SearchExecPath("ls"), "ls");
  tavo::test::SetEnv("PATH", "/nonexistent:/bin");
  EXPECT_EQ(SearchExecPath("ls"), "/bin/ls");
  EXPECT_EQ(SearchExecPath("a/b"), "a/b");
  EXPECT_EQ(SearchExecPath(std::string(20481, 'x').c_str()), "");
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  ResolvedProgram none = ResolveProgramPath("no-such-program", -100, 0x100);
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.error, ENOENT);
  EXPECT_EQ(ResolveProgramPath("/bin/true", -100, 0x11).path, "/bin/true");
  EXPECT_EQ(ResolveProgramPath("/etc/passwd", -100, 0x11).error, EACCES);
  EXPECT_EQ(ResolveProgramPath("x", 0, 0x800).error, EINVAL);
}

TEST(ProgramLookup, StaticProgramWarningAndItsSkipList) {
  TempDir dir;
  WriteFileText(dir / "m.c", "int main(void) { return 0; }\n");
  const std::string bash = dir / "bin/bash";
  ASSERT_EQ(system(("mkdir " + (dir / "bin") + " && gcc -static -o " + bash + " " + (dir / "m.c"))
                       .c_str()),
            0);
  tavo::test::SetEnv("LD_PRELOAD", "/x/preload.so");
  const struct {
    const char* program;
    const char* skipList;
    bool warns;
  } cases[] = {
      {bash.c_str(), "", true},
      {bash.c_str(), "*sh:vim", false},
      {bash.c_str(), "vim;bash", false},
      {bash.c_str(), "zsh", true},
      {"/bin/true", "", false},   // links the C library
      {"/etc/passwd", "", false},  // not executable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " / " + c.skipList);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReportStaticProgram(c.program, -1, 0x11, c.skipList), c.warns);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.warns ? "tavo: Can't intercept static program '" + std::string(c.program) +
                                 "' without +static\n"
                           : "");
  }
  tavo::test::SetEnv("LD_PRELOAD", "");
  EXPECT_FALSE(ReportStaticProgram(bash.c_str(), -1, 0x11, ""));
}

TEST(ProgramLookup, CpReplacementFollowsTheRootThenAnAbsoluteSetting) {
  tavo::test::SetEnv("TAVO_BINPATH", "/opt/x/bin");
  EXPECT_EQ(CpReplacementPath(), "/opt/x//libexec/tavo-cp");
  SetCpReplacementPath("/usr/local/bin/fastcp");
  tavo::test::SetEnv("TAVO_BINPATH", "/elsewhere/bin");
  EXPECT_EQ(CpReplacementPath(), "/usr/local/bin/fastcp");
}

}  // namespace
