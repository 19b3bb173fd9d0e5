#include "launcher/SyscallPatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <x86intrin.h>

#include "launcher/ImageLoader.h"
#include "launcher/ImageRegistry.h"
#include "launcher/Interception.h"
#include "launcher/SyscallStub.h"

namespace {

constexpr uint8_t kTrap = 0x06;
constexpr uint8_t kJump = 0xE9;
constexpr uint8_t kShortJump = 0xEB;
constexpr uint64_t kPaceTicks = 3000;
constexpr unsigned kMaxCandidates = 100001;
constexpr uintptr_t kHighestStubPage = 0xFFFF800000000000;
constexpr uintptr_t kPage = 4096;
constexpr long kMapFixedNoReplaceAnonymous = 0x100022;
constexpr long kReadWriteExecute = 7;

uint64_t g_lastWrite = 0;

// The monotonic clock by a system call from the launcher's own code: the
// vDSO's fallback call lies outside the launcher's range, and would trap
// while the patch lock is held.
int64_t MonotonicNs() {
  timespec now;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// One microsecond, waited on the clock: a sleep that short lasts the
// kernel's timer slack (some 50 microseconds) instead, for every byte.
void Pause() {
  const int64_t start = MonotonicNs();
  while (MonotonicNs() - start < 1000) __builtin_ia32_pause();
}

// Writes far enough apart that other processors see each change before
// the next. Before the image runs (not lazy) no other thread can see the
// code, and the pauses (some 50 microseconds each with the kernel's timer
// slack) would only slow the start.
template <typename T>
void PacedWrite(uintptr_t address, T value, bool paced) {
  if (paced) {
    while (__rdtsc() < g_lastWrite + kPaceTicks) Pause();
    Pause();
  }
  __atomic_store_n(reinterpret_cast<T*>(address), value, __ATOMIC_SEQ_CST);
  g_lastWrite = __rdtsc();
}

[[noreturn]] void Fail(const char* text) {
  fputs(text, stderr);
  exit(1);
}

[[noreturn]] void FailGo(const char* what, uintptr_t a, const PatchLoc& site) {
  fprintf(stderr, "TAVO: Couldn't patch Go binary safely: %s %lx: %d %d %d", what,
          static_cast<unsigned long>(a), site.prev2(), site.prev1(), site.post());
  exit(1);
}

// The values each displacement byte may take: any (free), a trap byte
// (an instruction starts there) or the byte already in memory (kept).
struct ByteChoices {
  const uint8_t* values;
  unsigned count;
  uint8_t kept;
};

constexpr uint8_t kAllValues[256] = {
#define TAVO_ROW(n) n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7
#define TAVO_ROWS(n) TAVO_ROW(n), TAVO_ROW(n + 8), TAVO_ROW(n + 16), TAVO_ROW(n + 24)
    TAVO_ROWS(0),   TAVO_ROWS(32),  TAVO_ROWS(64),  TAVO_ROWS(96),
    TAVO_ROWS(128), TAVO_ROWS(160), TAVO_ROWS(192), TAVO_ROWS(224),
#undef TAVO_ROWS
#undef TAVO_ROW
};

// Maps the stub's pages for displacement d, or false.
bool TryStubAt(uintptr_t jumpEnd, int32_t d) {
  const uintptr_t target = jumpEnd + static_cast<intptr_t>(d);
  const uintptr_t page = target & ~(kPage - 1);
  if (page > kHighestStubPage) return false;
  const uintptr_t end = page + (target % kPage) + kStubBytes;
  if (OverlapsReservedRange(page, end)) return false;
  long got = syscall(SYS_mmap, page, end - page, kReadWriteExecute, kMapFixedNoReplaceAnonymous,
                     -1, 0);
  if (got == -1) return false;
  if (static_cast<uintptr_t>(got) != page) {
    syscall(SYS_munmap, got, end - page);
    return false;
  }
  return ReserveRange(page, end);
}

// The first displacement, byte 0 varying slowest, whose stub can be
// mapped; 0 when none of the first candidates works.
int32_t SearchDisplacement(uintptr_t jumpEnd, const ByteChoices (&choices)[4]) {
  unsigned tried = 0;
  for (unsigned i0 = 0; i0 < choices[0].count; ++i0) {
    for (unsigned i1 = 0; i1 < choices[1].count; ++i1) {
      for (unsigned i2 = 0; i2 < choices[2].count; ++i2) {
        for (unsigned i3 = 0; i3 < choices[3].count; ++i3) {
          if (++tried > kMaxCandidates) return 0;
          uint32_t bytes = uint32_t{choices[0].values[i0]} | uint32_t{choices[1].values[i1]} << 8 |
                           uint32_t{choices[2].values[i2]} << 16 |
                           uint32_t{choices[3].values[i3]} << 24;
          auto d = static_cast<int32_t>(bytes);
          if (d != 0 && TryStubAt(jumpEnd, d)) return d;
        }
      }
    }
  }
  return 0;
}

bool InPatchedRange(uintptr_t address, uintptr_t start, uintptr_t end) {
  return address >= start && address < end;
}

void CompareWithStored(const LoadedImage& image, const PatchLoc& lazy) {
  const char* path = image.path.c_str();
  auto bias = static_cast<unsigned long>(image.bias);
  auto offset = static_cast<unsigned long>(lazy.offset);
  const CodePatchRecordSet* set = image.recordSet;
  const PatchLoc* stored = nullptr;
  if (set) {
    for (const PatchLoc& site : set->sites) {
      if (site.offset == lazy.offset) {
        stored = &site;
        break;
      }
    }
  }
  if (!stored) {
    fprintf(stderr, "TAVO: Lazy patch syscall not found in cache @ [0x%lx + 0x%lx] in %s\n", bias,
            offset, path);
    exit(1);
  }
  struct Field {
    const char* name;
    unsigned cached, found;
  } fields[] = {{"prev2", stored->prev2(), lazy.prev2()},
                {"prev1", stored->prev1(), lazy.prev1()},
                {"post", stored->post(), lazy.post()},
                {"type", stored->type, lazy.type}};
  for (const Field& field : fields) {
    if (field.cached == field.found) continue;
    fprintf(stderr, "TAVO: Patch %s mismatch @ [0x%lx + 0x%lx] in %s: cache:%d lazy:%d\n",
            field.name, bias, offset, path, field.cached, field.found);
    exit(1);
  }
}

}  // namespace

void ApplyPatch(LoadedImage& image, bool lazy, PatchLoc r) {
  if (r.version > 1)
    Fail("TAVO: Unsupported PatchLoc in cache: if you have downgraded TAVO, please delete your cache");
  const uintptr_t a = image.bias + r.offset;
  for (;;) {
    const auto* code = reinterpret_cast<const uint8_t*>(a);
    if (code[0] != 0x0F || code[1] != 0x05)
      Fail("TAVO: Tried to patch syscall, but found unexpected bytes!");
    if (r.type > kPatchShortPost) Fail("TAVO: Invalid PatchType!");
    if (r.type == kPatchNone) Fail("TAVO: Unexpected patch type: none");
    if (r.type == kPatchTrap && image.isGo) FailGo("type Sigill", a, r);
    // Neighbours that another patch already owns, or that were
    // fingerprinted, take the simpler rewrite.
    if (r.type == kPatchPrev2 &&
        (IsPatchedSite(a - r.prev1() - r.prev2()) || r.prev2Fingerprint != 0xFFFF)) {
      r.type = kPatchPrev1;
      continue;
    }
    if (r.type == kPatchPrev1 && (IsPatchedSite(a - r.prev1()) || r.prev1Fingerprint != 0xFFFF)) {
      r.type = kPatchTrap;
      continue;
    }
    if ((r.type == kPatchPost || r.type == kPatchShortPost) && r.postFingerprint != 0xFFFF) {
      r.type = kPatchTrap;
      continue;
    }
    break;
  }
  const unsigned coveredBefore =
      r.type == kPatchPrev1 ? r.prev1() : r.type == kPatchPrev2 ? r.prev1() + r.prev2() : 0;
  const unsigned coveredAfter = r.type >= kPatchPost ? r.post() : 0;
  RememberOriginalBytes(a - coveredBefore, coveredBefore + 2 + coveredAfter);
  InsertPatchedSite(a);
  PacedWrite<uint8_t>(a, kTrap, lazy);
  if (r.type == kPatchTrap) return;

  const unsigned movedBefore = coveredBefore;
  const unsigned movedAfter = coveredAfter;
  const uintptr_t patchStart = a - movedBefore;
  const uintptr_t jumpStart = r.type == kPatchShortPost ? a + 3 : patchStart;
  const uintptr_t jumpEnd = jumpStart + 5;

  ByteChoices choices[4];
  bool constrained = false;
  for (unsigned i = 0; i < 4; ++i) {
    const uintptr_t at = jumpStart + 1 + i;
    const bool startsInstruction =
        (r.type != kPatchShortPost && at == a) ||
        (r.type == kPatchPrev2 && at == a - r.prev1()) ||
        (r.type == kPatchPost && at == a + 2);
    const bool kept = (r.type == kPatchPrev1 || r.type == kPatchPrev2) && (at == a + 2 || at == a + 3);
    if (startsInstruction) {
      choices[i] = {kTrapBytes, sizeof kTrapBytes, 0};
    } else if (kept) {
      choices[i] = {nullptr, 1, *reinterpret_cast<const uint8_t*>(at)};
      choices[i].values = &choices[i].kept;
    } else {
      choices[i] = {kAllValues, 256, 0};
    }
    constrained = constrained || startsInstruction || kept;
  }
  int32_t displacement = constrained ? 0 : AllocateStubSlot(image, jumpEnd);
  if (displacement == 0) displacement = SearchDisplacement(jumpEnd, choices);
  if (displacement == 0) {
    if (image.isGo) FailGo("offset failure", a, r);
    return;  // a working trap site
  }
  const uintptr_t stub = jumpEnd + static_cast<intptr_t>(displacement);
  const uintptr_t movedCopy =
      GenerateSyscallStub(jumpStart, stub, movedBefore, movedAfter, r.number(), a + 2);

  if (r.type == kPatchPrev2) InsertRedirect(patchStart + r.prev2(), stub + r.prev2());
  if (r.type >= kPatchPost) {
    InsertRedirect(a + 2, movedCopy);
    PacedWrite<uint8_t>(a + 2, kTrap, lazy);
  }
  if (lazy) {
    InsertRedirect(jumpStart, stub);
    PacedWrite<uint8_t>(jumpStart, kTrap, lazy);
  }
  if (r.type == kPatchShortPost) {
    if (lazy) PacedWrite<uint8_t>(a, kTrap, lazy);
    PacedWrite<uint8_t>(a + 2, kTrap, lazy);
    PacedWrite<uint8_t>(a + 1, 0x01, lazy);
    PacedWrite<uint8_t>(a, kShortJump, lazy);
  } else if (r.type == kPatchPost) {
    PacedWrite<uint8_t>(a + 2, kTrap, lazy);
  } else if (r.type == kPatchPrev2) {
    PacedWrite<uint8_t>(patchStart + r.prev2(), kTrap, lazy);
  }
  uint32_t bytes;
  memcpy(&bytes, &displacement, sizeof bytes);
  // An unaligned 32-bit store is still one store for the processors.
  PacedWrite<uint32_t>(jumpStart + 1, bytes, lazy);
  PacedWrite<uint8_t>(jumpStart, kJump, lazy);
}

void PatchImageSites(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start, uintptr_t end) {
  PatchLockGuard lock;
  const bool everySite = start == 0 || end == 0;
  const bool compare = GetInterceptionSettings().compareMode;
  for (PatchLoc& site : set.sites) {
    if (!everySite && !InPatchedRange(image.bias + site.offset, start, end)) continue;
    ClassifySite(site, image.bias, image.isGo);
    if (!compare) ApplyPatch(image, false, site);
  }
}

void CheckLazyPatch(LoadedImage& image, PatchLoc site) {
  ClassifySite(site, image.bias, image.isGo);
  if (GetInterceptionSettings().compareMode) CompareWithStored(image, site);
  ApplyPatch(image, true, site);
}

void LazyPatchSite(uintptr_t site, long number) {
  if (IsPatchedSite(site)) return;
  PatchLockGuard lock(true);
  if (IsPatchedSite(site)) return;
  LoadedImage* image = FindImageByAddress(site, site + 1);
  if (!image) return;
  PatchLoc record = AnalyzeLazySite(site, number);
  record.offset = site - image->bias;
  CheckLazyPatch(*image, record);
}
