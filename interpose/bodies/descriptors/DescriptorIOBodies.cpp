#include "interpose/bodies/descriptors/DescriptorIOBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/CallBoundary.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/descriptors/PositionalIoGate.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "libc/LibcInternals.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {
namespace {

// The handle of one of our descriptors, or null (pass through). A number
// the quick test knows to be foreign skips the table's call.
std::shared_ptr<HandleClientFile> Ours(AlternateFS* c, int fd) {
  return c ? c->LookupHandle(fd) : nullptr;
}

// Whether a call on fd passes straight to the C library with nothing
// after it: no serving context or a descriptor that is certainly not ours,
// and a buffer that can meet no cloud mapping. The test throws nothing
// and takes no lock, so that the body may end in a jump to the real
// function, with no frame of ours live across it.
bool PassesThrough(AlternateFS* c, int fd, const void* buf, size_t count) {
  return (!c || c->KnownForeign(fd)) && !MayMeetCloudMapping(buf, count);
}

// Ours, for calls that change data or size: ownership is refreshed first
// and the call goes on whatever it answers.
std::shared_ptr<HandleClientFile> OursForChange(AlternateFS* c, int fd) {
  auto h = Ours(c, fd);
  if (h) (void)c->RefreshHandleOwnership(h, false);
  return h;
}

// Entries served in order and summed; short transfers do not end the loop,
// a failing entry fails the whole call.
template <typename Entry>
ssize_t EachEntry(const struct iovec* iov, int iovcnt, bool skipEmpty, Entry entry) {
  if (iovcnt < 0) return FailWith(EINVAL);
  ssize_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    if (skipEmpty && iov[i].iov_len == 0) continue;
    ssize_t got = entry(iov[i], total);
    if (got < 0) return -1;
    total += got;
  }
  return total;
}

// A fortified read of nbytes > buflen: reads into a private buffer one byte
// larger than the caller's, so more data than fits is seen without writing
// past the caller's buffer.
template <typename Read>
ssize_t CheckedOversizeRead(void* buf, size_t buflen, Read read) {
  std::unique_ptr<char[]> spare(new char[buflen + 1]);
  ssize_t got = read(spare.get(), buflen + 1);
  if (got < 0) return -1;
  if (static_cast<size_t>(got) > buflen) __chk_fail();
  memcpy(buf, spare.get(), static_cast<size_t>(got));
  return got;
}

// An object has no holes: its data runs from 0 to its size and the one
// hole is the implicit one at the end, as Linux answers for a file without
// holes. An offset at or past the end, or a negative one, is ENXIO.
int64_t SeekDataOrHole(HandleClientFile& h, int64_t offset, int whence) {
  int64_t size = h.size();
  if (size < 0) return FailWith(EINVAL);
  if (offset < 0 || offset >= size) return FailWith(ENXIO);
  return h.lseek(whence == SEEK_DATA ? offset : size, SEEK_SET);
}

// A buffer inside a cloud mapping is loaded before the kernel or the
// library sees it: the kernel answers EFAULT, not a fault, on a page
// without access, and a fault inside the library's locks must not wait
// for a load that needs them.
bool LoadedForTransfer(const void* buf, size_t count, bool filled) {
  if (!MayMeetCloudMapping(buf, count)) return true;
  return filled ? ProbeWritableRange(const_cast<void*>(buf), count)
                : ProbeReadableRange(buf, count);
}

bool LoadedForTransfer(const struct iovec* iov, int iovcnt, bool filled) {
  if (!CloudMapsActive() || iovcnt <= 0 || iovcnt > IOV_MAX) return true;
  if (!ProbeReadableRange(iov, sizeof(struct iovec) * static_cast<size_t>(iovcnt))) return true;
  for (int i = 0; i < iovcnt; ++i) {
    if (!LoadedForTransfer(iov[i].iov_base, iov[i].iov_len, filled)) return false;
  }
  return true;
}

// The program's own write reaches the pages that shared mappings of the
// file hold already.
void ShowToMappings(HandleClientFile& h, const void* buf, ssize_t written, int64_t offset) {
  if (written <= 0 || !CloudMapsActive()) return;
  if (offset < 0) offset = h.lseek(0, SEEK_CUR) - written;
  NoteCloudFileWrite(h.name().c_str(), buf, static_cast<size_t>(written), offset);
}

// The steps of the bodies that test for a pass-through call first, for
// the context that serves the call (or none). Out of line, so that the
// test and the jump stay a short run with little to save.
[[gnu::noinline]] ssize_t ReadSteps(AlternateFS* c, int fd, void* buf, size_t count) try {
  auto h = Ours(c, fd);
  if (!h) {
    if (!LoadedForTransfer(buf, count, true)) return FailWith(EFAULT);
    return real_read(fd, buf, count);
  }
  if (!ProbeWritableRange(buf, count)) return FailWith(EFAULT);
  return h->read(buf, count);
} TAVO_CALL_BOUNDARY(-1)

[[gnu::noinline]] ssize_t WriteSteps(AlternateFS* c, int fd, const void* buf, size_t count) try {
  auto h = OursForChange(c, fd);
  if (!h) {
    if (!LoadedForTransfer(buf, count, false)) return FailWith(EFAULT);
    return real_write(fd, buf, count);
  }
  if (!ProbeReadableRange(buf, count)) return FailWith(EFAULT);
  ssize_t written = h->write(buf, count);
  ShowToMappings(*h, buf, written, -1);
  return written;
} TAVO_CALL_BOUNDARY(-1)

[[gnu::noinline]] ssize_t PreadSteps(AlternateFS* c, int fd, void* buf, size_t count,
                                     int64_t offset) try {
  auto h = Ours(c, fd);
  if (!h) {
    if (!LoadedForTransfer(buf, count, true)) return FailWith(EFAULT);
    return real_pread(fd, buf, count, offset);
  }
  if (!ProbeWritableRange(buf, count)) return FailWith(EFAULT);
  ssize_t got = h->pread(buf, count, offset);
  if (got >= 0) errno = 0;
  return got;
} TAVO_CALL_BOUNDARY(-1)

[[gnu::noinline]] ssize_t PwriteSteps(AlternateFS* c, int fd, const void* buf, size_t count,
                                      int64_t offset) try {
  auto h = Ours(c, fd);
  if (!h) {
    if (!LoadedForTransfer(buf, count, false)) return FailWith(EFAULT);
    return real_pwrite(fd, buf, count, offset);
  }
  if (!ProbeReadableRange(buf, count)) return FailWith(EFAULT);
  (void)c->RefreshHandleOwnership(h, false);
  PositionalIoScope gate(fd);
  ssize_t written = h->pwrite(buf, count, offset);
  ShowToMappings(*h, buf, written, offset);
  return written;
} TAVO_CALL_BOUNDARY(-1)

[[gnu::noinline]] int64_t LseekSteps(AlternateFS* c, int fd, int64_t offset, int whence) try {
  auto h = Ours(c, fd);
  if (!h) return real_lseek(fd, offset, whence);
  if (whence == SEEK_DATA || whence == SEEK_HOLE) return SeekDataOrHole(*h, offset, whence);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return FailWith(EINVAL);
  return h->lseek(offset, whence);
} TAVO_CALL_BOUNDARY(-1)

}  // namespace

ssize_t ReadBody(AlternateFS* c, int fd, void* buf, size_t count) {
  c = Serving(c);
  if (PassesThrough(c, fd, buf, count)) return real_read(fd, buf, count);
  return ReadSteps(c, fd, buf, count);
}

ssize_t ReadChkBody(AlternateFS* c, int fd, void* buf, size_t nbytes, size_t buflen) try {
  auto h = Ours(Serving(c), fd);
  if (!h || !buf) {
    if (!LoadedForTransfer(buf, std::min(nbytes, buflen), true)) return FailWith(EFAULT);
    return real___read_chk(fd, buf, nbytes, buflen);
  }
  if (nbytes <= buflen) return ReadBody(c, fd, buf, nbytes);
  if (!ProbeWritableRange(buf, buflen)) return FailWith(EFAULT);
  return CheckedOversizeRead(buf, buflen, [&](char* into, size_t n) { return h->read(into, n); });
} TAVO_CALL_BOUNDARY(-1)

ssize_t WriteBody(AlternateFS* c, int fd, const void* buf, size_t count) {
  c = Serving(c);
  if (PassesThrough(c, fd, buf, count)) return real_write(fd, buf, count);
  return WriteSteps(c, fd, buf, count);
}

ssize_t PreadBody(AlternateFS* c, int fd, void* buf, size_t count, int64_t offset) {
  c = Serving(c);
  if (PassesThrough(c, fd, buf, count)) return real_pread(fd, buf, count, offset);
  return PreadSteps(c, fd, buf, count, offset);
}

ssize_t PreadChkBody(AlternateFS* c, int fd, void* buf, size_t nbytes, int64_t offset,
                     size_t buflen) try {
  auto h = Ours(Serving(c), fd);
  if (!h) {
    if (!LoadedForTransfer(buf, std::min(nbytes, buflen), true)) return FailWith(EFAULT);
    return real___pread_chk(fd, buf, nbytes, offset, buflen);
  }
  if (nbytes <= buflen) return PreadBody(c, fd, buf, nbytes, offset);
  if (!ProbeWritableRange(buf, buflen)) return FailWith(EFAULT);
  return CheckedOversizeRead(buf, buflen,
                             [&](char* into, size_t n) { return h->pread(into, n, offset); });
} TAVO_CALL_BOUNDARY(-1)

ssize_t PwriteBody(AlternateFS* c, int fd, const void* buf, size_t count, int64_t offset) {
  c = Serving(c);
  if (PassesThrough(c, fd, buf, count)) return real_pwrite(fd, buf, count, offset);
  return PwriteSteps(c, fd, buf, count, offset);
}

ssize_t ReadvBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt) try {
  auto h = Ours(Serving(c), fd);
  if (!h) {
    if (!LoadedForTransfer(iov, iovcnt, true)) return FailWith(EFAULT);
    return real_readv(fd, iov, iovcnt);
  }
  if (!ProbeIovecArray(iov, iovcnt, true)) return FailWith(EFAULT);
  return EachEntry(iov, iovcnt, false,
                   [&](const iovec& e, ssize_t) { return h->read(e.iov_base, e.iov_len); });
} TAVO_CALL_BOUNDARY(-1)

ssize_t PreadvBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt,
                   int64_t offset) try {
  auto h = Ours(Serving(c), fd);
  if (!h) {
    if (!LoadedForTransfer(iov, iovcnt, true)) return FailWith(EFAULT);
    return real_preadv(fd, iov, iovcnt, offset);
  }
  if (!ProbeIovecArray(iov, iovcnt, true)) return FailWith(EFAULT);
  return EachEntry(iov, iovcnt, false, [&](const iovec& e, ssize_t done) {
    return h->pread(e.iov_base, e.iov_len, offset + done);
  });
} TAVO_CALL_BOUNDARY(-1)

ssize_t WritevBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt) try {
  // The array is checked for every descriptor, before anything else.
  if (iovcnt > 0 && !ProbeReadableRange(iov, sizeof(struct iovec) * static_cast<size_t>(iovcnt))) {
    return FailWith(EFAULT);
  }
  c = Serving(c);
  auto h = OursForChange(c, fd);
  if (!h) {
    if (!LoadedForTransfer(iov, iovcnt, false)) return FailWith(EFAULT);
    return real_writev(fd, iov, iovcnt);
  }
  if (!ProbeIovecArray(iov, iovcnt, false)) return FailWith(EFAULT);
  return EachEntry(iov, iovcnt, true,
                   [&](const iovec& e, ssize_t) { return h->write(e.iov_base, e.iov_len); });
} TAVO_CALL_BOUNDARY(-1)

ssize_t PwritevBody(AlternateFS* c, int fd, const struct iovec* iov, int iovcnt,
                    int64_t offset) try {
  c = Serving(c);
  auto h = Ours(c, fd);
  if (!h) {
    if (!LoadedForTransfer(iov, iovcnt, false)) return FailWith(EFAULT);
    return real_pwritev(fd, iov, iovcnt, offset);
  }
  if (!ProbeIovecArray(iov, iovcnt, false)) return FailWith(EFAULT);
  (void)c->RefreshHandleOwnership(h, false);
  PositionalIoScope gate(fd);
  return EachEntry(iov, iovcnt, true, [&](const iovec& e, ssize_t done) {
    return h->pwrite(e.iov_base, e.iov_len, offset + done);
  });
} TAVO_CALL_BOUNDARY(-1)

int64_t LseekBody(AlternateFS* c, int fd, int64_t offset, int whence) {
  c = Serving(c);
  if (!c || c->KnownForeign(fd)) return real_lseek(fd, offset, whence);
  return LseekSteps(c, fd, offset, whence);
}

int FsyncBody(AlternateFS* c, int fd, bool dataOnly) try {
  c = Serving(c);
  auto h = OursForChange(c, fd);
  if (!h) return dataOnly ? real_fdatasync(fd) : real_fsync(fd);
  int saved = errno;
  int result = c->SyncHandle(h);
  if (result == 0 && TakeWriteBackFailure(h->name())) return FailWith(EIO);
  if (result == 0) errno = saved;
  return result;
} TAVO_CALL_BOUNDARY(-1)

int FtruncateBody(AlternateFS* c, int fd, int64_t length) try {
  c = Serving(c);
  auto h = OursForChange(c, fd);
  if (!h) return real_ftruncate(fd, length);
  int saved = errno;
  int result = c->FtruncateHandle(h, length);
  if (result == 0) {
    if (CloudMapsActive()) NoteCloudFileTruncate(h->name().c_str(), length);
    errno = saved;
  }
  return result;
} TAVO_CALL_BOUNDARY(-1)

int TruncateBody(AlternateFS* c, const char* path, int64_t length) try {
  c = Serving(c);
  if (!c || !path) return real_truncate(path, length);
  if (!ProbeString(path, kPathProbeLimit)) return FailWith(EFAULT);
  int saved = errno;
  TranslatedPathHolder tp(c->TranslatePath(path, 1));
  if (!tp.get().RoutedAtOnce()) {
    int result = real_truncate(tp.get().path, length);
    if (result != -1 || errno == 0) return result;
  }
  int result = c->Truncate(tp.get().path, length);
  if (result == 0) errno = saved;
  return result;
} TAVO_CALL_BOUNDARY(-1)

int FallocateBody(AlternateFS* c, int fd, int mode, int64_t offset, int64_t length) try {
  if (!Ours(Serving(c), fd)) return real_fallocate(fd, mode, offset, length);
  return FailWith(EOPNOTSUPP);
} TAVO_CALL_BOUNDARY(-1)

int PosixFallocateBody(AlternateFS* c, int fd, int64_t offset, int64_t length) try {
  c = Serving(c);
  auto h = OursForChange(c, fd);
  if (!h) return real_posix_fallocate(fd, offset, length);
  return c->FallocateHandle(h, offset, length);
} TAVO_CALL_BOUNDARY(errno)

int FlockBody(AlternateFS* c, int fd, int operation) try {
  c = Serving(c);
  auto h = Ours(c, fd);
  if (!h) return real_flock(fd, operation);
  return c->Flock(h, operation, fd);
} TAVO_CALL_BOUNDARY(-1)

int LockfBody(AlternateFS* c, int fd, int command, int64_t len) try {
  c = Serving(c);
  auto h = Ours(c, fd);
  if (!h) return real_lockf64(fd, command, len);
  struct flock lock {};
  lock.l_whence = SEEK_CUR;
  lock.l_len = static_cast<off_t>(len);
  lock.l_type = command == F_ULOCK ? F_UNLCK : F_WRLCK;
  switch (command) {
    case F_TEST:
      if (c->Fcntl(0, fd, F_GETLK, reinterpret_cast<long>(&lock), 0) != 0) return -1;
      if (lock.l_type == F_UNLCK || lock.l_pid == getpid()) return 0;
      errno = EACCES;
      return -1;
    case F_ULOCK:
    case F_TLOCK:
      return c->Fcntl(0, fd, F_SETLK, reinterpret_cast<long>(&lock), 0);
    case F_LOCK:
      return c->Fcntl(0, fd, F_SETLKW, reinterpret_cast<long>(&lock), 0);
    default:
      errno = EINVAL;
      return -1;
  }
} TAVO_CALL_BOUNDARY(-1)

}  // namespace tavo
