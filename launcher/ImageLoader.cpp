#include "launcher/ImageLoader.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/CloudLog.h"
#include "common/ProgramHeaders.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/bodies/descriptors/DescriptorIOBodies.h"
#include "interpose/bodies/descriptors/MemoryMapBodies.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "launcher/CodePatchDatabase.h"
#include "launcher/ImageRegistry.h"
#include "launcher/Interception.h"
#include "launcher/SyscallPatch.h"
#include "launcher/SyscallSites.h"
#include "libc/RealFunctions.h"

namespace {

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  real_vfprintf(stderr, format, ap);
  va_end(ap);
  exit(1);
}

int OpenReadOnly(const char* path, int flags, mode_t mode) { return real_open64(path, flags, mode); }

void* RealMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return real_mmap(addr, length, prot, flags, fd, offset);
}

bool IsCloudDescriptor(int fd) {
  AlternateFS* context = GetAlternateFS();
  return fd >= 0 && context && context->LookupHandle(fd) != nullptr;
}

// A cloud file's bytes copied into private memory: its image must take
// protections and patches like any other, which the engine's on-demand
// mappings refuse. Bytes past the end of the file read as zero.
void* CopyCloudBytes(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  int anonymous = (flags & ~MAP_SHARED) | MAP_PRIVATE | MAP_ANONYMOUS;
  void* at = real_mmap(addr, length, PROT_READ | PROT_WRITE, anonymous, -1, 0);
  if (at == MAP_FAILED) return at;
  size_t done = 0;
  while (done < length) {
    ssize_t got = tavo::PreadBody(GetAlternateFS(), fd, static_cast<char*>(at) + done,
                                  length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int saved = errno;
      real_munmap(at, length);
      errno = saved;
      return MAP_FAILED;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (prot != (PROT_READ | PROT_WRITE)) (void)real_mprotect(at, length, prot);
  return at;
}

void* MapThroughEngine(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (!(flags & MAP_ANONYMOUS) && IsCloudDescriptor(fd))
    return CopyCloudBytes(addr, length, prot, flags, fd, offset);
  return tavo::CloudMmap(GetAlternateFS(), RealMmap, addr, length, prot, flags, fd, offset);
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool InView(const ImageFileView& view, uint64_t offset, uint64_t length) {
  return offset <= view.size && length <= view.size - offset;
}

bool CallerMayExecute(const struct stat64& st) {
  if (st.st_mode & S_IXOTH) return true;
  if (getuid() == st.st_uid && (st.st_mode & S_IXUSR)) return true;
  if (!(st.st_mode & S_IXGRP)) return false;
  if (getegid() == st.st_gid) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == st.st_gid) return true;
  }
  return false;
}

bool AcceptedHeader(const Elf64_Ehdr& h) {
  return memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS64 &&
         h.e_ident[EI_DATA] == ELFDATA2LSB && h.e_ident[EI_VERSION] == EV_CURRENT &&
         (h.e_ident[EI_OSABI] == ELFOSABI_SYSV || h.e_ident[EI_OSABI] == ELFOSABI_GNU) &&
         h.e_machine == EM_X86_64;
}

// The section header table from the view, with the real count taken from
// section 0 when e_shnum says the count is kept there. A table that does
// not lie in the file leaves the image without sections.
void ReadSectionHeaders(LoadedImage& image) {
  const Elf64_Ehdr& h = image.header;
  if (h.e_shoff == 0 || h.e_shnum == 0 || h.e_shentsize != sizeof(Elf64_Shdr)) return;
  if (!InView(image.view, h.e_shoff, sizeof(Elf64_Shdr))) return;
  uint64_t count = h.e_shnum;
  if (count >= SHN_LORESERVE) {
    Elf64_Shdr first;
    memcpy(&first, image.view.address + h.e_shoff, sizeof first);
    count = first.sh_size;
  }
  if (count == 0 || count > image.view.size / sizeof(Elf64_Shdr) ||
      !InView(image.view, h.e_shoff, count * sizeof(Elf64_Shdr)))
    return;
  image.sectionHeaders.resize(count);
  memcpy(image.sectionHeaders.data(), image.view.address + h.e_shoff, count * sizeof(Elf64_Shdr));
}

uint64_t ProgramHeaderCount(const LoadedImage& image) {
  if (image.header.e_phnum == PN_XNUM && !image.sectionHeaders.empty())
    return image.sectionHeaders[0].sh_info;
  return image.header.e_phnum;
}

void ReadSectionNames(LoadedImage& image) {
  size_t index = image.header.e_shstrndx;
  if (index == SHN_XINDEX && !image.sectionHeaders.empty()) index = image.sectionHeaders[0].sh_link;
  if (index == SHN_UNDEF || index >= image.sectionHeaders.size()) return;
  const Elf64_Shdr& names = image.sectionHeaders[index];
  if (!InView(image.view, names.sh_offset, names.sh_size)) return;
  image.sectionNames.assign(reinterpret_cast<const char*>(image.view.address + names.sh_offset),
                            names.sh_size);
}

// The name of a section, or "" when it lies outside the name table.
const char* SectionName(const LoadedImage& image, const Elf64_Shdr& section) {
  if (section.sh_name >= image.sectionNames.size()) return "";
  const char* name = image.sectionNames.data() + section.sh_name;
  if (!memchr(name, 0, image.sectionNames.size() - section.sh_name)) return "";
  return name;
}


enum class MapResult { Ok, Failed, BadOffset };

MapResult MapSegment(uintptr_t bias, int fd, const Elf64_Phdr& ph) {
  const size_t page = PageSize();
  uintptr_t addr = bias + ph.p_vaddr;
  uintptr_t fileEnd = addr + ph.p_filesz;
  uintptr_t tail = fileEnd % page;
  if (ph.p_memsz + tail != ph.p_filesz) {
    void* at = reinterpret_cast<void*>(fileEnd - tail);
    size_t length = ph.p_memsz + tail - ph.p_filesz;
    void* got = MapThroughEngine(at, length, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (got != at) return MapResult::Failed;
  }
  uintptr_t head = addr % page;
  if (ph.p_filesz + head == 0) return MapResult::Ok;
  if (ph.p_offset < head) return MapResult::BadOffset;
  void* at = reinterpret_cast<void*>(addr - head);
  void* got = MapThroughEngine(at, ph.p_filesz + head, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(ph.p_offset - head));
  if (got != at) return MapResult::Failed;
  // The file's bytes past the segment's end share its last page: they are
  // not the segment's and must read as zero (.bss).
  if (tail != 0) memset(reinterpret_cast<void*>(fileEnd), 0, page - tail);
  return MapResult::Ok;
}

void ComputeIdentity(LoadedImage& image) {
  for (const Elf64_Shdr& section : image.sectionHeaders) {
    const char* name = SectionName(image, section);
    if (strcmp(name, ".note.go.buildid") != 0 && strcmp(name, ".note.gnu.build-id") != 0) continue;
    if (section.sh_size >= UINT16_MAX) break;
    std::vector<uint8_t> bytes(section.sh_size + 1, 0);
    ssize_t got = tavo::PreadBody(GetAlternateFS(), image.view.fd, bytes.data(), section.sh_size,
                                  static_cast<int64_t>(section.sh_offset));
    if (got != static_cast<ssize_t>(section.sh_size)) break;
    image.identity = std::move(bytes);
    image.identityState = LoadedImage::Identity::Computed;
    return;
  }
  struct stat64 st;
  if (tavo::Fxstat64Body(GetAlternateFS(), 1, image.view.fd, &st) != 0) {
    image.identityState = LoadedImage::Identity::Failed;
    return;
  }
  static_assert(sizeof st == 144, "the identity holds the 144-byte stat of x86-64");
  // Reading the file changes its access time, not the file.
  memset(&st.st_atim, 0, sizeof st.st_atim);
  std::vector<uint8_t> bytes(image.path.begin(), image.path.end());
  const auto* raw = reinterpret_cast<const uint8_t*>(&st);
  bytes.insert(bytes.end(), raw, raw + sizeof st);
  bytes.push_back(0);
  image.identity = std::move(bytes);
  image.identityState = LoadedImage::Identity::Computed;
}

}  // namespace

ImageFileView OpenImageFile(const char* path, bool check) {
  AlternateFS* context = GetAlternateFS();
  int fd = tavo::OpenBody(context, OpenReadOnly, path, O_RDONLY, 0);
  if (fd < 0) Fail("TAVO: could not open %s\n", path);
  struct stat64 st;
  if (tavo::Fxstat64Body(context, 1, fd, &st) != 0) Fail("TAVO: could not open %s\n", path);
  if (check) {
    if (!S_ISREG(st.st_mode)) Fail("TAVO: file %s is not a regular file\n", path);
    if (st.st_mode & S_ISUID) Fail("TAVO: file %s is set UID: unsupported\n", path);
    if (st.st_mode & S_ISGID) Fail("TAVO: file %s is set GID: unsupported\n", path);
    if (!CallerMayExecute(st)) Fail("TAVO: file %s is not executable\n", path);
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* view = MapThroughEngine(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) Fail("TAVO: could not mmap %s\n", path);
  return ImageFileView{static_cast<const uint8_t*>(view), size, fd};
}

bool IsLoadableElf(const void* view, size_t size, int fd) {
  if (!view || size < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  memcpy(&header, view, sizeof header);
  return AcceptedHeader(header);
}

LoadedImage::LoadedImage(const char* imagePath, bool interpreterImage, long biasArgument,
                         ImageFileView fileView)
    : path(imagePath), isInterpreter(interpreterImage), view(fileView) {
  if (!IsLoadableElf(view.address, view.size, view.fd))
    Fail("TAVO: unsupported file: %s %p\n", imagePath, static_cast<const void*>(view.address));
  memcpy(&header, view.address, sizeof header);
  ReadSectionHeaders(*this);

  uint64_t phnum = ProgramHeaderCount(*this);
  if (phnum != 0 && (header.e_phentsize != sizeof(Elf64_Phdr) ||
                     !InView(view, header.e_phoff, phnum * sizeof(Elf64_Phdr))))
    Fail("TAVO: unsupported file: %s %p\n", imagePath, static_cast<const void*>(view.address));
  programHeaders.resize(phnum);
  if (phnum) memcpy(programHeaders.data(), view.address + header.e_phoff, phnum * sizeof(Elf64_Phdr));

  for (const Elf64_Phdr& ph : programHeaders) {
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_offset != 0 && ph.p_offset < view.size) {
      const char* text = reinterpret_cast<const char*>(view.address + ph.p_offset);
      size_t room = view.size - ph.p_offset;
      if (memchr(text, 0, room)) interpreterPath = text;
    }
    break;
  }

  if (biasArgument == kDefaultBias) {
    bias = isInterpreter ? kInterpreterBias
                         : (header.e_type == ET_DYN ? kPositionIndependentBias : 0);
  } else {
    bias = static_cast<uintptr_t>(biasArgument);
  }

  for (const Elf64_Shdr& section : sectionHeaders) {
    if (section.sh_type == SHT_DYNAMIC) dynamic = reinterpret_cast<uintptr_t>(view.address) + section.sh_offset;
    highestSectionEnd = std::max<uintptr_t>(highestSectionEnd, bias + section.sh_addr + section.sh_size);
  }
  if (sectionHeaders.empty()) {
    for (const Elf64_Phdr& ph : programHeaders) {
      if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<uintptr_t>(view.address) + ph.p_offset;
    }
  }

  auto lock = LockImageRegistry();
  RegisterImageRangesLocked(this);
  ReadSectionNames(*this);
  for (const Elf64_Shdr& section : sectionHeaders) {
    if (IsGoSectionName(SectionName(*this, section))) {
      isGo = true;
      break;
    }
  }
  const InterceptionSettings& settings = GetInterceptionSettings();
  if (settings.compareMode || !settings.lazyPatching || isGo) {
    size_t length = 0;
    if (const uint8_t* id = GetImageIdentity(*this, &length)) recordSet = LoadPatchRecordSet(id, length);
  }
}

void LoadImage(LoadedImage& image) {
  for (size_t i = 0; i < image.programHeaders.size(); ++i) {
    const Elf64_Phdr& ph = image.programHeaders[i];
    if (ph.p_type != PT_LOAD) continue;
    MapResult result = MapSegment(image.bias, image.view.fd, ph);
    if (result == MapResult::BadOffset)
      Fail("TAVO: %s: file has bad PT_LOAD file offset (phdr index %d)\n", image.path.c_str(),
           static_cast<int>(i));
    if (result == MapResult::Failed)
      Fail("TAVO: %s: could not create mapping for PT_LOAD phdr index %d at %lx+%lx: %s\n",
           image.path.c_str(), static_cast<int>(i), static_cast<unsigned long>(image.bias),
           static_cast<unsigned long>(ph.p_vaddr), strerror(errno));
  }
  image.programHeadersInMemory = FindProgramHeaders(image);
  // The dynamic section in memory: from the sections when there are any,
  // else from the program header (the file view goes away).
  image.dynamic = 0;
  for (const Elf64_Shdr& section : image.sectionHeaders) {
    if (section.sh_type == SHT_DYNAMIC) image.dynamic = image.bias + section.sh_addr;
  }
  if (image.sectionHeaders.empty()) {
    for (const Elf64_Phdr& ph : image.programHeaders) {
      if (ph.p_type == PT_DYNAMIC) image.dynamic = image.bias + ph.p_vaddr;
    }
  }
}

uintptr_t FindProgramHeaders(const LoadedImage& image) {
  const uint64_t tableStart = image.header.e_phoff;
  const uint64_t tableEnd = tableStart + image.programHeaders.size() * image.header.e_phentsize;
  for (const Elf64_Phdr& ph : image.programHeaders) {
    if (ph.p_type == PT_LOAD && ph.p_offset <= tableStart && tableEnd <= ph.p_offset + ph.p_filesz)
      return image.bias + ph.p_vaddr + (tableStart - ph.p_offset);
    if (ph.p_type == PT_PHDR) return image.bias + ph.p_vaddr;
  }
  return 0;
}

const uint8_t* GetImageIdentity(LoadedImage& image, size_t* length) {
  if (image.identityState == LoadedImage::Identity::NotComputed) ComputeIdentity(image);
  if (image.identityState != LoadedImage::Identity::Computed) {
    *length = 0;
    return nullptr;
  }
  *length = image.identity.size();
  return image.identity.data();
}

bool SegmentContainsSection(const LoadedImage& image, const Elf64_Shdr& section) {
  for (const Elf64_Phdr& ph : image.programHeaders) {
    if (ph.p_type == PT_LOAD && ph.p_vaddr <= section.sh_addr &&
        section.sh_addr + section.sh_size <= ph.p_vaddr + ph.p_memsz)
      return true;
  }
  return false;
}

namespace {

bool IsCodeSection(const Elf64_Shdr& section) {
  return section.sh_type == SHT_PROGBITS && (section.sh_flags & SHF_EXECINSTR);
}

// A stored set steers code rewriting: every site must still be a syscall
// inside one of the image's executable sections, or the set is not used.
bool StoredSitesMatchImage(const LoadedImage& image, const CodePatchRecordSet& set) {
  for (const PatchLoc& site : set.sites) {
    bool inCode = false;
    for (const Elf64_Shdr& section : image.sectionHeaders) {
      if (IsCodeSection(section) && site.offset >= section.sh_addr &&
          site.offset + 2 <= section.sh_addr + section.sh_size && SegmentContainsSection(image, section))
        inCode = true;
    }
    if (!inCode) return false;
    const auto* code = reinterpret_cast<const uint8_t*>(image.bias + site.offset);
    if (code[0] != 0x0F || code[1] != 0x05) return false;
  }
  return true;
}

}  // namespace

void ScanAndPatchRange(LoadedImage& image, uintptr_t start, uintptr_t end) {
  bool mayApplyStored = !image.recordsDirty && image.recordSet && image.recordSet->state < 2;
  if (mayApplyStored && !StoredSitesMatchImage(image, *image.recordSet)) {
    static std::once_flag logged;
    std::call_once(logged, [&] {
      CloudLogPrintf(LOG_WARNING, "stored syscall sites of %s do not match the image; sweeping it",
                     image.path.c_str());
    });
    image.recordSet->sites.clear();
    mayApplyStored = false;
  }
  if (!mayApplyStored) {
    if (!image.recordSet) image.recordSet = new CodePatchRecordSet;  // the image keeps it
    image.recordSet->state = 1;
    image.recordsDirty = true;
    for (const Elf64_Shdr& section : image.sectionHeaders) {
      uintptr_t sectionStart = image.bias + section.sh_addr;
      uintptr_t sectionEnd = sectionStart + section.sh_size;
      image.highestSectionEnd = std::max(image.highestSectionEnd, sectionEnd);
      if (sectionStart < start || sectionEnd > end) continue;
      if (!IsCodeSection(section)) continue;
      if (!SegmentContainsSection(image, section)) Fail("TAVO: Didn't find matching segment\n");
      ScanImageForSyscalls(image, *image.recordSet, sectionStart, section.sh_size);
    }
  }
  CloudLogPrintf(LOG_DEBUG, "syscall sites of %s: %zu, %s", image.path.c_str(),
                 image.recordSet->sites.size(), mayApplyStored ? "stored" : "swept");
  PatchImageSites(image, *image.recordSet, start, end);
}

void SaveImagePatchRecords(LoadedImage& image) {
  if (!image.recordsDirty || !image.recordSet) return;
  size_t length = 0;
  if (const uint8_t* id = GetImageIdentity(image, &length))
    StorePatchRecordSet(*image.recordSet, id, length);
}

namespace {

void ProtectSegments(const LoadedImage& image, int (*protectionOf)(const Elf64_Phdr&, bool),
                     bool lazy) {
  const size_t page = PageSize();
  for (const Elf64_Phdr& ph : image.programHeaders) {
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = image.bias + ph.p_vaddr;
    uintptr_t aligned = start - start % page;
    (void)tavo::MprotectBody(GetAlternateFS(), reinterpret_cast<void*>(aligned),
                             start + ph.p_memsz - aligned, protectionOf(ph, lazy));
  }
}

int FinalProtection(const Elf64_Phdr& ph, bool lazy) {
  int prot = 0;
  if (ph.p_flags & PF_R) prot |= PROT_READ;
  if (ph.p_flags & PF_W) prot |= PROT_WRITE;
  if (ph.p_flags & PF_X) prot |= PROT_EXEC | (lazy ? PROT_WRITE : 0);
  return prot;
}

int Writable(const Elf64_Phdr&, bool) { return PROT_READ | PROT_WRITE; }

}  // namespace

void MakeSegmentsWritable(const LoadedImage& image) { ProtectSegments(image, Writable, false); }

void ApplySegmentProtections(const LoadedImage& image, bool lazy) {
  ProtectSegments(image, FinalProtection, lazy);
}

void ReleaseImageFile(LoadedImage& image) {
  AlternateFS* context = GetAlternateFS();
  if (image.view.address)
    (void)tavo::MunmapBody(context, const_cast<uint8_t*>(image.view.address), image.view.size);
  if (image.view.fd >= 0) (void)tavo::CloseBody(context, image.view.fd);
  image.view = ImageFileView{};
}

int32_t AllocateStubSlot(LoadedImage& image, uintptr_t site) {
  constexpr uintptr_t kExhausted = ~uintptr_t{0};
  constexpr intptr_t kReach = 0x7ffffc00;
  if (image.stubStart == 0 && image.stubNext != kExhausted) {
    // Just above the image, so that its sites reach the stubs with a
    // 32-bit displacement; a hint only, never over an existing mapping.
    void* hint = nullptr;
    if (image.highestSectionEnd < 0x700000000000) {
      uintptr_t page = image.highestSectionEnd & ~uintptr_t{PageSize() - 1};
      hint = reinterpret_cast<void*>((page & ((uintptr_t{1} << 47) - 1)) + 0x1000);
    }
    void* area = real_mmap(hint, kStubAreaSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
      image.stubNext = kExhausted;
      return 0;
    }
    image.stubStart = image.stubNext = reinterpret_cast<uintptr_t>(area);
    image.stubEnd = image.stubStart + kStubAreaSize;
  }
  if (image.stubNext == kExhausted) return 0;
  intptr_t distance = static_cast<intptr_t>(image.stubNext - site);
  if (distance < -kReach || distance >= kReach) return 0;
  while (image.stubNext + kStubSlotSize > image.stubEnd) {
    size_t size = image.stubEnd - image.stubStart;
    void* grown = real_mremap(reinterpret_cast<void*>(image.stubStart), size,
                              size + kStubAreaGrowth, 0);
    if (grown == MAP_FAILED) {
      image.stubNext = kExhausted;
      return 0;
    }
    image.stubEnd += kStubAreaGrowth;
  }
  image.stubNext += kStubSlotSize;
  return static_cast<int32_t>(distance);
}
