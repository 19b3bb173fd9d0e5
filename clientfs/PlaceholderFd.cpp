#include "clientfs/PlaceholderFd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "libc/RealFunctions.h"

namespace {

// -3: not opened yet. Creation publishes with a compare-exchange and the
// loser closes its own descriptor, so no lock is ever held (a fork in the
// middle cannot leave the child blocked).
constexpr int kUnset = -3;
std::atomic<int> g_placeholder{kUnset};
std::atomic<int> g_plain{kUnset};

int OpenOnce(std::atomic<int>& slot, int flags) {
  int fd = slot.load(std::memory_order_acquire);
  if (fd != kUnset) return fd;
  int opened = MoveToPrivateRange(real_open(DevNullPath(), flags));
  int expected = kUnset;
  if (slot.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  if (opened >= 0) ClosePrivateFd(opened);
  return expected;
}

bool PlainAskedFor() { return g_plain.load(std::memory_order_acquire) != kUnset; }

// Creates the plain descriptor once. A target number is first taken by a
// placeholder duplicate, so the open cannot land on it.
int EnsurePlain(int target) {
  if (PlainAskedFor()) return g_plain.load(std::memory_order_acquire);
  int placeholder = GetDevNullPlaceholderFd();
  if (target >= 0 && placeholder >= 0) {
    int saved = errno;
    if (real_dup2(placeholder, target) < 0) errno = saved;
  }
  return OpenOnce(g_plain, O_RDWR | O_CLOEXEC);
}

}  // namespace

const char* DevNullPath() { return "/dev/null"; }

int OpenDevNullPlaceholder() { return real_open(DevNullPath(), kPlaceholderOpenFlags); }

int GetDevNullPlaceholderFd() { return OpenOnce(g_placeholder, kPlaceholderOpenFlags); }

int GetPlainDevNullFd(int target) {
  if (target == -2 && !PlainAskedFor()) return -1;
  return EnsurePlain(target);
}

int DupPlainDevNullFd(int target) {
  if (target == -2 && !PlainAskedFor()) return real_dup2(-1, -2);
  int plain = EnsurePlain(target);
  if (plain < 0) return -1;
  return target == -1 ? real_dup(plain) : real_dup2(plain, target);
}

bool IsDevNullPlaceholder(int fd) {
  int saved = errno;
  int flags = real_fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_PATH)) {
    errno = saved;
    return false;
  }
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char target[32];
  ssize_t n = real_readlink(proc, target, sizeof target);
  errno = saved;
  return n == 9 && memcmp(target, "/dev/null", 9) == 0;
}

const char* PlaceholderFdName(int fd) {
  if (fd < 0) return "";
  if (fd == g_placeholder.load(std::memory_order_acquire)) return "/dev/null/.";
  if (fd == g_plain.load(std::memory_order_acquire)) return "/dev/null/./.";
  return "";
}
