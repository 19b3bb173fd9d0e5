#include "launcher/MappedImages.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "clientfs/HandleClientFile.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "launcher/ImageLoader.h"
#include "launcher/ImageRegistry.h"
#include "launcher/Interception.h"

namespace {

std::mutex& MappingLock() {
  static std::mutex lock;
  return lock;
}

// The image whose patches were the last made at a mapping, and the
// descriptor it was mapped from: its records are stored when that
// descriptor is closed (the identity reads the file through it).
LoadedImage* g_lastMappedImage = nullptr;
int g_lastMappedFd = -1;

// The file a descriptor names: a cloud handle's name, else the target of
// its /proc/self/fd link; empty when neither is known.
std::string PathOfDescriptor(int fd) {
  if (AlternateFS* context = GetAlternateFS()) {
    if (auto handle = context->LookupHandle(fd)) return handle->name();
  }
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%u", static_cast<unsigned>(fd));
  char target[4097];
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return {};
  return std::string(target, static_cast<size_t>(length));
}

// An image's base name cut at its first "." and then at its first "-":
// "libcrypto" for "/usr/lib/libcrypto.so.3".
bool HasExcludedStem(const std::string& path) {
  std::string stem = path.substr(path.rfind('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  stem = stem.substr(0, stem.find('-'));
  return stem == "libcrypto" || stem == "tavo" || stem == "preload";
}

// A shared object or position-independent program, the only ELF files
// whose code runs where it is mapped, with its program header table in
// the mapping (the image constructor ends the process otherwise, and a
// program may map just the start of a file).
bool MapsRunnableImage(const void* address, size_t length) {
  Elf64_Ehdr header;
  memcpy(&header, address, sizeof header);
  if (header.e_type != ET_DYN) return false;
  if (header.e_phnum == PN_XNUM || header.e_phentsize != sizeof(Elf64_Phdr)) return false;
  const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  return header.e_phoff <= length && tableBytes <= length - header.e_phoff;
}

bool PatchesAtMapping(const LoadedImage& image) {
  const InterceptionSettings& settings = GetInterceptionSettings();
  return image.isGo || settings.compareMode || !settings.lazyPatching;
}

// The sites of the image's code sections inside the mapping, patched now.
void PatchMappedRange(LoadedImage& image, uintptr_t start, uintptr_t end, int fd) {
  MakeSegmentsWritable(image);
  ScanAndPatchRange(image, start, end);
  ApplySegmentProtections(image, GetInterceptionSettings().lazyPatching);
  g_lastMappedImage = &image;
  g_lastMappedFd = fd;
}

}  // namespace

int ProtectionToMap(int prot, int flags) {
  if (GetInterceptionSettings().lazyPatching && (prot & PROT_EXEC) && (flags & MAP_PRIVATE))
    return prot | PROT_WRITE;
  return prot;
}

void NoteMappedImage(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  if (!(flags & MAP_PRIVATE) || (flags & MAP_ANONYMOUS) || fd <= 0) return;
  std::lock_guard<std::mutex> lock(MappingLock());
  const std::string path = PathOfDescriptor(fd);
  if (path.empty()) return;
  const auto start = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = start + length;
  // More of a file already mapped as an image: a loader maps a library's
  // segments over its first mapping, and only its code is patched.
  const bool code = prot & PROT_EXEC;
  if (LoadedImage* image = FindImageByAddress(start, end); image && image->path == path) {
    if (code && (image->isGo || (PatchesAtMapping(*image) && !HasExcludedStem(path))))
      PatchMappedRange(*image, start, end, fd);
    return;
  }
  if (offset != 0 || !IsLoadableElf(address, length, fd) || !MapsRunnableImage(address, length))
    return;
  auto* image = new LoadedImage(path.c_str(), false, static_cast<long>(start),
                                ImageFileView{static_cast<const uint8_t*>(address), length, fd});
  image->programHeadersInMemory = FindProgramHeaders(*image);
  image->dynamic = 0;
  for (const Elf64_Phdr& ph : image->programHeaders)
    if (ph.p_type == PT_DYNAMIC) image->dynamic = image->bias + ph.p_vaddr;
  if (code && PatchesAtMapping(*image)) PatchMappedRange(*image, start, end, fd);
  // The descriptor is the program's, closed and reused as it likes: only
  // an image patched here keeps it, until its close.
  if (g_lastMappedImage != image) image->view = ImageFileView{};
  RegisterImageWithDebugger(*image);
}

void ForgetUnmappedImageRange(uintptr_t start, size_t length) {
  // Every segment range in the unmapped span.
  while (FindImageByAddress(start, start + length)) ForgetImageRange(start, start + length);
}

void SaveRecordsOfClosedImage(int fd) {
  std::lock_guard<std::mutex> lock(MappingLock());
  if (fd < 0 || fd != g_lastMappedFd || !g_lastMappedImage) return;
  SaveImagePatchRecords(*g_lastMappedImage);
  g_lastMappedImage->view = ImageFileView{};
  g_lastMappedImage = nullptr;
  g_lastMappedFd = -1;
}
