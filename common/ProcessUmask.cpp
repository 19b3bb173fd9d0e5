#include "common/ProcessUmask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "libc/RealFunctions.h"

mode_t CurrentUmask() {
  int fd = real_open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n = real_read(fd, buf, sizeof buf - 1);
    real_close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* at = std::strstr(buf, "\nUmask:")) {
        return mode_t(std::strtoul(at + 7, nullptr, 8)) & 0777;
      }
    }
  }
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}
