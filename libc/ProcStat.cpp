#include "libc/ProcStat.h"

#include <fcntl.h>

#include <cstring>

#include "libc/RealFunctions.h"

namespace tavo::real {

const char* ReadProcStat(const char* path, char* text, size_t size) {
  int fd = real_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n = real_read(fd, text, size - 1);
  (void)real_close(fd);  // read-only: nothing to lose
  if (n <= 0) return nullptr;
  text[n] = '\0';
  return strrchr(text, ')');
}

}  // namespace tavo::real
