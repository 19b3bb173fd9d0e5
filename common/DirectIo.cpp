#include "common/DirectIo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"

int OpenDirectTwin(int dirFd, const char* name, int fd, int accessMode) {
  int direct = real_openat(dirFd, name, accessMode | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
  if (direct < 0) return -1;
  struct stat opened, reopened;
  if (real_fstat(fd, &opened) != 0 || real_fstat(direct, &reopened) != 0 || opened.st_dev != reopened.st_dev ||
      opened.st_ino != reopened.st_ino) {
    real_close(direct);
    return -1;
  }
  return MoveToPrivateRange(direct);
}
