// The stat family. The C library answers local paths and descriptors that
// are not ours; cloud and rewritten paths, the virtual root and our own
// descriptors go to the context's stat back ends, and so does a local path
// the C library cannot stat (it may be a cloud path that only the router
// knows). The plain names are the versioned entries with version 1, so one
// body serves both spellings. On x86-64 struct stat and struct stat64 have
// the same layout; the context fills either. Each plain name calls its
// body itself: a call of the versioned export would go through the
// procedure linkage table and stay live across the C library's call.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int __xstat(int ver, const char* path, struct stat* buf) {
  return XstatBody(ServingContext(), ver, path, buf);
}
TAVO_EXPORT int __lxstat(int ver, const char* path, struct stat* buf) {
  return LxstatBody(ServingContext(), ver, path, buf);
}
TAVO_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  return Xstat64Body(ServingContext(), ver, path, buf);
}
TAVO_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  return Lxstat64Body(ServingContext(), ver, path, buf);
}
TAVO_EXPORT int __fxstat(int ver, int fd, struct stat* buf) {
  return FxstatBody(ServingContext(), ver, fd, buf);
}
TAVO_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  return Fxstat64Body(ServingContext(), ver, fd, buf);
}
TAVO_EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
  return FxstatatBody(ServingContext(), ver, dirfd, path, buf, flags);
}
TAVO_EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
  return Fxstatat64Body(ServingContext(), ver, dirfd, path, buf, flags);
}
TAVO_EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask,
                      struct statx* buf) {
  return StatxRouteBody(GetAlternateFS(), dirfd, path, flags, mask, buf);
}
TAVO_EXPORT int stat(const char* path, struct stat* buf) {
  return XstatBody(ServingContext(), 1, path, buf);
}
TAVO_EXPORT int stat64(const char* path, struct stat64* buf) {
  return Xstat64Body(ServingContext(), 1, path, buf);
}
TAVO_EXPORT int lstat(const char* path, struct stat* buf) {
  return LxstatBody(ServingContext(), 1, path, buf);
}
TAVO_EXPORT int lstat64(const char* path, struct stat64* buf) {
  return Lxstat64Body(ServingContext(), 1, path, buf);
}
TAVO_EXPORT int fstat(int fd, struct stat* buf) { return FxstatBody(ServingContext(), 1, fd, buf); }
TAVO_EXPORT int fstat64(int fd, struct stat64* buf) {
  return Fxstat64Body(ServingContext(), 1, fd, buf);
}
TAVO_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return FxstatatBody(ServingContext(), 1, dirfd, path, buf, flags);
}
TAVO_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  return Fxstatat64Body(ServingContext(), 1, dirfd, path, buf, flags);
}
