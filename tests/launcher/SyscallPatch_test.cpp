#include "launcher/SyscallPatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "launcher/ImageLoader.h"
#include "launcher/SyscallStub.h"
#include "launcher/TrapContext.h"

namespace {

// A fake dispatch table: 39 answers 4242 and reports its arguments; 60 has
// no slot (runs natively); everything else has none.
long g_seenArguments[6];
long FakeSlot(long a0, long a1, long a2, long a3, long a4, long a5, TrapCall& call) {
  long arguments[6] = {a0, a1, a2, a3, a4, a5};
  memcpy(g_seenArguments, arguments, sizeof arguments);
  EXPECT_NE(call.context, nullptr);
  // The launcher's own code may use every vector register.
  if (__builtin_cpu_supports("avx")) asm volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
  return 4242;
}
SyscallSlot FakeLookup(long number) { return number == 39 ? FakeSlot : nullptr; }

// Synthetic code of an image with no file at its start, and the stub
// area and trap stack the stub road needs.
class SyscallPatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitSyscallDecoder();
    LoadReservedRanges();
  }

  void SetUp() override {
    // Below the heap: the 2^50 bytes above its start are no place for
    // stubs.
    void* at = mmap(reinterpret_cast<void*>(kCodeAddress), kCodeSize,
                    PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    code_ = static_cast<uint8_t*>(at);
    memset(code_, 0xCC, kCodeSize);
    image_.path = "synthetic";
    image_.bias = reinterpret_cast<uintptr_t>(code_);
    image_.highestSectionEnd = image_.bias + kCodeSize;
    SetStubSlotLookup(FakeLookup);
  }

  void TearDown() override {
    munmap(code_, kCodeSize);
    SetStubSlotLookup(nullptr);
    syscall(SYS_arch_prctl, 0x1001 /* ARCH_SET_GS */, 0);
  }

  // The thread's record and trap stack, as every program thread has them.
  void EnterStubRoad() {
    TrapContextRecord* record = InstallThreadRecord();
    constexpr size_t kTrapStack = 40u << 20;
    void* stack = mmap(nullptr, kTrapStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    SetTrapStack(*record, reinterpret_cast<uintptr_t>(stack) + kTrapStack - 64);
  }

  void Put(size_t offset, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), code_ + offset);
  }
  std::vector<uint8_t> Bytes(size_t offset, size_t count) {
    return {code_ + offset, code_ + offset + count};
  }
  PatchLoc Site(size_t offset, unsigned prev1, unsigned prev2, unsigned post) {
    PatchLoc site;
    site.offset = offset;
    site.SetNeighbours(prev1, prev2, post);
    ClassifySite(site, image_.bias, image_.isGo, false);
    return site;
  }
  uintptr_t JumpTarget(size_t jumpStart) {
    int32_t displacement;
    memcpy(&displacement, code_ + jumpStart + 1, 4);
    return image_.bias + jumpStart + 5 + displacement;
  }
  long Call(size_t offset) {
    auto function = reinterpret_cast<long (*)(long, long)>(code_ + offset);
    return function(11, 22);
  }

  static constexpr uintptr_t kCodeAddress = 0x10000000;
  static constexpr size_t kCodeSize = 4096;
  uint8_t* code_ = nullptr;
  LoadedImage image_;
};

const std::vector<uint8_t> kSyscall = {0x0F, 0x05};

// Type 3: both neighbours move; the stub replays them, calls the slot with
// the call's arguments and returns into the program after the syscall.
TEST_F(SyscallPatch, APrev2SiteJumpsToAStubThatCallsTheSlot) {
  EnterStubRoad();
  // mov eax, 39; mov rdx, rdi; syscall; ret
  Put(100, {0xB8, 0x27, 0, 0, 0, 0x48, 0x89, 0xFA, 0x0F, 0x05, 0xC3});
  PatchLoc site = Site(108, 3, 5, 1);
  ASSERT_EQ(site.type, kPatchPrev2);
  ASSERT_EQ(site.number(), 39u);
  ApplyPatch(image_, false, site);
  EXPECT_EQ(code_[100], 0xE9);
  EXPECT_EQ(code_[108], 0x06) << "the syscall's first byte behind the jump";
  EXPECT_EQ(Call(100), 4242);
  EXPECT_EQ(g_seenArguments[0], 11);
  EXPECT_EQ(g_seenArguments[1], 22);
  EXPECT_EQ(g_seenArguments[2], 11) << "mov rdx, rdi ran in the stub";
  EXPECT_TRUE(IsPatchedSite(image_.bias + 108));
}

// A number without a slot runs natively: getpid through the stub.
TEST_F(SyscallPatch, ANumberWithoutASlotRunsNatively) {
  EnterStubRoad();
  // mov eax, 39 becomes mov eax, 110 (getppid): no slot in the fake table.
  Put(200, {0xB8, 0x6E, 0, 0, 0, 0x0F, 0x05, 0x48, 0x83, 0xC0, 0x00, 0xC3});
  PatchLoc site = Site(205, 5, 0, 4);
  ASSERT_EQ(site.type, kPatchPrev1);
  ApplyPatch(image_, false, site);
  EXPECT_EQ(Call(200), getppid());
}

// The program's vector registers are the same after a call its slot
// answered, however the launcher's code used them.
TEST_F(SyscallPatch, AStubCallKeepsTheVectorRegisters) {
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "no AVX";
  EnterStubRoad();
  // vmovdqu ymm0, [rdi]; mov eax, 39; syscall; vmovdqu [rsi], ymm0; ret
  Put(250, {0xC5, 0xFE, 0x6F, 0x07, 0xB8, 0x27, 0, 0, 0, 0x0F, 0x05, 0xC5, 0xFE, 0x7F, 0x06, 0xC3});
  PatchLoc site = Site(259, 5, 4, 4);
  ASSERT_EQ(site.type, kPatchPrev1);
  ApplyPatch(image_, false, site);
  alignas(32) uint8_t in[32], out[32] = {};
  for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  auto function = reinterpret_cast<long (*)(const void*, void*)>(code_ + 250);
  EXPECT_EQ(function(in, out), 4242);
  EXPECT_EQ(memcmp(in, out, sizeof in), 0);
}

// Type 4 and 5 write exactly the bytes of the rewrite table.
TEST_F(SyscallPatch, PostSitesGetTheirExactBytes) {
  EnterStubRoad();
  // mov rax, [rip - 7] (not movable), syscall, add rax, 1, ret.
  Put(300, {0x48, 0x8B, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x0F, 0x05, 0x48, 0x83, 0xC0, 0x01, 0xC3});
  PatchLoc four = Site(307, 7, 0, 4);
  ASSERT_EQ(four.type, kPatchPost);
  ApplyPatch(image_, false, four);
  EXPECT_EQ(code_[307], 0xE9);
  EXPECT_TRUE(std::find(std::begin(kTrapBytes), std::end(kTrapBytes), code_[309]) !=
              std::end(kTrapBytes))
      << "post's first byte is a trap byte";
  EXPECT_NE(ResolveIllegalSite(image_.bias + 309), 0u);

  // syscall; add rax, 0x100 (6 bytes); ret.
  Put(400, {0x0F, 0x05, 0x48, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3});
  PatchLoc five = Site(400, 0, 0, 6);
  ASSERT_EQ(five.type, kPatchShortPost);
  ApplyPatch(image_, false, five);
  EXPECT_EQ(Bytes(400, 4), (std::vector<uint8_t>{0xEB, 0x01, 0x06, 0xE9}));
  EXPECT_EQ(ResolveIllegalSite(image_.bias + 402), JumpTarget(403) + 22);
}

// Type 2 with a one-byte prev1: the displacement's first byte falls on the
// syscall (a trap byte), its last two on post's bytes (kept).
TEST_F(SyscallPatch, AShortPrev1ConstrainsTheDisplacement) {
  EnterStubRoad();
  Put(500, {0x90, 0x0F, 0x05, 0xB0, 0x01, 0xC3});  // nop; syscall; mov al, 1; ret
  std::vector<uint8_t> post = Bytes(503, 2);
  PatchLoc site = Site(501, 1, 0, 2);
  ASSERT_EQ(site.type, kPatchPrev1);
  ApplyPatch(image_, false, site);
  EXPECT_EQ(code_[500], 0xE9);
  EXPECT_TRUE(std::find(std::begin(kTrapBytes), std::end(kTrapBytes), code_[501]) !=
              std::end(kTrapBytes));
  EXPECT_EQ(Bytes(503, 2), post);
  // Byte 0 a trap byte, bytes 2 and 3 kept: the stub is one the search
  // mapped.
  const uintptr_t stub = JumpTarget(500);
  EXPECT_TRUE(OverlapsReservedRange(stub, stub + 1));
}

TEST_F(SyscallPatch, TrapSitesAndUnplaceableGoSites) {
  Put(600, kSyscall);
  PatchLoc site = Site(600, 0, 0, 0);
  ASSERT_EQ(site.type, kPatchTrap);
  ApplyPatch(image_, false, site);
  EXPECT_EQ(code_[600], 0x06);
  EXPECT_EQ(code_[601], 0x05);

  image_.isGo = true;
  Put(700, kSyscall);
  EXPECT_EXIT(ApplyPatch(image_, false, Site(700, 0, 0, 0)), ::testing::ExitedWithCode(1),
              "TAVO: Couldn't patch Go binary safely: type Sigill [0-9a-f]+: 0 0 0");

  PatchLoc wrong = Site(700, 0, 0, 0);
  wrong.version = 2;
  EXPECT_EXIT(ApplyPatch(image_, false, wrong), ::testing::ExitedWithCode(1),
              "TAVO: Unsupported PatchLoc in cache: if you have downgraded TAVO, please delete "
              "your cache");
  Put(800, {0x90, 0x90});
  EXPECT_EXIT(ApplyPatch(image_, false, Site(800, 0, 0, 0)), ::testing::ExitedWithCode(1),
              "TAVO: Tried to patch syscall, but found unexpected bytes!");
}

// A stub with no room anywhere: every candidate page reserved. A non-Go
// site stays a working trap; a Go site ends the process.
TEST_F(SyscallPatch, NoStubLocationLeavesATrapOrEndsAGoProgram) {
  Put(900, {0x90, 0x0F, 0x05, 0xB0, 0x02, 0xC3});  // nop; syscall; mov al, 2; ret
  image_.stubNext = ~uintptr_t{0};  // the stub area is exhausted
  // Every candidate: a trap byte and any byte below the two kept bytes of
  // post (0xB0 0x02), a 64 KiB window 43 MiB above the site.
  const uintptr_t jumpEnd = image_.bias + 905;
  const uintptr_t low = jumpEnd + 0x02B00000;
  ASSERT_TRUE(ReserveRange(low & ~uintptr_t{4095}, low + 0x10000 + 2 * 4096));
  PatchLoc site = Site(901, 1, 0, 2);
  image_.isGo = true;
  EXPECT_EXIT(ApplyPatch(image_, false, site), ::testing::ExitedWithCode(1),
              "TAVO: Couldn't patch Go binary safely: offset failure");
  image_.isGo = false;
  ApplyPatch(image_, false, site);
  EXPECT_EQ(code_[901], 0x06);
  EXPECT_EQ(code_[900], 0x90) << "no jump was written";
}

// A stored set steers code rewriting: one whose site no longer holds a
// syscall in a code section is dropped and the image swept again, rather
// than ending the process (or rewriting what lies there).
TEST_F(SyscallPatch, StoredSitesThatDoNotMatchTheImageAreSweptAgain) {
  Put(1000, {0x90, 0x0F, 0x05, 0xC3});
  Elf64_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_vaddr = 0;
  segment.p_memsz = kCodeSize;
  image_.programHeaders.push_back(segment);
  Elf64_Shdr text{};
  text.sh_type = SHT_PROGBITS;
  text.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  text.sh_addr = 1000;
  text.sh_size = 4;
  image_.sectionHeaders.push_back(text);
  for (uint64_t storedOffset : {uint64_t{1000}, uint64_t{0x100000}}) {
    SCOPED_TRACE(storedOffset);
    memcpy(code_ + 1000, "\x90\x0F\x05\xC3", 4);
    auto* stored = new CodePatchRecordSet;
    PatchLoc site;
    site.offset = storedOffset;  // a nop, or outside every section
    stored->sites.push_back(site);
    image_.recordSet = stored;
    image_.recordsDirty = false;
    ScanAndPatchRange(image_, image_.bias, image_.bias + kCodeSize);
    EXPECT_TRUE(image_.recordsDirty) << "swept, and to be stored again";
    ASSERT_EQ(stored->sites.size(), 1u);
    EXPECT_EQ(stored->sites[0].offset, 1001u);
    EXPECT_NE(code_[1001], 0x0F) << "the real site is patched";
  }
}

TEST_F(SyscallPatch, StubsAreNamedForDebuggers) {
  RegisterStubWithDebugger(0x401000, 39, 0x500000, 64, 0x401007);
  ASSERT_NE(__jit_debug_descriptor.first, nullptr);
  auto* record = static_cast<const StubDebugRecord*>(__jit_debug_descriptor.first->record);
  EXPECT_STREQ(record->name, "stub_for_0x401000_predicted_39");
  EXPECT_EQ(__jit_debug_descriptor.first->size, 80u);
  EXPECT_EQ(record->end, 0x500040u);
  EXPECT_EQ(__jit_debug_descriptor.action, 1u);
}

}  // namespace
