// The built-in routines: what a call-through stub runs when it cannot reach
// the real function (inside dlsym, or before lazy lookups are enabled). Only
// the calls that matter that early are built, straight on system calls;
// each keeps the C library's semantics and reports errors through errno.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "libc/FormattedText.h"
#include "libc/PrivateAlloc.h"
#include "libc/RawSyscall.h"
#include "libc/RealFunctions.h"

namespace tavo::builtin {

using tavo::FormattedText;

namespace {

template <typename T = long>
T Result(long r) {
  if (raw::IsError(r)) {
    errno = static_cast<int>(-r);
    return static_cast<T>(-1);
  }
  return static_cast<T>(r);
}

template <typename... A>
long Sys(long number, A... args) {
  return raw::Syscall(number, (long)args...);
}


int OpenAt(int dirfd, const char* path, int flags, va_list ap) {
  mode_t mode = OpenTakesMode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  return Result<int>(Sys(SYS_openat, dirfd, path, flags, mode));
}

}  // namespace

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenAt(AT_FDCWD, path, flags, ap);
  va_end(ap);
  return fd;
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenAt(AT_FDCWD, path, flags | O_LARGEFILE, ap);
  va_end(ap);
  return fd;
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenAt(dirfd, path, flags, ap);
  va_end(ap);
  return fd;
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = OpenAt(dirfd, path, flags | O_LARGEFILE, ap);
  va_end(ap);
  return fd;
}
int __openat_2(int dirfd, const char* path, int flags) {
  return Result<int>(Sys(SYS_openat, dirfd, path, flags, 0));
}
int close(int fd) { return Result<int>(Sys(SYS_close, fd)); }

ssize_t read(int fd, void* buf, size_t count) {
  return Result<ssize_t>(Sys(SYS_read, fd, buf, count));
}
ssize_t write(int fd, const void* buf, size_t count) {
  return Result<ssize_t>(Sys(SYS_write, fd, buf, count));
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return Result<ssize_t>(Sys(SYS_pread64, fd, buf, count, offset));
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  return pread(fd, buf, count, offset);
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return Result<ssize_t>(Sys(SYS_pwrite64, fd, buf, count, offset));
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return pwrite(fd, buf, count, offset);
}
off_t lseek(int fd, off_t offset, int whence) {
  return Result<off_t>(Sys(SYS_lseek, fd, offset, whence));
}
off64_t lseek64(int fd, off64_t offset, int whence) { return lseek(fd, offset, whence); }

// On x86-64 the kernel's stat record is the C library's struct stat and
// struct stat64; the version argument has one meaning and is ignored.
int __fxstatat(int, int dirfd, const char* path, struct stat* buf, int flags) {
  return Result<int>(Sys(SYS_newfstatat, dirfd, path, buf, flags));
}
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
  return __fxstatat(ver, dirfd, path, reinterpret_cast<struct stat*>(buf), flags);
}
int __xstat(int ver, const char* path, struct stat* buf) {
  return __fxstatat(ver, AT_FDCWD, path, buf, 0);
}
int __xstat64(int ver, const char* path, struct stat64* buf) {
  return __fxstatat64(ver, AT_FDCWD, path, buf, 0);
}
int __lxstat(int ver, const char* path, struct stat* buf) {
  return __fxstatat(ver, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int __lxstat64(int ver, const char* path, struct stat64* buf) {
  return __fxstatat64(ver, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int __fxstat(int, int fd, struct stat* buf) { return Result<int>(Sys(SYS_fstat, fd, buf)); }
int __fxstat64(int ver, int fd, struct stat64* buf) {
  return __fxstat(ver, fd, reinterpret_cast<struct stat*>(buf));
}

ssize_t readlink(const char* path, char* buf, size_t size) {
  return Result<ssize_t>(Sys(SYS_readlink, path, buf, size));
}
int access(const char* path, int mode) { return Result<int>(Sys(SYS_access, path, mode)); }

char* getcwd(char* buf, size_t size) {
  char* out = buf;
  if (!out) {
    size = size ? size : 4096;
    out = static_cast<char*>(PrivateMalloc(size));
  }
  long r = Sys(SYS_getcwd, out, size);
  if (raw::IsError(r)) {
    if (!buf) PrivateFree(out);
    errno = static_cast<int>(-r);
    return nullptr;
  }
  return out;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  long r = Sys(SYS_mmap, addr, length, prot, flags, fd, offset);
  if (raw::IsError(r)) {
    errno = static_cast<int>(-r);
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(r);
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) { return Result<int>(Sys(SYS_munmap, addr, length)); }

void _exit(int status) { raw::ExitGroup(status); }
void _Exit(int status) { raw::ExitGroup(status); }

int vdprintf(int fd, const char* format, va_list ap) {
  FormattedText text(format, ap);
  if (text.size() < 0) return -1;
  long r = Sys(SYS_write, fd, text.data(), text.size());
  return raw::IsError(r) ? Result<int>(r) : text.size();
}

}  // namespace tavo::builtin
