// Memory maps and the SIGSEGV action, in the small form they take until
// cloud files can be mapped: a mapping of a descriptor of ours fails with
// ENODEV (the kernel's answer for a file it cannot map) instead of mapping
// the "/dev/null" placeholder; every other mapping is the real call. The
// program's SIGSEGV action is recorded for the library's one SIGSEGV
// handler, which calls it (libc/PointerProbe.h), so the probes (EFAULT)
// keep working and the program still gets its faults; sigaction and signal
// for other signals are the real call. They start no thread.
// Any thread; each body sets errno as the C library does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "interpose/context/mmap/CloudMmap.h"

class AlternateFS;

namespace tavo {

void* CloudMmap(AlternateFS* context, RealMmapFn real, void* addr, size_t length, int prot,
               int flags, int fd, off_t offset);
int MunmapBody(AlternateFS* context, void* addr, size_t length);
int raw_msync(AlternateFS* context, void* addr, size_t length, int flags);
int raw_madvise(AlternateFS* context, void* addr, size_t length, int advice);
int MprotectBody(AlternateFS* context, void* addr, size_t length, int prot);
// newAddress is the caller's fifth argument, read only with MREMAP_FIXED.
void* MremapBody(AlternateFS* context, void* oldAddress, size_t oldSize, size_t newSize,
                 int flags, void* newAddress);

// mmap2 is the real call in every case; a descriptor of ours gets a warning
// on standard error first.
void* Mmap2Body(AlternateFS* context, void* addr, size_t length, int prot, int flags, int fd,
                off_t pageOffset);

int InterposedSigaction(AlternateFS* context, int sig, const struct sigaction* action,
                  struct sigaction* old);
sighandler_t SignalBody(AlternateFS* context, int sig, sighandler_t handler);

}  // namespace tavo
