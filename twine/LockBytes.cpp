#include "twine/LockBytes.h"

#include <errno.h>
#include <fcntl.h>

#include "libc/RealFunctions.h"

namespace twine {

namespace {
struct flock Range(short type, off_t first, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = length;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}
}  // namespace

bool LockRange(int fd, off_t first, off_t last, bool wait, bool shared) {
  struct flock lock = Range(shared ? F_RDLCK : F_WRLCK, first, last - first + 1);
  int rc;
  do {
    rc = real_fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, reinterpret_cast<long>(&lock));
  } while (rc < 0 && errno == EINTR && wait);
  return rc == 0;
}

void UnlockRange(int fd, off_t first, off_t last) {
  int saved = errno;
  struct flock lock = Range(F_UNLCK, first, last - first + 1);
  (void)real_fcntl(fd, F_OFD_SETLK, reinterpret_cast<long>(&lock));  // an unlock of an unheld range is no failure
  errno = saved;
}

bool LockedElsewhere(int fd, off_t first, off_t length) {
  struct flock lock = Range(F_WRLCK, first, length);
  if (real_fcntl(fd, F_OFD_GETLK, reinterpret_cast<long>(&lock)) != 0) return false;
  return lock.l_type != F_UNLCK;
}

}  // namespace twine
