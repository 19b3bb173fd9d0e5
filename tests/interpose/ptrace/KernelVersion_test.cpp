// The kernel version word decides whether an exit stop follows a seccomp
// stop directly (4.8 on) or after an entry stop.
#include "interpose/ptrace/KernelVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelVersion, ReleaseTexts) {
  const struct {
    const char* release;
    uint32_t code;
  } cases[] = {
      {"5.15.0-91-generic", 0x050f0000}, {"4.8", 0x040800ff},     {"4.4.0", 0x04040000},
      {"6.1.0-rc1+", 0x06010000},        {"4.7.10", 0x04070a00},  {"garbage", 0x000000ff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KernelVersionCodeOf(c.release), c.code) << c.release;
  }
  EXPECT_LE(KernelVersionCodeOf("4.7.10"), kLastKernelWithEntryAfterSeccomp);
  EXPECT_GT(KernelVersionCodeOf("4.8"), kLastKernelWithEntryAfterSeccomp);
  EXPECT_GT(KernelVersionCode(), kLastKernelWithEntryAfterSeccomp);  // this machine
}

}  // namespace
