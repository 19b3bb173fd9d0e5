// The call-through stubs with steps of their own: the variadic ones collect
// their optional arguments exactly as the C library does and pass them on
// as fixed arguments; the stat family goes through the versioned entries.
#include "libc/RealFunctions.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>

#include "libc/VariadicArgs.h"
#include "libc/ProcessId.h"
#include "libc/RawSyscall.h"
#include "libc/Resolver.h"

using namespace tavo::real;

namespace {

template <typename Fn>
Fn Typed(int slot) {
  return reinterpret_cast<Fn>(Resolve(slot));
}


using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

// The open calls before their slot is resolved: the lookup, then the real
// function or the built-in routine.
[[gnu::cold, gnu::noinline]] int CallOpenUnresolved(int slot, const char* path, int flags,
                                                    mode_t mode, bool withMode, OpenFn builtin) {
  OpenFn fn = Typed<OpenFn>(slot);
  if (!fn) fn = builtin;
  return withMode ? fn(path, flags, mode) : fn(path, flags);
}

[[gnu::cold, gnu::noinline]] int CallOpenatUnresolved(int slot, int dirfd, const char* path,
                                                      int flags, mode_t mode, OpenatFn builtin) {
  OpenatFn fn = Typed<OpenatFn>(slot);
  if (!fn) fn = builtin;
  return OpenTakesMode(flags) ? fn(dirfd, path, flags, mode) : fn(dirfd, path, flags);
}

// Once the slot is resolved, the open stubs load it and jump to the real
// function, keeping no frame.
int CallOpen(int slot, const char* path, int flags, mode_t mode, bool withMode,
             OpenFn builtin) {
  auto fn = reinterpret_cast<OpenFn>(LoadSlot(slot));
  if (!fn) [[unlikely]]
    return CallOpenUnresolved(slot, path, flags, mode, withMode, builtin);
  return withMode ? fn(path, flags, mode) : fn(path, flags);
}

int CallOpenat(int slot, int dirfd, const char* path, int flags, mode_t mode,
               OpenatFn builtin) {
  auto fn = reinterpret_cast<OpenatFn>(LoadSlot(slot));
  if (!fn) [[unlikely]]
    return CallOpenatUnresolved(slot, dirfd, path, flags, mode, builtin);
  return OpenTakesMode(flags) ? fn(dirfd, path, flags, mode) : fn(dirfd, path, flags);
}

int CallFcntl(int slot, int fd, int cmd, long arg) {
  using Fn = int (*)(int, int, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(slot));
  if (!fn) {
    errno = ENOSYS;
    return -1;
  }
  switch (tavo::FcntlArgKind(tavo::FcntlCommandArgShape(cmd))) {
    case 0:
      return fn(fd, cmd);
    case 1:
      return fn(fd, cmd, static_cast<int>(arg));
    default:
      return fn(fd, cmd, arg);
  }
}

int CallIoctl(int slot, int fd, unsigned long request, void* arg) {
  using Fn = int (*)(int, unsigned long, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(slot));
  if (!fn) {
    errno = ENOSYS;
    return -1;
  }
  return fn(fd, request, arg);
}

}  // namespace

int real_open(const char* path, int flags, mode_t mode) {
  return CallOpen(kSlot_open, path, flags, mode, OpenTakesMode(flags), tavo::builtin::open);
}
int real_open64(const char* path, int flags, mode_t mode) {
  return CallOpen(kSlot_open64, path, flags, mode, OpenTakesMode(flags), tavo::builtin::open64);
}
int real_open_nomode(const char* path, int flags) {
  return CallOpen(kSlot_open, path, flags, 0, false, tavo::builtin::open);
}
int real_open64_nomode(const char* path, int flags) {
  return CallOpen(kSlot_open64, path, flags, 0, false, tavo::builtin::open64);
}
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return CallOpenat(kSlot_openat, dirfd, path, flags, mode, tavo::builtin::openat);
}
int real_openat64(int dirfd, const char* path, int flags, mode_t mode) {
  return CallOpenat(kSlot_openat64, dirfd, path, flags, mode, tavo::builtin::openat64);
}

int real_stat(const char* path, struct stat* st) { return real___xstat(path, st); }
int real_stat64(const char* path, struct stat64* st) { return real___xstat64(path, st); }
int real_lstat(const char* path, struct stat* st) { return real___lxstat(path, st); }
int real_lstat64(const char* path, struct stat64* st) { return real___lxstat64(path, st); }
int real_fstat(int fd, struct stat* st) { return real___fxstat(fd, st); }
int real_fstat64(int fd, struct stat64* st) { return real___fxstat64(fd, st); }
int real_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return real___fxstatat(dirfd, path, st, flags);
}
int real_fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return real___fxstatat64(dirfd, path, st, flags);
}

int real_fcntl(int fd, int cmd, long arg) { return CallFcntl(kSlot_fcntl, fd, cmd, arg); }
int real_fcntl64(int fd, int cmd, long arg) { return CallFcntl(kSlot_fcntl64, fd, cmd, arg); }

int real_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return CallIoctl(kSlot_ioctl, fd, request, arg);
}
int real_ioctl64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return CallIoctl(kSlot_ioctl64, fd, request, arg);
}

void* real_mremap(void* old_addr, size_t old_size, size_t new_size, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  void* new_addr = tavo::ReadMremapAddress(flags, ap);
  va_end(ap);
  using Fn = void* (*)(void*, size_t, size_t, int, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(kSlot_mremap));
  if (!fn) {
    errno = ENOSYS;
    return MAP_FAILED;
  }
  return fn(old_addr, old_size, new_size, flags, new_addr);
}

void* real_mmap2(void* addr, size_t length, int prot, int flags, int fd, off_t pgoffset) {
  using Fn = void* (*)(void*, size_t, int, int, int, off_t);
  Fn fn = Typed<Fn>(kSlot_mmap2);
  if (!fn) {
    EnsureRealFunction(kSlot_mmap2);
    errno = EOPNOTSUPP;
    return MAP_FAILED;
  }
  return fn(addr, length, prot, flags, fd, pgoffset);
}

int real_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  using Fn = int (*)(int (*)(void*), void*, int, void*, ...);
  Fn real = Typed<Fn>(kSlot_clone);
  if (!real) {
    errno = ENOSYS;  // no built-in clone: a thread cannot be started without it
    return -1;
  }
  // The child may share this memory and run before the parent returns: it
  // must find every slot filled rather than look names up.
  ResolveAllRealFunctions();
  va_list ap;
  va_start(ap, arg);
  tavo::CloneExtraArgs extra = tavo::ReadCloneArgs(flags, ap);
  va_end(ap);
  tavo::real::PrepareProcessIdForClone(flags);
  int rc;
  switch (extra.count) {
    case 0:
      rc = real(fn, stack, flags, arg);
      break;
    case 1:
      rc = real(fn, stack, flags, arg, extra.parentTid);
      break;
    case 2:
      rc = real(fn, stack, flags, arg, extra.parentTid, extra.tls);
      break;
    default:
      rc = real(fn, stack, flags, arg, extra.parentTid, extra.tls, extra.childTid);
      break;
  }
  if (flags & CLONE_VFORK) tavo::real::ForgetProcessId();  // the child's id may be in it
  return rc;
}

long real_ptrace(enum __ptrace_request request, ...) {
  va_list ap;
  va_start(ap, request);
  tavo::PtraceArgs a = tavo::ReadPtraceArgs(request, ap);
  va_end(ap);
  using Fn = long (*)(enum __ptrace_request, ...);
  auto fn = reinterpret_cast<Fn>(ResolveRequired(kSlot_ptrace));
  if (!fn) {
    errno = ENOSYS;
    return -1;
  }
  return fn(request, a.pid, a.addr, a.data);
}

long real_syscall_args(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  using Fn = long (*)(long, ...);
  if (Fn fn = Typed<Fn>(kSlot_syscall)) return fn(number, a1, a2, a3, a4, a5, a6);
  long r = tavo::raw::Syscall(number, a1, a2, a3, a4, a5, a6);
  if (tavo::raw::IsError(r)) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

long real_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  return real_syscall_args(number, a1, a2, a3, a4, a5, a6);
}

int real_execl(const char* path, const char* arg, ...) {
  size_t count = 0;  // arguments before the terminating null
  va_list ap;
  if (arg) {
    count = 1;
    va_start(ap, arg);
    while (va_arg(ap, const char*)) ++count;
    va_end(ap);
  }
  // The vector lives on the stack: exec may run in a vfork child.
  const char* argv[count + 1];
  argv[0] = arg;
  va_start(ap, arg);
  for (size_t i = 1; i < count; ++i) argv[i] = va_arg(ap, const char*);
  va_end(ap);
  argv[count] = nullptr;
  return real_execv(path, const_cast<char* const*>(argv));
}
