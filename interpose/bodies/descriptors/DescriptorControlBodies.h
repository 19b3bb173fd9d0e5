// The descriptor-control bodies: fcntl, the library's own fcntl, ioctl's
// FIEMAP and posix_fadvise. fcntl sends the commands that a descriptor of
// ours cannot leave to its "/dev/null" placeholder to the context's fcntl
// back end, before the real call or after its success, as the command
// table says; every other command is the real call alone. The caller has
// read the optional argument in the shape the command gives it.
// Any thread; each body sets errno as the C library does.
#pragma once

#include <sys/types.h>

#include <cstddef>

class AlternateFS;

namespace tavo {

// The real fcntl or fcntl64, with the argument as one word.
using RealFcntlFn = int (*)(int fd, int cmd, long arg);
using RealIoctlFn = int (*)(int fd, unsigned long request, void* arg);
using RealFadviseFn = int (*)(int fd, off64_t offset, off64_t length, int advice);

inline constexpr unsigned long kFsIocFiemap = 0xc020660b;

// context: the process's context; the body asks whether it serves.
int FcntlBody(AlternateFS* context, RealFcntlFn real, int fd, int cmd, long arg);

// fcntl for the library's own callers (the memory-map engine's path
// query): the same routing with the kernel's fcntl; the answer is left in
// the argument's buffer, of which at most bufferSize bytes are written.
void InternalFcntl(AlternateFS* context, int fd, int cmd, long arg, size_t bufferSize);

// FS_IOC_FIEMAP on a descriptor of ours: one extent over the asked range,
// then EOPNOTSUPP (an object has no block map to tell); every other
// request, and every other descriptor, is the real ioctl.
int IoctlBody(AlternateFS* context, RealIoctlFn real, int fd, unsigned long request, void* arg);

// Advice on a descriptor of ours is accepted and changes nothing.
int FadviseBody(AlternateFS* context, RealFadviseFn real, int fd, off64_t offset, off64_t length,
                int advice);

}  // namespace tavo
