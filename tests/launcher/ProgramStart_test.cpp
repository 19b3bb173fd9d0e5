#include "launcher/ProgramStart.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/ImageLoader.h"
#include "tests/launcher/ElfBuilder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

// An initial stack as the kernel builds it: the count, the argument and
// environment arrays with their NULLs, the auxiliary vector, then the
// argument and environment strings in one block.
struct KernelStack {
  alignas(16) uint64_t words[64] = {};
  char strings[512] = {};
  int argc = 0;
  char** argv = nullptr;
  Elf64_auxv_t* auxv = nullptr;
  std::vector<Elf64_auxv_t> entries = {
      {AT_PHDR, {0x1040}}, {AT_BASE, {0}}, {AT_RANDOM, {0x7777}}, {AT_ENTRY, {0x1100}}};

  KernelStack(const std::vector<std::string>& args, const std::vector<std::string>& env,
              size_t skew) {
    // skew words of padding below the count, as the kernel's alignment of
    // the stack top may leave.
    uint64_t* at = words + skew;
    argc = static_cast<int>(args.size());
    *at++ = args.size();
    argv = reinterpret_cast<char**>(at);
    char* text = strings;
    auto place = [&](const std::string& s) {
      memcpy(text, s.c_str(), s.size() + 1);
      char* p = text;
      text += s.size() + 1;
      return p;
    };
    for (const std::string& a : args) *at++ = reinterpret_cast<uint64_t>(place(a));
    *at++ = 0;
    for (const std::string& e : env) *at++ = reinterpret_cast<uint64_t>(place(e));
    *at++ = 0;
    auxv = reinterpret_cast<Elf64_auxv_t*>(at);
    for (const Elf64_auxv_t& entry : entries) memcpy(at, &entry, sizeof entry), at += 2;
    at[0] = AT_NULL;
    at[1] = 0;
  }
};

std::vector<std::string> Strings(char** array) {
  std::vector<std::string> out;
  for (; *array; ++array) out.emplace_back(*array);
  return out;
}

// The program finds its own count, arguments (contiguous, where the
// launcher's were, zeros after them), the map's environment without
// filler entries, and the auxiliary vector right after it, with the stack
// pointer 16-byte aligned whichever way the counts fall.
TEST(ProgramStart, EnterProgramLeavesTheStackAsTheKernelWouldForTheProgram) {
  const std::vector<std::string> env = {"HOME=/root", "LD_PRELOAD=/x/preload.so", "PATH=/bin"};
  for (size_t skew : {0, 1}) {
    for (size_t programArgs : {1, 2, 3}) {
      SCOPED_TRACE("skew " + std::to_string(skew) + ", args " + std::to_string(programArgs));
      std::vector<std::string> args = {"/opt/tavo-static", "/bin/prog", "prog"};
      for (size_t i = 1; i < programArgs; ++i) args.push_back("arg" + std::to_string(i));
      KernelStack stack(args, env, skew);
      EnvMap map;
      map.Load(stack.argv + stack.argc + 1, -1, true);
      map.Unset("LD_PRELOAD", kEnvByLibrary);
      map.Set("ADDED", "1", kEnvByLibrary);

      auto* sp = static_cast<char**>(EnterProgram(stack.argc, stack.argv, stack.auxv, map));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(sp) % 16, 0u);
      EXPECT_EQ(reinterpret_cast<long*>(sp)[0], static_cast<long>(programArgs));
      char** argv = sp + 1;
      std::vector<std::string> expectedArgs(args.begin() + 2, args.end());
      EXPECT_EQ(Strings(argv), expectedArgs);
      EXPECT_EQ(argv[0], stack.strings);  // moved down over the launcher's two
      for (size_t i = 1; i < programArgs; ++i)
        EXPECT_EQ(argv[i], argv[i - 1] + strlen(argv[i - 1]) + 1);
      EXPECT_STREQ(program_invocation_name, "prog");

      char** envp = argv + programArgs + 1;
      EXPECT_THAT(Strings(envp), testing::ElementsAre("HOME=/root", "PATH=/bin", "ADDED=1"));
      char** afterEnv = envp;
      while (*afterEnv) ++afterEnv;
      auto* auxv = reinterpret_cast<Elf64_auxv_t*>(afterEnv + 1);
      for (size_t i = 0; i < stack.entries.size(); ++i) {
        EXPECT_EQ(auxv[i].a_type, stack.entries[i].a_type);
        EXPECT_EQ(auxv[i].a_un.a_val, stack.entries[i].a_un.a_val);
      }
      EXPECT_EQ(auxv[stack.entries.size()].a_type, static_cast<uint64_t>(AT_NULL));
    }
  }
}

// The program's stack has room for its initial variables and two more;
// what does not fit was once dropped without a word.
TEST(ProgramStart, VariablesThatDoNotFitAreNamedInTheLog) {
  tavo::test::LogCapture log;
  KernelStack stack({"/opt/tavo-static", "/bin/prog", "prog"}, {"A=1"}, 0);
  EnvMap map;
  map.Load(stack.argv + stack.argc + 1, -1, true);
  for (const char* name : {"NEW1", "NEW2", "NEW3", "NEW4"}) map.Set(name, "v", kEnvByLibrary);
  auto* sp = static_cast<char**>(EnterProgram(stack.argc, stack.argv, stack.auxv, map));
  EXPECT_THAT(Strings(sp + 3), testing::ElementsAre("A=1", "NEW1=v", "NEW2=v"));
  EXPECT_TRUE(log.Contains("NEW3")) << log.Text();
  EXPECT_TRUE(log.Contains("NEW4")) << log.Text();
  EXPECT_FALSE(log.Contains("NEW2")) << log.Text();
}

TEST(ProgramStart, PatchModes) {
  struct Case {
    const char* value;
    int unsetMode;
    int mode;
    bool compare;
  } cases[] = {
      {nullptr, 3, 3, false}, {nullptr, 0, 0, false}, {"1", 3, 1, false},
      {"crash", 3, 2, false}, {"compare", 0, 1, true}, {"0", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    bool compare = false;
    EXPECT_EQ(ParsePatchMode(c.value, c.unsetMode, &compare), c.mode);
    EXPECT_EQ(compare, c.compare);
  }
}

TEST(ProgramStartDeathTest, UnknownPatchModeEndsTheLauncher) {
  bool compare = false;
  EXPECT_EXIT((void)ParsePatchMode("2", 3, &compare), testing::ExitedWithCode(1),
              "TAVO: Unknown PatchMode 2\n");
}

LoadedImage* ImageAt(const std::string& path, bool interpreter) {
  tavo::test::ElfBuilder elf;
  elf.header.e_type = ET_DYN;
  elf.header.e_entry = 0x1100;
  elf.Segment(PT_LOAD, 0, 0, 0x200, 0x200);
  elf.Segment(PT_PHDR, 0x40, 0x40, 0x70, 0x70);
  elf.Write(path);
  ImageFileView view = OpenImageFile(path.c_str(), false);
  auto* image = new LoadedImage(path.c_str(), interpreter, kDefaultBias, view);
  image->programHeadersInMemory = FindProgramHeaders(*image);
  ReleaseImageFile(*image);
  return image;
}

TEST(ProgramStart, RewriteAuxvDescribesTheProgramAndItsInterpreter) {
  tavo::test::TempDir dir;
  LoadedImage* program = ImageAt(dir / "program", false);
  const char* path = "/where/the/program/is";
  for (bool withInterpreter : {false, true}) {
    SCOPED_TRACE(withInterpreter ? "dynamic" : "static");
    program->interpreter = withInterpreter ? ImageAt(dir / "interp", true) : nullptr;
    Elf64_auxv_t auxv[] = {{AT_PHDR, {1}},   {AT_PHENT, {2}},   {AT_PHNUM, {3}},
                           {AT_ENTRY, {4}},  {AT_BASE, {5}},    {AT_EXECFN, {6}},
                           {AT_PAGESZ, {4096}}, {AT_NULL, {0}}};
    RewriteAuxv(auxv, *program, path);
    EXPECT_EQ(auxv[0].a_un.a_val, 0x200040u);
    EXPECT_EQ(auxv[1].a_un.a_val, sizeof(Elf64_Phdr));
    EXPECT_EQ(auxv[2].a_un.a_val, 2u);
    EXPECT_EQ(auxv[3].a_un.a_val, 0x201100u);
    EXPECT_EQ(auxv[4].a_un.a_val, withInterpreter ? 0x59900000u : 5u);
    EXPECT_EQ(auxv[5].a_un.a_val, reinterpret_cast<uint64_t>(path));
    EXPECT_EQ(auxv[6].a_un.a_val, 4096u);
  }
}

TEST(ProgramStartDeathTest, AuxvWithoutBaseEndsTheLauncher) {
  tavo::test::TempDir dir;
  LoadedImage* program = ImageAt(dir / "program", false);
  Elf64_auxv_t auxv[] = {{AT_PHDR, {1}}, {AT_NULL, {0}}};
  EXPECT_EXIT(RewriteAuxv(auxv, *program, "p"), testing::ExitedWithCode(1),
              "^TAVO: No AT_BASE found, unsupported kernel version\\?$");
}

}  // namespace
