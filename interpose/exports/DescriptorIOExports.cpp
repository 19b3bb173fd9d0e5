// Descriptor I/O exports: reads, writes, positioning, size changes,
// flushes and flock, over the bodies of DescriptorIOBodies.h. off_t and
// off64_t are one type on x86-64, so each 64-bit form shares its body.
#include "interpose/bodies/descriptors/DescriptorIOBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  return ReadBody(GetAlternateFS(), fd, buf, count);
}
TAVO_EXPORT ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen) {
  return ReadChkBody(GetAlternateFS(), fd, buf, nbytes, buflen);
}
TAVO_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  return WriteBody(GetAlternateFS(), fd, buf, count);
}
TAVO_EXPORT ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return PreadBody(GetAlternateFS(), fd, buf, count, offset);
}
TAVO_EXPORT ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  return PreadBody(GetAlternateFS(), fd, buf, count, offset);
}
TAVO_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t nbytes, off_t offset,
                                size_t buflen) {
  return PreadChkBody(GetAlternateFS(), fd, buf, nbytes, offset, buflen);
}
TAVO_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t nbytes, off64_t offset,
                                  size_t buflen) {
  return PreadChkBody(GetAlternateFS(), fd, buf, nbytes, offset, buflen);
}
TAVO_EXPORT ssize_t readv(int fd, const struct iovec* iov, int iovcnt) {
  return ReadvBody(GetAlternateFS(), fd, iov, iovcnt);
}
TAVO_EXPORT ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return PreadvBody(GetAlternateFS(), fd, iov, iovcnt, offset);
}
TAVO_EXPORT ssize_t preadv64(int fd, const struct iovec* iov, int iovcnt,
                             off64_t offset) {
  return PreadvBody(GetAlternateFS(), fd, iov, iovcnt, offset);
}
TAVO_EXPORT ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  return WritevBody(GetAlternateFS(), fd, iov, iovcnt);
}
TAVO_EXPORT ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return PwriteBody(GetAlternateFS(), fd, buf, count, offset);
}
TAVO_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return PwriteBody(GetAlternateFS(), fd, buf, count, offset);
}
TAVO_EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return PwritevBody(GetAlternateFS(), fd, iov, iovcnt, offset);
}
TAVO_EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt,
                              off64_t offset) {
  return PwritevBody(GetAlternateFS(), fd, iov, iovcnt, offset);
}
TAVO_EXPORT off_t lseek(int fd, off_t offset, int whence) {
  return LseekBody(GetAlternateFS(), fd, offset, whence);
}
TAVO_EXPORT off64_t lseek64(int fd, off64_t offset, int whence) {
  return LseekBody(GetAlternateFS(), fd, offset, whence);
}
TAVO_EXPORT int fsync(int fd) { return FsyncBody(GetAlternateFS(), fd, false); }
TAVO_EXPORT int fdatasync(int fd) { return FsyncBody(GetAlternateFS(), fd, true); }
TAVO_EXPORT int ftruncate(int fd, off_t length) {
  return FtruncateBody(GetAlternateFS(), fd, length);
}
TAVO_EXPORT int ftruncate64(int fd, off64_t length) {
  return FtruncateBody(GetAlternateFS(), fd, length);
}
TAVO_EXPORT int truncate(const char* path, off_t length) {
  return TruncateBody(GetAlternateFS(), path, length);
}
TAVO_EXPORT int truncate64(const char* path, off64_t length) {
  return TruncateBody(GetAlternateFS(), path, length);
}
TAVO_EXPORT int fallocate(int fd, int mode, off_t offset, off_t length) {
  return FallocateBody(GetAlternateFS(), fd, mode, offset, length);
}
TAVO_EXPORT int posix_fallocate(int fd, off_t offset, off_t length) {
  return PosixFallocateBody(GetAlternateFS(), fd, offset, length);
}
TAVO_EXPORT int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  return PosixFallocateBody(GetAlternateFS(), fd, offset, length);
}
TAVO_EXPORT int flock(int fd, int operation) {
  return FlockBody(GetAlternateFS(), fd, operation);
}
TAVO_EXPORT int lockf(int fd, int command, off_t len) {
  return LockfBody(GetAlternateFS(), fd, command, len);
}
TAVO_EXPORT int lockf64(int fd, int command, off64_t len) {
  return LockfBody(GetAlternateFS(), fd, command, len);
}
