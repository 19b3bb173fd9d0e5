// The write lock of an attribute file and the stored form of its values.
#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "interpose/context/attributes/AttributeStore.h"
#include "libc/RealFunctions.h"

namespace {

// Pause jitter of our own: the program's rand() sequence must not shift
// because a library it loaded waited for a lock.
uint32_t NextJitter() {
  thread_local std::minstd_rand generator(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (getpid() << 16)));
  return static_cast<uint32_t>(generator());
}

// Longer waits try less often.
int64_t PauseMicros(int64_t waitUs) {
  uint32_t r = NextJitter();
  if (waitUs >= 1000000) return 100000 + (r & 0xffff);
  if (waitUs > 50000) return 10000 + (r & 0xff);
  if (waitUs > 2000) return 500 + (r & 0xff);
  return 50 + (r & 0x3f);
}

void ReportGiveUp(const std::string& path, int64_t waitUs, int tries) {
  real_fprintf(stderr, "failed to get write lock on attrib file %s after %i micro seconds and %i tries\n",
               path.c_str(), static_cast<int>(waitUs), tries);
}

}  // namespace

int LockAttributeFile(const std::string& path, FILE* stream, int64_t waitUs) {
  int fd = fileno(stream);
  if (real_flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  if (waitUs < 0) {
    bool loud = waitUs < -1;
    if (loud) {
      real_fprintf(stderr, "Waiting for write lock on attrib file %s... %i\n", path.c_str(),
                   static_cast<int>(waitUs));
    }
    if (real_flock(fd, LOCK_EX) != 0) return errno;
    if (loud) {
      real_fprintf(stderr, "Acquired write lock on attrib file %s - %i\n", path.c_str(),
                   static_cast<int>(waitUs));
    }
    return 0;
  }
  if (waitUs == 0) {
    ReportGiveUp(path, 0, 0);
    return EWOULDBLOCK;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
  for (int tries = 1;; ++tries) {
    std::this_thread::sleep_for(std::chrono::microseconds(PauseMicros(waitUs)));
    if (real_flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      ReportGiveUp(path, waitUs, tries);
      return EWOULDBLOCK;
    }
  }
}

int EncodeAttributeValue(char type, std::string* value) {
  switch (type) {
    case 'H':
      if (value->size() % 2 != 0) return EILSEQ;
      [[fallthrough]];
    case 'F': case 'I': case 'S': case 'T': case 'U': case 's': case 't': case 'u':
      if (value->find('\n') != std::string::npos) return EILSEQ;
      [[fallthrough]];
    case 'B': case 'M':
      value->insert(value->begin(), static_cast<char>(toupper(static_cast<unsigned char>(type))));
      return 0;
    case 'm':
      *value = "M" + *value + "\n";
      return 0;
    case 'b': case 'f': case 'h': case 'i':
      return EPROTONOSUPPORT;
    default:
      return EINVAL;
  }
}
