// The plain stat names: each is the versioned entry of this library with
// version 1, so that one body serves both spellings.
#include "interpose/exports/Export.h"
#include "interpose/runtime/RealFunctions.h"

extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
}

TAVO_EXPORT int stat(const char* path, struct stat* buf) { return __xstat(1, path, buf); }
TAVO_EXPORT int stat64(const char* path, struct stat64* buf) { return __xstat64(1, path, buf); }
TAVO_EXPORT int lstat(const char* path, struct stat* buf) { return __lxstat(1, path, buf); }
TAVO_EXPORT int lstat64(const char* path, struct stat64* buf) { return __lxstat64(1, path, buf); }
TAVO_EXPORT int fstat(int fd, struct stat* buf) { return __fxstat(1, fd, buf); }
TAVO_EXPORT int fstat64(int fd, struct stat64* buf) { return __fxstat64(1, fd, buf); }
TAVO_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return __fxstatat(1, dirfd, path, buf, flags);
}
TAVO_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  return __fxstatat64(1, dirfd, path, buf, flags);
}
