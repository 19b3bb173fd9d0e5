#include "interpose/ptrace/ProgramKind.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ProgramHeaders.h"

namespace {

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The names of the sections, for telling a Go program.
bool HasGoSection(int fd, const Elf64_Ehdr& header) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  auto read = [fd](void* buffer, size_t size, uint64_t offset) {
    return ReadAt(fd, buffer, size, static_cast<off_t>(offset));
  };
  return HasGoSectionNames(read, header, static_cast<uint64_t>(st.st_size));
}

// Whether the dynamic section names a C library among the needed ones.
bool NeedsCLibrary(int fd, const std::vector<Elf64_Phdr>& segments) {
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_DYNAMIC) dynamic = &s;
  }
  if (!dynamic || dynamic->p_filesz > (1u << 20)) return false;
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (!ReadAt(fd, entries.data(), entries.size() * sizeof(Elf64_Dyn),
              static_cast<off_t>(dynamic->p_offset))) {
    return false;
  }
  uint64_t stringsAddress = 0, stringsSize = 0;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag == DT_STRTAB) stringsAddress = e.d_un.d_ptr;
    if (e.d_tag == DT_STRSZ) stringsSize = e.d_un.d_val;
  }
  // The string table's file offset: through the load segment holding it.
  off_t stringsOffset = -1;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_LOAD && stringsAddress >= s.p_vaddr &&
        stringsAddress < s.p_vaddr + s.p_filesz) {
      stringsOffset = static_cast<off_t>(stringsAddress - s.p_vaddr + s.p_offset);
    }
  }
  if (stringsOffset < 0 || stringsSize == 0 || stringsSize > (1u << 20)) return false;
  std::string strings(stringsSize, '\0');
  if (!ReadAt(fd, strings.data(), strings.size(), stringsOffset)) return false;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag != DT_NEEDED || e.d_un.d_val >= strings.size()) continue;
    if (strncmp(strings.c_str() + e.d_un.d_val, "libc.", 5) == 0) return true;
  }
  return false;
}

}  // namespace

ProgramKind ClassifyProgramFd(int fd) {
  Elf64_Ehdr header{};
  if (!ReadAt(fd, &header, sizeof header, 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return ProgramKind::kUnknown;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr),
              static_cast<off_t>(header.e_phoff))) {
    return ProgramKind::kUnknown;
  }
  bool interpreted = false;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_INTERP) interpreted = true;
  }
  if (!interpreted || HasGoSection(fd, header) || !NeedsCLibrary(fd, segments)) {
    return ProgramKind::kNeedsTracing;
  }
  return ProgramKind::kTakesPreload;
}

ProgramKind ClassifyProgram(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ProgramKind::kUnknown;
  ProgramKind kind = ClassifyProgramFd(fd);
  close(fd);
  return kind;
}

bool IsGoProgram(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool go = ReadAt(fd, &header, sizeof header, 0) &&
            memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
            header.e_ident[EI_CLASS] == ELFCLASS64 && HasGoSection(fd, header);
  close(fd);
  return go;
}

bool ExecChangesCredentials(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  return ((st.st_mode & S_ISUID) && st.st_uid != geteuid()) ||
         ((st.st_mode & S_ISGID) && st.st_gid != getegid());
}

bool RunsUntracedForItsCredentials(const char* path) {
  if (!ExecChangesCredentials(path)) return false;
  // Under a tracer the kernel would drop the set-id bits, and the mount
  // would refuse a process whose ids differ from its owner's.
  fprintf(stderr, "[tavo] WARNING: %s changes credentials at exec and runs untraced\n", path);
  return true;
}
