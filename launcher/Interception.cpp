#include "launcher/Interception.h"

InterceptionSettings& GetInterceptionSettings() {
  static InterceptionSettings settings;
  return settings;
}

void SelectInterceptionMode(int udispMode, int seccompMode) {}
void InitSyscallDecoder() {}
void LoadReservedRanges() {}

CodePatchRecordSet* LoadPatchRecordSet(const uint8_t* identity, size_t length) { return nullptr; }
void StorePatchRecordSet(const CodePatchRecordSet& set, const uint8_t* identity, size_t length) {}
void ScanImageForSyscalls(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start,
                          size_t length) {}
void PatchImageSites(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start,
                     uintptr_t end) {}
