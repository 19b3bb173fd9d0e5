// The remaining single-case interposers: isfdtype, setpgid, the error functions while standard error
// is a cloud file, and the system calls that programs make by number for
// statx and renameat2. Everything else passes to the C library. Any
// thread; each body sets errno as the C library does.
#pragma once

#include <stdarg.h>
#include <sys/types.h>

class AlternateFS;

namespace tavo {

int IsfdtypeBody(AlternateFS* context, int fd, int type);
int SetpgidBody(AlternateFS* context, pid_t pid, pid_t pgid);

// error(3) and error_at_line(3): the C library's own unless standard error
// is a descriptor of ours, whose stream the C library cannot write; then
// the same line goes through the stream interposers. A status other than
// 0 ends the process.
void ErrorBody(AlternateFS* context, int status, int errnum, const char* format, va_list ap);
void ErrorAtLineBody(AlternateFS* context, int status, int errnum, const char* file,
                     unsigned line, const char* format, va_list ap);

// syscall(2): statx (332) and renameat2 (316) take the statx and
// renameat2 bodies; every other number, and everything while interception
// is off, is the real call with the six argument words.
long SyscallBody(AlternateFS* context, long number, const long (&args)[6]);

// The name of a ptrace request for diagnostics; an unknown request as
// "=0x%08x<unknown>" in a buffer of the calling thread, valid until its
// next call.
const char* PtraceRequestName(long request);

}  // namespace tavo
