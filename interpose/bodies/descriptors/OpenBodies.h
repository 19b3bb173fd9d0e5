// Bodies of the open family and of close. Each takes the context that
// serves routed paths (null: pass straight through), the real function
// where the family has several, and the caller's arguments; it answers as
// the C library does (a descriptor, or -1 with errno) and throws nothing.
// Any thread.
#pragma once

#include <sys/types.h>

class AlternateFS;

namespace tavo {

// The real open call of one export, with its arguments as it takes them.
using RealOpenFn = int (*)(const char* path, int flags, mode_t mode);

int OpenBody(AlternateFS* context, RealOpenFn real, const char* path, int flags, mode_t mode);
// creat64: OpenBody with O_WRONLY|O_CREAT|O_TRUNC, asking the local-writes
// question even for a routed path.
int Creat64Body(AlternateFS* context, const char* path, mode_t mode);
int OpenatBody(AlternateFS* context, int dirfd, const char* path, int flags, mode_t mode);
int Openat64Body(AlternateFS* context, int dirfd, const char* path, int flags, mode_t mode);
int CloseBody(AlternateFS* context, int fd);
// __tavo_ctl: 0x4000 path lock, 0x8000 process-id source; -1 otherwise.
int ControlBody(AlternateFS* context, int command, void* argument);

// The process-id source registered by __tavo_ctl 0x8000, called with 0;
// getpid() while none is registered.
pid_t ControlLockPid();

}  // namespace tavo
