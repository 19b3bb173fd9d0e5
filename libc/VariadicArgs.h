// How the variadic C functions take their optional arguments, read the way
// the C library reads them; shared by the exports and the call-through
// stubs so that both collect exactly what the real function expects.
#pragma once

#include <sched.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/types.h>

#include "libc/FcntlShape.h"

namespace tavo {

// fcntl's third argument in the command's shape (0 when it takes none).
inline long ReadFcntlArg(int cmd, va_list ap) {
  switch (FcntlArgKind(FcntlCommandArgShape(cmd))) {
    case 0:
      return 0;
    case 1:
      return va_arg(ap, int);
    default:
      return va_arg(ap, long);
  }
}

// mremap's new address, present only with MREMAP_FIXED.
inline void* ReadMremapAddress(int flags, va_list ap) {
  return (flags & MREMAP_FIXED) ? va_arg(ap, void*) : nullptr;
}

// clone's optional parent-tid, TLS and child-tid arguments, each present
// only when a flag that uses it (or a later one) is set.
struct CloneExtraArgs {
  int count = 0;  // how many were passed
  pid_t* parentTid = nullptr;
  void* tls = nullptr;
  pid_t* childTid = nullptr;
};

inline CloneExtraArgs ReadCloneArgs(int flags, va_list ap) {
  CloneExtraArgs a;
  if (!(flags & (CLONE_PARENT_SETTID | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)))
    return a;
  a.parentTid = va_arg(ap, pid_t*);
  a.count = 1;
  if (!(flags & (CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID))) return a;
  a.tls = va_arg(ap, void*);
  a.count = 2;
  if (!(flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID))) return a;
  a.childTid = va_arg(ap, pid_t*);
  a.count = 3;
  return a;
}

// ptrace's pid, address and data, absent for PTRACE_TRACEME (request 0).
struct PtraceArgs {
  pid_t pid = 0;
  void* addr = nullptr;
  void* data = nullptr;
};

inline PtraceArgs ReadPtraceArgs(int request, va_list ap) {
  PtraceArgs a;
  if (request == 0) return a;
  a.pid = va_arg(ap, pid_t);
  a.addr = va_arg(ap, void*);
  a.data = va_arg(ap, void*);
  return a;
}

}  // namespace tavo
