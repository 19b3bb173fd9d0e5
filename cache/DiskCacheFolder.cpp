#include "cache/DiskCacheFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/PrivateRange.h"
#include "common/SharePersist/SpFileSystemCheck.h"
#include "libc/RealFunctions.h"

namespace {

// Why the folder behind fd may not hold the cache; "" when it may.
// mounts: also ask the mount table (user-space file systems that statfs
// does not name).
std::string ProblemOfOpenFolder(int fd, const std::string& folder, bool mounts) {
  struct stat st;
  if (real_fstat(fd, &st) != 0) return "cannot be examined";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  struct statfs sf;
  if (real_fstatfs(fd, &sf) != 0 || SpIsRefusedFsType(static_cast<long>(sf.f_type)) ||
      (mounts && SpMountRefusesDB("/proc/self/mounts", folder))) {
    return "not on a local file system";
  }
  return "";
}

int OpenFolder(const std::string& folder) {
  return real_openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string DiskCacheFolderProblem(const std::string& folder) {
  if (folder.empty()) return "not set";
  if (folder[0] != '/') return "not an absolute path";
  int fd = OpenFolder(folder);
  if (fd < 0 && errno == ENOENT) {
    // Only the folder itself, never its parents: a mistyped path must not
    // grow a tree somewhere.
    if (real_mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "cannot be created";
    fd = OpenFolder(folder);
  }
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? "not a folder" : "cannot be opened";
  std::string problem = ProblemOfOpenFolder(fd, folder, true);
  real_close(fd);
  return problem;
}

int OpenDiskCacheFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return -1;
  int fd = OpenFolder(folder);
  if (fd < 0) return -1;
  if (!ProblemOfOpenFolder(fd, folder, false).empty()) {
    real_close(fd);
    return -1;
  }
  return MoveToPrivateRange(fd);
}
