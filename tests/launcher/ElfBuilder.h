// Small ELF files for the loader's tests: a header, program headers,
// section headers with their name table, and file bytes at chosen
// offsets. Everything starts valid (x86-64, 64-bit, little-endian, an
// ET_EXEC image) and each test bends the field it is about.
#pragma once

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tavo::test {

class ElfBuilder {
 public:
  ElfBuilder() {
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
  }

  Elf64_Phdr& Segment(uint32_t type, uint64_t vaddr, uint64_t offset, uint64_t filesz,
                      uint64_t memsz, uint32_t flags = PF_R) {
    Elf64_Phdr ph{};
    ph.p_type = type;
    ph.p_vaddr = ph.p_paddr = vaddr;
    ph.p_offset = offset;
    ph.p_filesz = filesz;
    ph.p_memsz = memsz;
    ph.p_flags = flags;
    ph.p_align = 0x1000;
    segments.push_back(ph);
    return segments.back();
  }

  Elf64_Shdr& Section(const std::string& name, uint32_t type, uint64_t addr, uint64_t offset,
                      uint64_t size, uint64_t flags = SHF_ALLOC) {
    Elf64_Shdr sh{};
    sh.sh_type = type;
    sh.sh_addr = addr;
    sh.sh_offset = offset;
    sh.sh_size = size;
    sh.sh_flags = flags;
    sections.push_back(sh);
    names.push_back(name);
    return sections.back();
  }

  // Bytes of the file at offset (the file grows to hold them).
  void Put(uint64_t offset, const std::string& bytes) {
    if (body.size() < offset + bytes.size()) body.resize(offset + bytes.size(), '\0');
    memcpy(body.data() + offset, bytes.data(), bytes.size());
  }

  // The file: header at 0, program headers at 0x40, the bytes put, then the
  // section name table and the section headers (a null section first).
  // phnumField / shnumField, when not -1, replace the counts in the header.
  std::string Bytes(int phnumField = -1, int shnumField = -1) {
    std::string out = body;
    if (out.size() < 0x40 + segments.size() * sizeof(Elf64_Phdr))
      out.resize(0x40 + segments.size() * sizeof(Elf64_Phdr), '\0');
    Elf64_Ehdr h = header;
    h.e_phoff = segments.empty() ? 0 : 0x40;
    h.e_phnum = static_cast<uint16_t>(phnumField >= 0 ? phnumField : segments.size());
    memcpy(out.data() + 0x40, segments.data(), segments.size() * sizeof(Elf64_Phdr));
    if (!sections.empty()) {
      std::string table(1, '\0');
      std::vector<Elf64_Shdr> all(1);
      all[0] = sectionZero;
      for (size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr sh = sections[i];
        sh.sh_name = static_cast<uint32_t>(table.size());
        table += names[i] + '\0';
        all.push_back(sh);
      }
      Elf64_Shdr strtab{};
      strtab.sh_name = static_cast<uint32_t>(table.size());
      table += std::string(".shstrtab") + '\0';
      strtab.sh_type = SHT_STRTAB;
      strtab.sh_offset = Align(out.size());
      strtab.sh_size = table.size();
      out.resize(strtab.sh_offset, '\0');
      out += table;
      all.push_back(strtab);
      h.e_shoff = Align(out.size());
      out.resize(h.e_shoff, '\0');
      out.append(reinterpret_cast<const char*>(all.data()), all.size() * sizeof(Elf64_Shdr));
      h.e_shnum = static_cast<uint16_t>(shnumField >= 0 ? shnumField : all.size());
      h.e_shstrndx = static_cast<uint16_t>(all.size() - 1);
    }
    memcpy(out.data(), &h, sizeof h);
    return out;
  }

  void Write(const std::string& path, mode_t mode = 0755, int phnumField = -1,
             int shnumField = -1) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Bytes(phnumField, shnumField);
    chmod(path.c_str(), mode);
  }

  // The real section count of the written file: the named sections, the
  // null one and the name table.
  size_t SectionCount() const { return sections.size() + 2; }

  Elf64_Ehdr header{};
  Elf64_Shdr sectionZero{};  // section 0: holds the extended counts
  std::vector<Elf64_Phdr> segments;

 private:
  static uint64_t Align(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
  std::vector<Elf64_Shdr> sections;
  std::vector<std::string> names;
  std::string body;
};

}  // namespace tavo::test
