// Bodies of the descriptor I/O interposers. A descriptor of ours (one the
// context's table knows) is served by its handle; every other descriptor,
// and every call while interception is off, reaches the real function with
// the caller's arguments. Answers are the C library's: a count or -1 with
// errno (posix_fallocate: an error number). Bad buffers of our descriptors
// give EFAULT before anything is read or written. Any thread; nothing
// throws.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

class AlternateFS;

namespace tavo {

ssize_t ReadBody(AlternateFS* c, int fd, void* buf, size_t count);
// The fortified read: never writes beyond buflen bytes; ends the process
// through __chk_fail when the descriptor had more than buflen to give.
ssize_t ReadChkBody(AlternateFS* c, int fd, void* buf, size_t nbytes, size_t buflen);
ssize_t WriteBody(AlternateFS* c, int fd, const void* buf, size_t count);
ssize_t PreadBody(AlternateFS* c, int fd, void* buf, size_t count, int64_t offset);
ssize_t PreadChkBody(AlternateFS* c, int fd, void* buf, size_t nbytes, int64_t offset,
                     size_t buflen);
ssize_t PwriteBody(AlternateFS* c, int fd, const void* buf, size_t count, int64_t offset);
ssize_t ReadvBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt);
ssize_t PreadvBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt, int64_t offset);
ssize_t WritevBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt);
ssize_t PwritevBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt, int64_t offset);
int64_t LseekBody(AlternateFS* c, int fd, int64_t offset, int whence);
// fsync and fdatasync: the whole upload either way.
int FsyncBody(AlternateFS* c, int fd, bool dataOnly);
int FtruncateBody(AlternateFS* c, int fd, int64_t length);
int TruncateBody(AlternateFS* c, const char* path, int64_t length);
int FallocateBody(AlternateFS* c, int fd, int mode, int64_t offset, int64_t length);
int PosixFallocateBody(AlternateFS* c, int fd, int64_t offset, int64_t length);
int FlockBody(AlternateFS* c, int fd, int operation);
// lockf: F_LOCK, F_TLOCK, F_ULOCK and F_TEST over [position, position +
// len) as record locks; the C library's own lockf calls fcntl past us.
int LockfBody(AlternateFS* c, int fd, int command, int64_t len);

}  // namespace tavo
