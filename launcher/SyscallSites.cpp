#include "launcher/SyscallSites.h"

#include <capstone/capstone.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "launcher/ImageLoader.h"
#include "libc/PointerProbe.h"

namespace {

constexpr size_t kMaxInstruction = 15;
constexpr uintptr_t kResyncBytes = 150;
constexpr unsigned kResyncStarts = 15;
constexpr uintptr_t kPage = 4096;

// ---- the decoder ----
// One handle, used only under the patch lock; detail stays off for the
// sweep (length and id only).
csh g_decoder = 0;
cs_insn* g_instruction = nullptr;

// The length of the one instruction at p with available bytes, or 0;
// *isSyscall tells a `syscall`.
unsigned DecodeBytes(const uint8_t* code, size_t available, uint64_t address,
                     bool* isSyscall = nullptr) {
  if (!g_instruction || available == 0) return 0;
  size_t size = std::min(available, kMaxInstruction);
  if (!cs_disasm_iter(g_decoder, &code, &size, &address, g_instruction)) return 0;
  if (isSyscall) *isSyscall = g_instruction->id == X86_INS_SYSCALL;
  return g_instruction->size;
}

unsigned DecodeLength(uintptr_t p, size_t available, bool* isSyscall = nullptr) {
  return DecodeBytes(reinterpret_cast<const uint8_t*>(p), available, p, isSyscall);
}

// The bytes patches replaced, by address: the backward decode of a later
// site reads the code as the sweep saw it, not a neighbour's jump.
struct OriginalBytes {
  uint8_t length;
  uint8_t bytes[31];
};
std::map<uintptr_t, OriginalBytes>& Originals() {
  static auto* originals = new std::map<uintptr_t, OriginalBytes>;  // for the process's life
  return *originals;
}

// The code of [start, start + size) as it was before any patch.
void CopyOriginalCode(uintptr_t start, size_t size, uint8_t* out) {
  memcpy(out, reinterpret_cast<const void*>(start), size);
  const auto& originals = Originals();
  auto it = originals.lower_bound(start >= 32 ? start - 32 : 0);
  for (; it != originals.end() && it->first < start + size; ++it) {
    for (size_t i = 0; i < it->second.length; ++i) {
      uintptr_t at = it->first + i;
      if (at >= start && at < start + size) out[at - start] = it->second.bytes[i];
    }
  }
}

// ---- the lock ----
std::mutex g_patchMutex;

// ---- the address tables ----
uint32_t WangHash(uint64_t k) {
  k = (k << 18) + ~k;
  k = k ^ (k >> 31);
  k = k * 21;
  k = k ^ (k >> 11);
  k = k + (k << 6);
  k = k ^ (k >> 22);
  return static_cast<uint32_t>(k);
}

// An open-addressing table of addresses (0 = empty) with a value beside
// each key. A grown table is published with a fence and the old one kept,
// so a reader holding it misses only the newest entries.
struct AddressTable {
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<uint64_t> value{0};
  };
  struct Table {
    size_t capacity;
    Slot* slots;
  };
  std::atomic<Table*> current;

  explicit AddressTable(size_t capacity) : current(MakeTable(capacity)) {}

  static Table* MakeTable(size_t capacity) {
    return new Table{capacity, new Slot[capacity]};  // never freed
  }

  static bool Claim(Table& table, uint64_t key, uint64_t value) {
    size_t mask = table.capacity - 1;
    size_t home = WangHash(key) & mask;
    for (size_t i = 0; i < table.capacity; ++i) {
      Slot& slot = table.slots[(home + i) & mask];
      uint64_t empty = 0;
      if (slot.key.compare_exchange_strong(empty, key)) {
        slot.value.exchange(value);
        return true;
      }
    }
    return false;
  }

  void Insert(uint64_t key, uint64_t value) {
    Table* table = current.load();
    if (Claim(*table, key, value)) return;
    Table* grown = MakeTable(table->capacity * 2);
    for (size_t i = 0; i < table->capacity; ++i)
      (void)Claim(*grown, table->slots[i].key.load(), table->slots[i].value.load());
    (void)Claim(*grown, key, value);
    current.store(grown);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // An absent key probes every slot: an empty one does not end the search.
  const Slot* Find(uint64_t key) const {
    const Table* table = current.load();
    size_t mask = table->capacity - 1;
    size_t home = WangHash(key) & mask;
    for (size_t i = 0; i < table->capacity; ++i) {
      const Slot& slot = table->slots[(home + i) & mask];
      if (slot.key.load() == key) return &slot;
    }
    return nullptr;
  }
};

AddressTable g_patchedSites(512);
AddressTable g_redirects(128);

// ---- the reserved ranges ----
struct Range {
  uintptr_t start;
  uintptr_t end;
};
// Overlapping ranges compare equal, so a lookup finds any overlap.
struct RangeOrder {
  bool operator()(const Range& a, const Range& b) const { return a.end <= b.start; }
};
std::map<Range, bool, RangeOrder>& ReservedRanges() {
  static auto* ranges = new std::map<Range, bool, RangeOrder>;  // for the process's life
  return *ranges;
}

constexpr uintptr_t kHeapReserve = uintptr_t{1} << 50;
constexpr uintptr_t kHighReserveStart = 0x700000000000;
constexpr uintptr_t kHighReserveEnd = 0x4700000000000;

// The chain from p to site over code (a copy of the bytes from
// codeStart): true when every instruction decodes and the last ends
// exactly at site; its last two lengths.
bool ChainEndsAt(const uint8_t* code, uintptr_t codeStart, uintptr_t p, uintptr_t site,
                 unsigned* prev1, unsigned* prev2) {
  unsigned last = 0, beforeLast = 0;
  while (p < site) {
    unsigned length = DecodeBytes(code + (p - codeStart), site - p, p);
    if (length == 0) return false;
    beforeLast = last;
    last = length;
    p += length;
  }
  if (p != site) return false;
  *prev1 = last;
  *prev2 = beforeLast;
  return true;
}

[[noreturn]] void FailUnmapped(uintptr_t site, uintptr_t start) {
  fprintf(stderr, "TAVO: Syscall from unmapped address! %p -> %p", reinterpret_cast<void*>(site),
          reinterpret_cast<void*>(start));
  exit(1);
}

}  // namespace

void PatchLoc::SetNeighbours(unsigned p1, unsigned p2, unsigned after) {
  lengths = static_cast<uint8_t>((p1 & 15) << 4 | (p2 & 15));
  postAndNumber = static_cast<uint16_t>((after & 15) << 12 | (postAndNumber & 0xFFF));
}

void PatchLoc::SetNumber(unsigned value) {
  postAndNumber = static_cast<uint16_t>((postAndNumber & 0xF000) | (value & 0xFFF));
}

void InitSyscallDecoder() {
  if (g_instruction) return;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &g_decoder) != CS_ERR_OK) {
    fprintf(stderr, "TAVO: could not start the instruction decoder\n");
    exit(1);
  }
  g_instruction = cs_malloc(g_decoder);
}

// The classification's full decodes switch detail on around themselves.
csh SyscallDecoderHandle() { return g_decoder; }
cs_insn* SyscallDecoderInstruction() { return g_instruction; }

PatchLockGuard::PatchLockGuard(bool keepSegv) {
  sigset_t all;
  sigfillset(&all);
  if (keepSegv) sigdelset(&all, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
  g_patchMutex.lock();
}

PatchLockGuard::~PatchLockGuard() {
  g_patchMutex.unlock();
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void ScanCodeForSyscalls(uintptr_t start, size_t size, uintptr_t bias,
                         std::vector<PatchLoc>& sites) {
  unsigned prev1 = 0, prev2 = 0;
  for (size_t pos = 0; pos < size;) {
    bool isSyscall = false;
    unsigned length = DecodeLength(start + pos, size - pos, &isSyscall);
    if (length == 0) {
      pos += 1;
      prev1 = prev2 = 0;
      continue;
    }
    if (isSyscall) {
      size_t after = pos + length;
      unsigned post = after < size ? DecodeLength(start + after, size - after) : 0;
      PatchLoc site;
      site.offset = start + pos - bias;
      site.SetNeighbours(prev1, prev2, post);
      sites.push_back(site);
    }
    prev2 = prev1;
    prev1 = length;
    pos += length;
  }
  std::sort(sites.begin(), sites.end(),
            [](const PatchLoc& a, const PatchLoc& b) { return a.offset < b.offset; });
  sites.erase(std::unique(sites.begin(), sites.end(),
                          [](const PatchLoc& a, const PatchLoc& b) { return a.offset == b.offset; }),
              sites.end());
}

void ScanImageForSyscalls(LoadedImage& image, CodePatchRecordSet& set, uintptr_t start,
                          size_t length) {
  PatchLockGuard lock;
  ScanCodeForSyscalls(start, length, image.bias, set.sites);
}

PatchLoc AnalyzeLazySite(uintptr_t site, long number) {
  uintptr_t start = site - kResyncBytes;
  if (!ProbeReadableRange(reinterpret_cast<const void*>(start), kResyncBytes + 2))
    start = (start + kPage - 1) & ~(kPage - 1);
  if (start > site || !ProbeReadableRange(reinterpret_cast<const void*>(start), 2))
    FailUnmapped(site, start);
  uint8_t code[kResyncBytes + 2 + kMaxInstruction];
  const bool postReadable =
      ProbeReadableRange(reinterpret_cast<const void*>(site + 2), kMaxInstruction);
  const size_t copied = site + 2 - start + (postReadable ? kMaxInstruction : 0);
  CopyOriginalCode(start, copied, code);
  unsigned prev1 = 0, prev2 = 0;
  for (unsigned n = 0; n < kResyncStarts && start + n <= site; ++n) {
    if (ChainEndsAt(code, start, start + n, site, &prev1, &prev2)) break;
    prev1 = prev2 = 0;
  }
  unsigned post = 0;
  if (postReadable) post = DecodeBytes(code + (site + 2 - start), kMaxInstruction, site + 2);
  PatchLoc record;
  record.offset = site;
  record.SetNeighbours(prev1, prev2, post);
  record.SetNumber(static_cast<unsigned>(number));
  return record;
}

void RememberOriginalBytes(uintptr_t start, size_t length) {
  OriginalBytes original{};
  original.length = static_cast<uint8_t>(std::min(length, sizeof original.bytes));
  memcpy(original.bytes, reinterpret_cast<const void*>(start), original.length);
  Originals().emplace(start, original);
}

void InsertPatchedSite(uintptr_t site) { g_patchedSites.Insert(site, 1); }
void InsertRedirect(uintptr_t from, uintptr_t to) { g_redirects.Insert(from, to); }
bool IsPatchedSite(uintptr_t site) { return g_patchedSites.Find(site) != nullptr; }
uintptr_t ResolveIllegalSite(uintptr_t address) {
  const AddressTable::Slot* slot = g_redirects.Find(address);
  return slot ? slot->value.load() : 0;
}
size_t PatchedSiteCapacity() { return g_patchedSites.current.load()->capacity; }
size_t RedirectCapacity() { return g_redirects.current.load()->capacity; }

void LoadReservedRanges() {
  if (FILE* maps = fopen("/proc/self/maps", "r")) {
    unsigned long start, end, inode;
    unsigned offset, major, minor;
    char permissions[5];
    char path[4096];
    for (;;) {
      path[0] = '\0';
      int fields = fscanf(maps, "%lx-%lx %4c %x %x:%x %lu%*[ ]%4095[^\n]", &start, &end,
                          permissions, &offset, &major, &minor, &inode, path);
      if (fields < 2) break;
      if (strcmp(path, "[heap]") == 0) end = start + kHeapReserve;
      (void)ReserveRange(start, end);
      // The rest of a line longer than the buffer.
      int c;
      while ((c = fgetc(maps)) != '\n' && c != EOF) {
      }
      if (c == EOF) break;
    }
    fclose(maps);
  }
  // The high reserve holds the mappings of the top of the address space
  // (the stack, the kernel's mmap area): it is reserved in the gaps
  // between them, not dropped for overlapping them.
  auto& ranges = ReservedRanges();
  uintptr_t from = kHighReserveStart;
  for (auto it = ranges.lower_bound(Range{from, from + 1});
       it != ranges.end() && it->first.start < kHighReserveEnd; ++it) {
    if (it->first.start > from) (void)ReserveRange(from, it->first.start);
    from = std::max(from, it->first.end);
  }
  if (from < kHighReserveEnd) (void)ReserveRange(from, kHighReserveEnd);
}

bool ReserveRange(uintptr_t start, uintptr_t end) {
  return ReservedRanges().emplace(Range{start, end}, true).second;
}

bool OverlapsReservedRange(uintptr_t start, uintptr_t end) {
  return ReservedRanges().count(Range{start, end}) != 0;
}
