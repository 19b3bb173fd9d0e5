#include "common/ProgramHeaders.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Tables larger than this are not a program's: a crafted size must not
// make the exec path allocate or read gigabytes.
constexpr uint64_t kMaxTableBytes = uint64_t(1) << 20;

// size bytes at offset lie inside the file, and size is reasonable.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return size <= kMaxTableBytes && offset <= fileSize && size <= fileSize - offset;
}

enum class GoNames { kFound, kNone, kUnreadable };

GoNames ScanSectionNames(const ReadExactlyAt& read, const Elf64_Ehdr& header,
                         uint64_t fileSize) {
  if (header.e_shstrndx >= header.e_shnum || header.e_shentsize < sizeof(Elf64_Shdr))
    return GoNames::kUnreadable;
  uint64_t at = header.e_shoff + uint64_t(header.e_shstrndx) * header.e_shentsize;
  if (at < header.e_shoff || !InFile(at, sizeof(Elf64_Shdr), fileSize)) return GoNames::kUnreadable;
  Elf64_Shdr names;
  if (!read(&names, sizeof names, at)) return GoNames::kUnreadable;
  if (!InFile(names.sh_offset, names.sh_size, fileSize)) return GoNames::kUnreadable;
  std::string table(names.sh_size, '\0');
  if (!table.empty() && !read(table.data(), table.size(), names.sh_offset))
    return GoNames::kUnreadable;
  // Each name starts at the table's start or after a NUL; the string's
  // own terminator (added by std::string) ends the last one.
  size_t start = 0;
  while (start < table.size()) {
    if (IsGoSectionName(table.c_str() + start)) return GoNames::kFound;
    size_t end = table.find('\0', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return GoNames::kNone;
}

}  // namespace

bool IsGoSectionName(const char* name) {
  return strncmp(name, ".go.", 4) == 0 || strncmp(name, ".go_", 4) == 0 ||
         strcmp(name, ".note.go.buildid") == 0;
}

bool IsX86SixtyFourElfHeader(const Elf64_Ehdr& header) {
  const unsigned char* id = header.e_ident;
  return memcmp(id, ELFMAG, SELFMAG) == 0 && id[EI_CLASS] == ELFCLASS64 &&
         id[EI_DATA] == ELFDATA2LSB && id[EI_VERSION] == EV_CURRENT &&
         (id[EI_OSABI] == ELFOSABI_SYSV || id[EI_OSABI] == ELFOSABI_GNU) &&
         header.e_machine == EM_X86_64;
}

bool HasGoSectionNames(const ReadExactlyAt& read, const Elf64_Ehdr& header, uint64_t fileSize) {
  return ScanSectionNames(read, header, fileSize) == GoNames::kFound;
}

ProgramHeaderVerdict CheckProgramHeaders(const ReadExactlyAt& read, uint64_t fileSize) {
  Elf64_Ehdr header;
  if (fileSize < sizeof header || !read(&header, sizeof header, 0) ||
      !IsX86SixtyFourElfHeader(header)) {
    return ProgramHeaderVerdict::kNoDecision;
  }
  switch (ScanSectionNames(read, header, fileSize)) {
    case GoNames::kFound: return ProgramHeaderVerdict::kGo;
    case GoNames::kUnreadable: return ProgramHeaderVerdict::kNoDecision;
    case GoNames::kNone: break;
  }
  if (header.e_phentsize < sizeof(Elf64_Phdr)) return ProgramHeaderVerdict::kNoDecision;
  uint64_t bytes = uint64_t(header.e_phnum) * header.e_phentsize;
  if (!InFile(header.e_phoff, bytes, fileSize)) return ProgramHeaderVerdict::kNoDecision;
  std::vector<unsigned char> table(bytes);
  if (bytes && !read(table.data(), bytes, header.e_phoff)) return ProgramHeaderVerdict::kNoDecision;
  for (uint64_t at = 0; at + sizeof(Elf64_Phdr) <= bytes; at += header.e_phentsize) {
    Elf64_Phdr entry;
    memcpy(&entry, table.data() + at, sizeof entry);
    if (entry.p_type == PT_INTERP) return ProgramHeaderVerdict::kDynamic;
  }
  return ProgramHeaderVerdict::kStatic;
}
