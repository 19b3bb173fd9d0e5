#include "interpose/context/attributes/NamespaceText.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "interpose/context/attributes/StatRecords.h"
#include "libc/RealFunctions.h"

std::string RenameTempName(const std::string& target, long nanoseconds) {
  DirBase db = SplitPathDirBase(target);
  std::string dir = db.dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "." + db.base + std::to_string(nanoseconds);
}

int LinkEmulationError(int m, LinkSide from, LinkSide to, bool sameFileSystem) {
  if (m == 0) return ENODEV;
  if (from == LinkSide::kLocal) {
    if (to == LinkSide::kLocal) return ENODEV;
    return m < 1 ? EINVAL : EXDEV;
  }
  if (to == LinkSide::kLocal) return m < 3 ? EINVAL : EXDEV;
  if (!sameFileSystem && m == 6) return EXDEV;
  return m == 6 || m == 7 ? 0 : EINVAL;
}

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
