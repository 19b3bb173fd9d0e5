// The quick header check that sends Go and static programs to the
// launcher: real programs decide, and crafted sizes or indexes decide
// nothing instead of making the exec path read or allocate what the file
// claims (a 2^40-byte name table, a name-table index past the table).
#include "common/ProgramHeaders.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/TestEnv.h"

namespace {

using tavo::test::ReadFileText;

ProgramHeaderVerdict Check(const std::string& bytes) {
  auto read = [&bytes](void* buffer, size_t size, uint64_t offset) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    memcpy(buffer, bytes.data() + offset, size);
    return true;
  };
  return CheckProgramHeaders(read, bytes.size());
}

Elf64_Ehdr HeaderOf(const std::string& bytes) {
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  return header;
}

// The section header of the name table, for patching.
Elf64_Shdr* NameTable(std::string& bytes) {
  Elf64_Ehdr h = HeaderOf(bytes);
  return reinterpret_cast<Elf64_Shdr*>(bytes.data() + h.e_shoff + h.e_shstrndx * h.e_shentsize);
}

TEST(ProgramHeaders, RealProgramsDecide) {
  tavo::test::TempDir dir;
  tavo::test::WriteFileText(dir / "m.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(system(("gcc -static -o " + (dir / "static") + " " + (dir / "m.c")).c_str()), 0);
  EXPECT_EQ(Check(ReadFileText("/bin/true")), ProgramHeaderVerdict::kDynamic);
  EXPECT_EQ(Check(ReadFileText(dir / "static")), ProgramHeaderVerdict::kStatic);
  EXPECT_EQ(Check("#!/bin/sh\necho\n"), ProgramHeaderVerdict::kNoDecision);
}

TEST(ProgramHeaders, GoSectionNames) {
  const std::pair<const char*, bool> cases[] = {
      {".go.buildinfo", true}, {".go_export", true},  {".note.go.buildid", true},
      {".gopclntab", false},   {".note.gnu.build-id", false}, {"go.x", false},
  };
  for (auto [name, isGo] : cases) EXPECT_EQ(IsGoSectionName(name), isGo) << name;
}

TEST(ProgramHeaders, CraftedHeadersDecideNothing) {
  const std::string program = ReadFileText("/bin/true");
  ASSERT_GT(program.size(), sizeof(Elf64_Ehdr));
  struct Case {
    const char* name;
    void (*patch)(std::string&);
  } cases[] = {
      {"name table of 2^40 bytes", [](std::string& b) { NameTable(b)->sh_size = uint64_t(1) << 40; }},
      {"name table past the file's end",
       [](std::string& b) { NameTable(b)->sh_offset = b.size() - 4; }},
      {"name-table index past e_shnum",
       [](std::string& b) {
         auto* h = reinterpret_cast<Elf64_Ehdr*>(b.data());
         h->e_shstrndx = h->e_shnum;
       }},
      {"program headers past the file's end",
       [](std::string& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_phoff = b.size(); }},
      {"65535 program headers",
       [](std::string& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_phnum = 0xffff; }},
      {"32-bit class", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; }},
      {"big-endian", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }},
      {"another machine",
       [](std::string& b) { reinterpret_cast<Elf64_Ehdr*>(b.data())->e_machine = EM_AARCH64; }},
  };
  for (const Case& c : cases) {
    std::string bytes = program;
    c.patch(bytes);
    EXPECT_EQ(Check(bytes), ProgramHeaderVerdict::kNoDecision) << c.name;
  }
}

}  // namespace
