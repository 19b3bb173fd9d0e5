// The private allocator: failures are reported and thrown, never returned
// as null; the small contracts of its helpers.
#include "libc/PrivateAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

TEST(PrivateAlloc, FailedAllocationIsReportedAndThrown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
  const size_t huge = SIZE_MAX / 2;
  struct Case {
    const char* name;
    void* (*call)(size_t);
  } cases[] = {
      {"malloc", [](size_t n) { return PrivateMalloc(n); }},
      {"realloc", [](size_t n) { return PrivateRealloc(nullptr, n); }},
      {"calloc", [](size_t n) { return PrivateCalloc(4, n); }},  // names the element size
      {"aligned_alloc", [](size_t n) { return PrivateAlignedAlloc(64, n); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(c.call(huge), std::bad_alloc) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[tavo] ") + c.name + ": Failed to allocate " + std::to_string(huge) +
                  " bytes\n");
  }
}

TEST(PrivateAlloc, HelperContracts) {
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(PrivatePosixMemalign(nullptr, 64, 16), 14);
  ASSERT_EQ(PrivatePosixMemalign(&block, 64, 16), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  EXPECT_GE(PrivateMallocUsableSize(block), 16u);
  PrivateFree(block);
  PrivateFree(nullptr);

  EXPECT_EQ(PrivateStrdup(nullptr), nullptr);
  char* copy = PrivateStrdup("tavo");
  EXPECT_STREQ(copy, "tavo");
  PrivateFree(copy);
}

}  // namespace
