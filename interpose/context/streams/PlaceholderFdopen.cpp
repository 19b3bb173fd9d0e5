#include "interpose/context/streams/PlaceholderFdopen.h"

#include <errno.h>

#include "clientfs/PlaceholderFd.h"
#include "libc/RealFunctions.h"

FILE* PlaceholderFdopener::Fdopen(int fd, const char* mode, bool writes) {
  std::atomic<int>& mine = writes ? writeState_ : readState_;
  std::atomic<int>& other = writes ? readState_ : writeState_;
  if (mine.load() == kUnknown) {
    std::lock_guard<std::mutex> lock(firstAttempt_);
    if (mine.load() == kUnknown) {
      FILE* stream = real_fdopen(fd, mode);
      // A descriptor that takes a writing stream takes a reading one; one
      // that refuses a reading stream refuses a writing one.
      int expected = kUnknown;
      if (stream) {
        mine = kDirect;
        if (writes) other.compare_exchange_strong(expected, kDirect);
        return stream;
      }
      mine = kDetour;
      if (!writes) other.compare_exchange_strong(expected, kDetour);
    }
  }
  if (mine.load() == kDirect) return real_fdopen(fd, mode);
  return Detour(fd, mode);
}

FILE* PlaceholderFdopener::Detour(int fd, const char* mode) {
  int saved = real_dup(fd);
  if (saved < 0) return real_fdopen(fd, mode);
  FILE* stream = nullptr;
  if (DupPlainDevNullFd(fd) == fd) stream = real_fdopen(fd, mode);
  int error = errno;
  // The stream keeps the number; the description behind it is the
  // placeholder's again.
  real_dup2(saved, fd);
  real_close(saved);
  errno = error;
  return stream;
}

namespace {
constinit PlaceholderFdopener gOpener;
}  // namespace

FILE* FdopenOnPlaceholder(int fd, const char* mode, bool writes) {
  return gOpener.Fdopen(fd, mode, writes);
}
