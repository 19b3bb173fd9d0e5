#include "interpose/runtime/PointerProbe.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "interpose/runtime/RealFunctions.h"

namespace {

constexpr uintptr_t kPage = 4096;

// Copies length bytes at `address` of this process into `into`: 1, or 0
// when the kernel finds the source unreadable, or -1 when the copy call is
// forbidden and nothing could be checked. errno is left as it was.
int CopyOut(const void* address, void* into, size_t length) {
  int saved = errno;
  struct iovec local = {into, length};
  struct iovec remote = {const_cast<void*>(address), length};
  long got = real_syscall(SYS_process_vm_readv, getpid(), reinterpret_cast<long>(&local), 1,
                          reinterpret_cast<long>(&remote), 1, 0);
  int error = errno;
  errno = saved;
  if (got == -1 && (error == ENOSYS || error == EPERM)) return -1;
  return got == static_cast<long>(length) ? 1 : 0;
}

// Reads (and with `write`, writes back) one byte of every page of the
// range, up to kBatch pages per system call.
bool ProbePages(const void* buffer, size_t length, bool write) {
  if (length == 0) return true;
  if (!buffer) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(buffer);
  uintptr_t last = at + length - 1;
  if (last < at) return false;  // wraps around the address space
  constexpr int kBatch = 256;
  char bytes[kBatch];
  struct iovec local = {bytes, 0};
  struct iovec pages[kBatch];
  bool more = true;
  while (more) {
    int n = 0;
    while (more && n < kBatch) {
      pages[n++] = {reinterpret_cast<void*>(at), 1};
      uintptr_t next = (at & ~(kPage - 1)) + kPage;
      more = next > at && next <= last;
      at = next;
    }
    local.iov_len = static_cast<size_t>(n);
    int saved = errno;
    long got = real_syscall(SYS_process_vm_readv, getpid(), reinterpret_cast<long>(&local), 1,
                            reinterpret_cast<long>(pages), n, 0);
    if (got == n && write) {
      got = real_syscall(SYS_process_vm_writev, getpid(), reinterpret_cast<long>(&local), 1,
                         reinterpret_cast<long>(pages), n, 0);
    }
    int error = errno;
    errno = saved;
    // Where a sandbox forbids the copy calls nothing can be checked: the
    // pointer is taken as it is, as without the probes.
    if (got == -1 && (error == ENOSYS || error == EPERM)) return true;
    if (got != n) return false;
  }
  return true;
}

}  // namespace

bool ProbeString(const char* text, size_t limit) {
  if (!text) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(text);
  size_t scanned = 0;
  char chunk[kPage];
  while (scanned < limit) {
    size_t inPage = kPage - (at & (kPage - 1));
    size_t n = inPage < limit - scanned ? inPage : limit - scanned;
    int copied = CopyOut(reinterpret_cast<const void*>(at), chunk, n);
    if (copied < 0) return true;  // unchecked, as in ProbePages
    if (copied == 0) return false;
    if (memchr(chunk, '\0', n)) return true;
    scanned += n;
    at += n;
  }
  return true;
}

bool ProbeReadableRange(const void* buffer, size_t length) {
  return ProbePages(buffer, length, false);
}

bool ProbeWritableRange(void* buffer, size_t length) { return ProbePages(buffer, length, true); }

bool ProbeIovecArray(const struct iovec* iov, int count, bool writable) {
  if (count <= 0 || count > IOV_MAX) return true;
  if (!ProbeReadableRange(iov, sizeof(struct iovec) * static_cast<size_t>(count))) return false;
  for (int i = 0; i < count; ++i) {
    bool ok = writable ? ProbeWritableRange(iov[i].iov_base, iov[i].iov_len)
                       : ProbeReadableRange(iov[i].iov_base, iov[i].iov_len);
    if (!ok) return false;
  }
  return true;
}
