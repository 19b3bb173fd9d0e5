// What libelf tells about a program file: its class, and whether it needs
// the C library, with the failures the callers map to "can take the
// preload" or "report nothing".
#include "interpose/exec/ElfInspection.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;
using tavo::test::WriteFileText;

// The message of what fn throws, or "" when it throws nothing.
template <typename Fn>
std::string Thrown(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ElfInspection, FilesThatAreNotSixtyFourBitPrograms) {
  TempDir dir;
  WriteFileText(dir / "script", "#!/bin/sh\necho hi\n");
  WriteFileText(dir / "o.c", "int f(void) { return 1; }\n");
  ASSERT_EQ(system(("cd " + dir.path() + " && gcc -c o.c && ar rc lib.a o.o").c_str()), 0);
  // A 32-bit program needs no 32-bit C library: the assembler's and
  // linker's own emulation makes one.
  WriteFileText(dir / "x.s", ".globl _start\n_start: movl $1, %eax\n int $0x80\n");
  ASSERT_EQ(system(("cd " + dir.path() + " && as --32 -o x.o x.s && ld -m elf_i386 -o x32 x.o")
                       .c_str()),
            0);

  const std::string script = dir / "script";
  EXPECT_EQ(Thrown([&] { (void)ElfClassOf(script.c_str()); }), "Not an ELF file.");
  EXPECT_EQ(ElfClassIsSixtyFourBit(script.c_str()), std::make_pair(true, true));
  const std::string archive = dir / "lib.a";
  EXPECT_EQ(Thrown([&] { (void)ElfClassOf(archive.c_str()); }), "Not implemented for Archive files");
  const std::string missing = dir / "missing";
  EXPECT_EQ(Thrown([&] { (void)ElfClassOf(missing.c_str()); }), "open " + missing + " failed");

  const std::string x32 = dir / "x32";
  EXPECT_EQ(ElfClassOf(x32.c_str()), 1);
  EXPECT_EQ(ElfClassIsSixtyFourBit(x32.c_str()), std::make_pair(false, false));
  try {
    (void)NeedsCLibrary(x32.c_str(), nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const ElfClassException& e) {
    EXPECT_STREQ(e.what(), "gelf_getclass not 64");
    EXPECT_EQ(e.elfClass(), 1);
  }
}

TEST(ElfInspection, NeededCLibrary) {
  TempDir dir;
  WriteFileText(dir / "m.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(system(("gcc -static -o " + (dir / "static") + " " + (dir / "m.c")).c_str()), 0);
  int elfClass = 7;
  EXPECT_TRUE(NeedsCLibrary("/bin/true", &elfClass));
  EXPECT_EQ(elfClass, -1);
  EXPECT_EQ(FindNeededLibrary("/bin/true", "libc"), "libc.so.6");
  EXPECT_FALSE(NeedsCLibrary((dir / "static").c_str(), nullptr));
  EXPECT_EQ(ElfClassIsSixtyFourBit("/bin/true"), std::make_pair(true, false));
}

TEST(ElfInspection, NeededNameMatchesTheStem) {
  const std::pair<const char*, bool> cases[] = {
      {"libc.so.6", true},          {"libc.musl-x86_64.so.1", true}, {"/lib/libc.so.6", true},
      {"libc", true},               {"x.libc.so", true},             {"libcrypto.so.3", false},
      {"libcc.so", false},          {"libcxx.libc.so", false},       {"mylibc.so", false},
  };
  for (auto [name, matches] : cases) {
    EXPECT_EQ(elf_inspection_detail::NeededNameMatches(name, "libc"), matches) << name;
  }
}

}  // namespace
