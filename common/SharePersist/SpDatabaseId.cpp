// The store's database identifier in the master record.
#include <errno.h>
#include <fcntl.h>

#include <cstdint>
#include <system_error>

#include "common/SharePersist/SharePersist.h"
#include "libc/RealFunctions.h"

namespace {

// Reads exactly four bytes, going on after short reads and signals.
uint32_t DrawWord(int fd) {
  uint32_t word = 0;
  auto* bytes = reinterpret_cast<char*>(&word);
  size_t got = 0;
  while (got < sizeof word) {
    ssize_t n = real_read(fd, bytes + got, sizeof word - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw std::system_error(n == 0 ? EIO : errno, std::generic_category(), "EnsureDatabaseId: read");
    }
  }
  return word;
}

struct FdCloser {
  int fd;
  ~FdCloser() { real_close(fd); }
};

}  // namespace

void SpStaticEngineRecord::EnsureDatabaseId(const char* randomSource) {
  // The record lies in memory every process of the user maps: only atomic
  // accesses to the word.
  if (__atomic_load_n(&databaseId, __ATOMIC_ACQUIRE) != 0) return;
  int fd = real_open(randomSource, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "EnsureDatabaseId: open");
  FdCloser closer{fd};
  const uint64_t high = DrawWord(fd);
  const uint64_t low = DrawWord(fd);
  uint64_t expected = 0;
  // Only a 0 is replaced, so every process ends with the first identifier.
  __atomic_compare_exchange_n(&databaseId, &expected, (high << 32) | low, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  expected = 0;
  // Two zero draws published 0: make it 1, once, whoever gets here first.
  __atomic_compare_exchange_n(&databaseId, &expected, uint64_t{1}, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
