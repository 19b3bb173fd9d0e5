#include "common/PrivateRange.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "libc/RealFunctions.h"

namespace {

// One bit for each number of the recorded span, set once the number's
// identity below is in place. Plain atomics with no lock: closefrom runs
// in fork children and may run in a signal handler.
constexpr int kWordBits = 64;
constexpr int kWords = kPrivateRecordSpan / kWordBits;
static_assert(kPrivateRecordSpan % kWordBits == 0);

struct Identity {
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};

constinit std::atomic<uint64_t> g_recorded[kWords] = {};
constinit Identity g_identity[kPrivateRecordSpan] = {};

bool InSpan(int fd) { return fd >= kPrivateFdFloor && fd < kPrivateFdFloor + kPrivateRecordSpan; }

uint64_t BitOf(int fd) { return uint64_t{1} << ((fd - kPrivateFdFloor) % kWordBits); }
std::atomic<uint64_t>& WordOf(int fd) { return g_recorded[(fd - kPrivateFdFloor) / kWordBits]; }

}  // namespace

void RecordPrivateFd(int fd) {
  if (!InSpan(fd)) return;
  int saved = errno;
  struct stat st;
  if (real_fstat(fd, &st) == 0) {
    Identity& identity = g_identity[fd - kPrivateFdFloor];
    identity.device.store(st.st_dev, std::memory_order_relaxed);
    identity.inode.store(st.st_ino, std::memory_order_relaxed);
    WordOf(fd).fetch_or(BitOf(fd), std::memory_order_release);
  }
  errno = saved;
}

void ForgetPrivateFd(int fd) {
  if (InSpan(fd)) WordOf(fd).fetch_and(~BitOf(fd), std::memory_order_release);
}

bool IsRecordedPrivateFd(int fd) {
  if (!InSpan(fd) || !(WordOf(fd).load(std::memory_order_acquire) & BitOf(fd))) return false;
  // The library may have closed the number without a word (a path that
  // calls the C library's close directly), and the program opened it
  // since: the file behind the number then is not the one recorded, and
  // the number is the program's.
  int saved = errno;
  struct stat st;
  const Identity& identity = g_identity[fd - kPrivateFdFloor];
  bool same = real_fstat(fd, &st) == 0 &&
              identity.device.load(std::memory_order_relaxed) == st.st_dev &&
              identity.inode.load(std::memory_order_relaxed) == st.st_ino;
  errno = saved;
  if (!same) ForgetPrivateFd(fd);
  return same;
}

int NextRecordedPrivateFd(unsigned from, unsigned last) {
  const unsigned floor = kPrivateFdFloor;
  if (last < floor) return -1;
  unsigned offset = from < floor ? 0 : from - floor;
  const unsigned lastOffset = last - floor < kPrivateRecordSpan ? last - floor : kPrivateRecordSpan - 1;
  while (offset <= lastOffset) {
    // Whole empty words are passed over at once: most of the span is.
    const unsigned wordStart = offset - offset % kWordBits;
    uint64_t bits = g_recorded[offset / kWordBits].load(std::memory_order_acquire);
    bits &= ~uint64_t{0} << (offset % kWordBits);
    if (!bits) {
      offset = wordStart + kWordBits;
      continue;
    }
    const unsigned found = wordStart + static_cast<unsigned>(__builtin_ctzll(bits));
    if (found > lastOffset) return -1;
    if (IsRecordedPrivateFd(static_cast<int>(floor + found))) return static_cast<int>(floor + found);
    offset = found + 1;
  }
  return -1;
}

int MoveToPrivateRange(int fd) {
  if (fd < 0) return fd;
  if (fd >= kPrivateFdFloor) {
    RecordPrivateFd(fd);
    return fd;
  }
  int saved = errno;
  int high = real_fcntl(fd, F_DUPFD_CLOEXEC, kPrivateFdFloor);
  if (high >= 0) real_close(fd);
  errno = saved;
  if (high < 0) return fd;
  RecordPrivateFd(high);
  return high;
}

int ClosePrivateFd(int fd) {
  ForgetPrivateFd(fd);
  return real_close(fd);
}

namespace {
constinit thread_local int t_privateOpens [[gnu::tls_model("initial-exec")]] = 0;
}  // namespace

PrivateOpensScope::PrivateOpensScope() { ++t_privateOpens; }
PrivateOpensScope::~PrivateOpensScope() { --t_privateOpens; }
bool PrivateOpensScope::Active() { return t_privateOpens > 0; }
