// The system-call sites of the program's code: finding every `syscall`
// instruction with the lengths of its neighbours (a sweep over an image's
// executable sections, or a backward decode from one site that trapped),
// and the process-wide tables the patcher and the trap road share: the
// sites being patched, where an instruction moved into a stub went, and
// the address ranges stubs must never be placed in.
//
// Sweeps, analyses and every table insert run under the patch lock with
// the thread's signals blocked. IsPatchedSite and ResolveIllegalSite take
// no lock and never allocate: the SIGILL road calls them.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct LoadedImage;

// One site, in the 20-byte form the code-patch records keep.
struct PatchLoc {
  uint64_t offset = 0;  // the syscall's address minus the image's load bias
  uint8_t type = 0;     // PatchType; 0 until classified
  uint8_t lengths = 0;  // prev1 (high nibble), prev2 (low nibble)
  uint16_t postAndNumber = kUnknownNumber;  // post (high nibble), number (low 12 bits)
  uint16_t prev2Fingerprint = 0xFFFF;
  uint16_t prev1Fingerprint = 0xFFFF;
  uint16_t postFingerprint = 0xFFFF;
  uint16_t version = 1;

  static constexpr uint16_t kUnknownNumber = 0xFFF;

  [[nodiscard]] unsigned prev1() const { return lengths >> 4; }
  [[nodiscard]] unsigned prev2() const { return lengths & 15; }
  [[nodiscard]] unsigned post() const { return postAndNumber >> 12; }
  [[nodiscard]] unsigned number() const { return postAndNumber & 0xFFF; }
  void SetNeighbours(unsigned prev1, unsigned prev2, unsigned post);
  void SetNumber(unsigned number);
};
static_assert(sizeof(PatchLoc) == 24, "the stored 20 bytes and padding");
inline constexpr size_t kStoredPatchLocSize = 20;

// How a site is rewritten (the patch applier's table).
enum PatchType : uint8_t {
  kPatchNone = 0,
  kPatchTrap = 1,        // the syscall becomes a trap byte
  kPatchPrev1 = 2,       // a jump over prev1 and the syscall
  kPatchPrev2 = 3,       // a jump over prev2, prev1 and the syscall
  kPatchPost = 4,        // a jump over the syscall and a post of 3 to 5 bytes
  kPatchShortPost = 5,   // a short jump, then a jump inside a post of 6 or more
};

// The code-patch records of one image: its sites by offset, one per
// offset.
struct CodePatchRecordSet {
  std::vector<uint8_t> identity;
  // Below 2: the set may be applied without sweeping again.
  int32_t state = 1;
  uint8_t reserved = 0;
  std::vector<PatchLoc> sites;
};

// The decoder; once, before any image is swept.
void InitSyscallDecoder();

// Appends a record for every syscall in [start, start + size), offsets
// taken from bias, then sorts the list and keeps one record per offset.
void ScanCodeForSyscalls(uintptr_t start, size_t size, uintptr_t bias, std::vector<PatchLoc>& sites);
void ScanImageForSyscalls(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start,
                          size_t length);

// The record of a syscall at address site that trapped before it was
// patched, its offset field the absolute address. Under the patch lock.
[[nodiscard]] PatchLoc AnalyzeLazySite(uintptr_t site, long number);

// Chooses the site's PatchType and, when it can, its number from the
// decoded neighbours; with sigillOnly (TAVO_SIGILL "1") a site outside a
// Go image stays a trap. Under the patch lock.
void ClassifySite(PatchLoc& site, uintptr_t bias, bool isGo, bool sigillOnly);
void ClassifySite(PatchLoc& site, uintptr_t bias, bool isGo);
// Whether TAVO_SIGILL is exactly "1" (read once).
[[nodiscard]] bool SigillOnlyRequested();
// Whether the launcher's environment sets name to exactly "1".
[[nodiscard]] bool EnvironmentSaysOne(const char* name);

// The lock of every sweep, classification, patch and stub. Taking it
// blocks the thread's signals (all, or all but SIGSEGV) until release.
class PatchLockGuard {
 public:
  explicit PatchLockGuard(bool keepSegv = false);
  ~PatchLockGuard();
  PatchLockGuard(const PatchLockGuard&) = delete;
  PatchLockGuard& operator=(const PatchLockGuard&) = delete;

 private:
  sigset_t saved_;
};

// Keeps the bytes a patch is about to replace, which later backward
// decodes read instead of the patched ones.
void RememberOriginalBytes(uintptr_t start, size_t length);

// The syscalls that patching has started on, and the copies of moved
// instructions; growth never frees a table, so readers stay safe.
void InsertPatchedSite(uintptr_t site);
void InsertRedirect(uintptr_t from, uintptr_t to);
[[nodiscard]] bool IsPatchedSite(uintptr_t site);
[[nodiscard]] uintptr_t ResolveIllegalSite(uintptr_t address);
// The tables' capacities (for tests of growth).
[[nodiscard]] size_t PatchedSiteCapacity();
[[nodiscard]] size_t RedirectCapacity();

// Address ranges stubs must avoid: the mappings when LoadReservedRanges
// ran ("[heap]" reserving 2^50 bytes from its start), the high reserve and
// every stub page range mapped since.
void LoadReservedRanges();
// False when [start, end) overlaps a reserved range; else reserves it.
bool ReserveRange(uintptr_t start, uintptr_t end);
[[nodiscard]] bool OverlapsReservedRange(uintptr_t start, uintptr_t end);
