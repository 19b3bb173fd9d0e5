// The launcher's ELF loader: opens a program or interpreter file, checks
// it, maps its PT_LOAD segments at a load bias in the launcher's own
// address space, finds its program headers and dynamic section in memory,
// tells Go programs apart and computes the identity the code-patch records
// are kept under. Files are reached only through the core's bodies and
// mappings through the memory-map engine, so a program on a cloud path
// loads like a local one.
//
// Every failure to open, validate or map an image writes its message to
// standard error and ends the process with status 1. Images are created
// with new and never freed. One thread at a time works on an image.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct CodePatchRecordSet;

// A read-only private mapping of a whole image file and its descriptor.
struct ImageFileView {
  const uint8_t* address = nullptr;
  size_t size = 0;
  int fd = -1;
};

inline constexpr uintptr_t kInterpreterBias = 0x59900000;
inline constexpr uintptr_t kPositionIndependentBias = 0x200000;
inline constexpr long kDefaultBias = -1;

struct LoadedImage {
  // Validates the ELF header, records headers and counts, registers the
  // image's ranges and looks its patch records up. bias kDefaultBias picks
  // the default for the image's kind.
  LoadedImage(const char* path, bool isInterpreter, long bias, ImageFileView view);
  // An image of no file, unregistered: code the caller placed in memory.
  LoadedImage() = default;

  std::string path;
  bool isInterpreter = false;
  ImageFileView view;
  Elf64_Ehdr header{};
  // The program header table (a copy) and the section header table (a
  // copy), with their real counts.
  std::vector<Elf64_Phdr> programHeaders;
  std::vector<Elf64_Shdr> sectionHeaders;
  // The section-name table (a copy), empty when it does not lie in the file.
  std::string sectionNames;
  uintptr_t bias = 0;
  LoadedImage* interpreter = nullptr;
  std::string interpreterPath;  // empty: no PT_INTERP
  // The program header table in memory (0 until loaded or when not found)
  // and the dynamic section in memory (0 when there is none).
  uintptr_t programHeadersInMemory = 0;
  uintptr_t dynamic = 0;
  uintptr_t highestSectionEnd = 0;
  bool isGo = false;

  enum class Identity { NotComputed, Computed, Failed };
  Identity identityState = Identity::NotComputed;
  std::vector<uint8_t> identity;

  CodePatchRecordSet* recordSet = nullptr;
  bool recordsDirty = false;

  // The stub area: next is all-ones once the area cannot give more.
  uintptr_t stubStart = 0;
  uintptr_t stubNext = 0;
  uintptr_t stubEnd = 0;
};

// Opens path read-only and maps the whole file; with check, refuses what
// is not a regular, executable file without set-ID bits.
[[nodiscard]] ImageFileView OpenImageFile(const char* path, bool check);

// Maps the segments, then finds the program headers and dynamic section.
void LoadImage(LoadedImage& image);
[[nodiscard]] uintptr_t FindProgramHeaders(const LoadedImage& image);

// The identity bytes (computed once), or null when the file cannot be
// stat'ed; *length gets their count.
[[nodiscard]] const uint8_t* GetImageIdentity(LoadedImage& image, size_t* length);

// Scans the executable sections that lie wholly inside [start, end] for
// system-call sites and patches them; stores the records when dirty.
void ScanAndPatchRange(LoadedImage& image, uintptr_t start, uintptr_t end);
void SaveImagePatchRecords(LoadedImage& image);

void MakeSegmentsWritable(const LoadedImage& image);
// lazy: executable segments stay writable, for sites found later.
void ApplySegmentProtections(const LoadedImage& image, bool lazy);
// Unmaps the file view and closes the descriptor; headers and identity stay.
void ReleaseImageFile(LoadedImage& image);

[[nodiscard]] bool SegmentContainsSection(const LoadedImage& image, const Elf64_Shdr& section);
// Whether the bytes start with an ELF header this loader accepts.
[[nodiscard]] bool IsLoadableElf(const void* view, size_t size, int fd);

inline constexpr size_t kStubAreaSize = 0x190000;
inline constexpr size_t kStubSlotSize = 0x400;
inline constexpr size_t kStubAreaGrowth = 0x4000;
// Reserves one stub slot near site: the signed distance from site to the
// slot, or 0 when no slot within a 32-bit displacement can be had.
[[nodiscard]] int32_t AllocateStubSlot(LoadedImage& image, uintptr_t site);
