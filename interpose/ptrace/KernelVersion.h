// The running kernel's version as one comparable word, for the tracer's
// choices that depend on it (before 4.8 a seccomp stop came before the
// syscall-entry stop instead of replacing it). Any thread may call it.
#pragma once

#include <stdint.h>

// major << 24 | minor << 16 | patch << 8 of a release text such as
// "5.15.0-91-generic", plus 0xff when fewer than three dot-separated numbers
// are found.
[[nodiscard]] uint32_t KernelVersionCodeOf(const char* release);
// The code of uname's release, computed once; 0xff when uname fails.
[[nodiscard]] uint32_t KernelVersionCode();

// Kernels before 4.8 stop at syscall entry after a seccomp stop.
inline constexpr uint32_t kLastKernelWithEntryAfterSeccomp = 0x407ffff;
