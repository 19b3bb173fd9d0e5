// How the launcher traps the program's system calls, and the patch
// engine's entry points that the loader and the start call. For now the
// trap set-up switches nothing on, no site is scanned or patched and no
// patch record is stored: the program's system calls run natively.
// Start-up only (one thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LoadedImage;

struct InterceptionSettings {
  bool compareMode = false;
  bool lazyPatching = false;
};
[[nodiscard]] InterceptionSettings& GetInterceptionSettings();

// Mode numbers of TAVO_UDISP and TAVO_SECCOMP: 0 off, 1 required,
// 2 crash, 3 try.
void SelectInterceptionMode(int udispMode, int seccompMode);
void InitSyscallDecoder();
// The process's mappings, which stub areas must avoid.
void LoadReservedRanges();

// The code-patch records of one image.
struct CodePatchRecordSet {
  // Below 2: the set may be applied without scanning again.
  uint32_t state = 1;
};
[[nodiscard]] CodePatchRecordSet* LoadPatchRecordSet(const uint8_t* identity, size_t length);
void StorePatchRecordSet(const CodePatchRecordSet& set, const uint8_t* identity, size_t length);
void ScanImageForSyscalls(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start,
                          size_t length);
void PatchImageSites(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start, uintptr_t end);
