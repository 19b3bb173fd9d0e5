// System calls made without the C library (x86-64 Linux): the guard's thread
// id, the failure report and the built-in routines must work while the C
// library's functions cannot be reached. All register and numbering detail of
// the platform lives here. Safe on any thread, in signal handlers and in
// vfork children; nothing allocates.
#pragma once

#include <sys/syscall.h>

namespace tavo::raw {

// The kernel's answer: a negative errno value on failure.
inline long Syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                    long a5 = 0, long a6 = 0) {
  long result;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

inline bool IsError(long result) { return result < 0 && result > -4096; }

inline int Gettid() { return static_cast<int>(Syscall(SYS_gettid)); }

// Gives the processor to another thread (sched_yield without the C library).
inline void Yield() { (void)Syscall(SYS_sched_yield); }

// Writes all of a buffer to a descriptor, retrying short writes.
inline void WriteAll(int fd, const void* data, unsigned long size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = Syscall(SYS_write, fd, reinterpret_cast<long>(p), static_cast<long>(size));
    if (n == -4 /* EINTR */) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<unsigned long>(n);
  }
}

[[noreturn]] inline void ExitGroup(int status) {
  for (;;) Syscall(SYS_exit_group, status);
}

}  // namespace tavo::raw
