#include "launcher/SyscallSites.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Synthetic code in a read-write-execute page (or two, the first one
// unmapped afterwards when asked).
class CodePages {
 public:
  explicit CodePages(size_t pages = 1) : size_(pages * 4096) {
    void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(at, MAP_FAILED);
    base_ = static_cast<uint8_t*>(at);
    memset(base_, 0x90, size_);
  }
  ~CodePages() { munmap(base_, size_); }
  uint8_t* at(size_t offset) { return base_ + offset; }
  uintptr_t address(size_t offset) { return reinterpret_cast<uintptr_t>(base_ + offset); }
  void Put(size_t offset, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), base_ + offset);
  }

 private:
  size_t size_;
  uint8_t* base_;
};

struct Lengths {
  uint64_t offset;
  unsigned prev1, prev2, post;
};

std::vector<Lengths> Sweep(CodePages& code, size_t from, size_t size) {
  std::vector<PatchLoc> sites;
  ScanCodeForSyscalls(code.address(from), size, code.address(0), sites);
  std::vector<Lengths> out;
  for (const PatchLoc& site : sites) {
    EXPECT_EQ(site.number(), PatchLoc::kUnknownNumber);
    EXPECT_EQ(site.version, 1);
    out.push_back({site.offset, site.prev1(), site.prev2(), site.post()});
  }
  return out;
}

class SyscallSites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitSyscallDecoder(); }
};

// A section that starts with a syscall, one whose previous instruction
// starts the section, one after an undecodable byte, and one that ends
// the section.
TEST_F(SyscallSites, TheSweepRecordsNeighboursUpToTheSectionEdges) {
  CodePages code;
  code.Put(0, {0x0F, 0x05,                    // 0: syscall, first in the section
               0x48, 0x89, 0xDF,              // 2: mov rdi, rbx
               0x0F, 0x05,                    // 5: syscall
               0xB8, 0x3C, 0x00, 0x00, 0x00,  // 7: mov eax, 60
               0x06,                          // 12: undecodable in 64-bit mode
               0x0F, 0x05,                    // 13: syscall
               0x31, 0xC0,                    // 15: xor eax, eax
               0x0F, 0x05});                  // 17: syscall, last in the section
  auto sites = Sweep(code, 0, 19);
  ASSERT_EQ(sites.size(), 4u);
  const Lengths expected[] = {{0, 0, 0, 3}, {5, 3, 2, 5}, {13, 0, 0, 2}, {17, 2, 2, 0}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sites[i].offset, expected[i].offset);
    EXPECT_EQ(sites[i].prev1, expected[i].prev1);
    EXPECT_EQ(sites[i].prev2, expected[i].prev2);
    EXPECT_EQ(sites[i].post, expected[i].post);
  }
  // A section that starts with the instruction before its syscall.
  sites = Sweep(code, 2, 5);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].prev1, 3u);
  EXPECT_EQ(sites[0].prev2, 0u);
  EXPECT_EQ(sites[0].post, 0u);
}

TEST_F(SyscallSites, TwoSweepsKeepOneRecordPerOffset) {
  CodePages code;
  code.Put(100, {0x0F, 0x05});
  code.Put(10, {0x0F, 0x05});
  std::vector<PatchLoc> sites;
  ScanCodeForSyscalls(code.address(0), 200, code.address(0), sites);
  ScanCodeForSyscalls(code.address(0), 200, code.address(0), sites);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].offset, 10u);
  EXPECT_EQ(sites[1].offset, 100u);
}

// The page before the mapping is gone: the backward decode starts at the
// mapping's first byte; data that no chain lands on gives lengths 0.
TEST_F(SyscallSites, ALazySiteResynchronisesFromTheMappingStart) {
  CodePages code(2);
  munmap(code.at(0), 4096);
  const size_t start = 4096;
  // 4 + 3 + 3 + 5 + 5 = 20 bytes before the syscall.
  code.Put(start, {0x48, 0x83, 0xC0, 0x01,    // add rax, 1
                   0x48, 0x89, 0xC7,          // mov rdi, rax
                   0x48, 0x89, 0xDE,          // mov rsi, rbx
                   0xB9, 0x01, 0x00, 0x00, 0x00,  // mov ecx, 1
                   0xB8, 0x27, 0x00, 0x00, 0x00,  // mov eax, 39
                   0x0F, 0x05,
                   0x48, 0x89, 0xC3});  // mov rbx, rax
  PatchLoc site = AnalyzeLazySite(code.address(start + 20), 39);
  EXPECT_EQ(site.offset, code.address(start + 20));
  EXPECT_EQ(site.prev1(), 5u);
  EXPECT_EQ(site.prev2(), 5u);
  EXPECT_EQ(site.post(), 3u);
  EXPECT_EQ(site.number(), 39u);

  // Bytes that cannot end in an instruction at the site from any of the
  // fifteen starts: a run of 0x06 right before it.
  memset(code.at(start), 0x06, 20);
  site = AnalyzeLazySite(code.address(start + 20), 0);
  EXPECT_EQ(site.prev1(), 0u);
  EXPECT_EQ(site.prev2(), 0u);
}

TEST_F(SyscallSites, ASyscallWithoutReadableBytesEndsTheProcess) {
  CodePages code;
  const uintptr_t gone = code.address(0);
  munmap(code.at(0), 4096);
  EXPECT_EXIT((void)AnalyzeLazySite(gone + 20, 0), ::testing::ExitedWithCode(1),
              "TAVO: Syscall from unmapped address!");
}

struct ClassCase {
  const char* name;
  std::vector<uint8_t> before;  // the instructions before the syscall
  unsigned prev1, prev2;
  std::vector<uint8_t> after;
  unsigned post;
  unsigned type, number;
};

TEST_F(SyscallSites, ClassificationPicksTheRewriteAndTheNumber) {
  const ClassCase cases[] = {
      {"mov eax,60; mov rdi,rbx", {0xB8, 0x3C, 0, 0, 0, 0x48, 0x89, 0xDF}, 3, 5, {0xC3}, 1, 3, 60},
      {"xor eax,eax", {0x31, 0xC0}, 2, 0, {0xC3}, 1, 2, 0},
      {"prev2 looked at first", {0xB8, 1, 0, 0, 0, 0xB8, 2, 0, 0, 0}, 5, 5, {0xC3}, 1, 2, 1},
      {"rip-relative prev1, 3-byte post",
       {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, 7, 0, {0x48, 0x89, 0xC7}, 3, 4, 0xFFF},
      {"a long relocatable prev1 keeps type 2",
       {0x48, 0x8B, 0x84, 0x24, 0x10, 0, 0, 0}, 8, 0, {0x48, 0x89, 0xC7}, 3, 2, 0xFFF},
      {"a 6-byte post", {}, 0, 0, {0x48, 0x81, 0xC4, 0x00, 0x01, 0, 0}, 7, 5, 0xFFF},
      {"opmask register", {0xC5, 0xF8, 0x92, 0xC8}, 4, 0, {0xC3}, 1, 1, 0xFFF},
      {"a jump after", {0x31, 0xC0}, 2, 0, {0xE9, 0, 0, 0, 0}, 5, 2, 0},
      {"nothing known", {}, 0, 0, {}, 0, 1, 0xFFF},
  };
  CodePages code;
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    memset(code.at(0), 0x90, 64);
    const size_t site = 32;
    std::copy(c.before.begin(), c.before.end(), code.at(site - c.before.size()));
    code.Put(site, {0x0F, 0x05});
    std::copy(c.after.begin(), c.after.end(), code.at(site + 2));
    PatchLoc loc;
    loc.offset = site;
    loc.SetNeighbours(c.prev1, c.prev2, c.post);
    ClassifySite(loc, code.address(0), false, false);
    EXPECT_EQ(loc.type, c.type);
    EXPECT_EQ(loc.number(), c.number);
    EXPECT_EQ(loc.post(), c.post);
  }
}

TEST_F(SyscallSites, SigillOnlyLeavesTrapsExceptInGoImages) {
  CodePages code;
  code.Put(29, {0x48, 0x89, 0xDF, 0x0F, 0x05});
  PatchLoc loc;
  loc.offset = 32;
  loc.SetNeighbours(3, 0, 0);
  ClassifySite(loc, code.address(0), false, true);
  EXPECT_EQ(loc.type, kPatchTrap);
  ClassifySite(loc, code.address(0), true, true);
  EXPECT_EQ(loc.type, kPatchPrev1);

  // A number the record already knows stays.
  code.Put(30, {0x31, 0xC0});
  loc.SetNeighbours(2, 0, 0);
  loc.SetNumber(7);
  ClassifySite(loc, code.address(0), false, false);
  EXPECT_EQ(loc.number(), 7u);
}

TEST_F(SyscallSites, ANeighbourThatDoesNotDecodeAtItsLengthEndsTheProcess) {
  CodePages code;
  code.Put(30, {0x06, 0x06, 0x0F, 0x05});
  PatchLoc loc;
  loc.offset = 32;
  loc.SetNeighbours(2, 0, 0);
  EXPECT_EXIT(ClassifySite(loc, code.address(0), false, false), ::testing::ExitedWithCode(1),
              "TAVO: Couldn't decode instruction 0x[0-9a-f]+ 2");
}

// Growth doubles a full table and keeps every entry; an absent address is
// found nowhere. The tables are process-wide: addresses no other test uses.
TEST_F(SyscallSites, TheSiteTablesGrowAndKeepTheirEntries) {
  const uintptr_t base = 0x7a0000000000;
  const size_t sites = PatchedSiteCapacity(), redirects = RedirectCapacity();
  for (uintptr_t i = 1; i <= sites + 1; ++i) InsertPatchedSite(base + i * 16);
  for (uintptr_t i = 1; i <= redirects + 1; ++i) InsertRedirect(base + i * 16 + 1, base + i);
  EXPECT_EQ(PatchedSiteCapacity(), sites * 2);
  EXPECT_EQ(RedirectCapacity(), redirects * 2);
  for (uintptr_t i = 1; i <= sites + 1; ++i) EXPECT_TRUE(IsPatchedSite(base + i * 16)) << i;
  for (uintptr_t i = 1; i <= redirects + 1; ++i)
    EXPECT_EQ(ResolveIllegalSite(base + i * 16 + 1), base + i) << i;
  EXPECT_FALSE(IsPatchedSite(base + 8));
  EXPECT_EQ(ResolveIllegalSite(base + 8), 0u);
}

// The heap reserves 2^50 bytes from its start (when the process has one:
// not under AddressSanitizer's allocator); the high reserve holds every
// gap between the mappings at the top of the address space.
TEST_F(SyscallSites, TheHeapAndTheHighReserveKeepStubsAway) {
  LoadReservedRanges();
  uintptr_t heapStart = 0;
  if (FILE* maps = fopen("/proc/self/maps", "r")) {
    char line[512];
    while (fgets(line, sizeof line, maps))
      if (strstr(line, "[heap]")) heapStart = strtoul(line, nullptr, 16);
    fclose(maps);
  }
  if (heapStart) {
    const uintptr_t far = heapStart + (uintptr_t{1} << 40);
    EXPECT_TRUE(OverlapsReservedRange(far, far + 1));
  }
  for (uintptr_t at : {uintptr_t{0x700000000000}, uintptr_t{0x7ff000000000}, uintptr_t{0x1000000000000}})
    EXPECT_TRUE(OverlapsReservedRange(at, at + 4096)) << std::hex << at;
  EXPECT_FALSE(OverlapsReservedRange(0x10000000, 0x10001000)) << "low memory stays free";
}

}  // namespace
