#include "twine/LocalPaths.h"

#include <fcntl.h>
#include <unistd.h>

#include "libc/RealFunctions.h"

namespace twine {

LocalName SplitLocalName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int OpenDirectoryOf(const LocalName& local) {
  return real_open(local.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ApplySavedStatus(int fd, const struct stat& saved) {
  if (real_fchown(fd, saved.st_uid, saved.st_gid) != 0) return false;
  if (real_fchmod(fd, saved.st_mode & 07777) != 0) return false;
  struct timespec times[2] = {saved.st_atim, saved.st_mtim};
  return real_futimens(fd, times) == 0;
}

}  // namespace twine
