// The receiving side of "TAVO:migrate" on the Twine root: a request from a
// process that could not bring a migrated file back itself. The value
// comes from another process, so it must name a migrated file below the
// roots that the requester owns or may write.
#include <errno.h>
#include <sys/stat.h>

#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {

bool HasDotComponent(const std::string& path) {
  std::string p = path + "/";
  return p.find("/../") != std::string::npos || p.find("/./") != std::string::npos ||
         p.find("//") != std::string::npos;
}

bool MayWrite(const struct stat& st, uid_t uid, gid_t gid) {
  if (uid == 0 || st.st_uid == uid) return true;
  if (st.st_gid == gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

bool TTFSSynchronizerManager::ServeMigrateRequest(const std::string& path, uid_t uid, gid_t gid) {
  CloudLogPrintf(LOG_TRACE, "TTFS: Received request to move %s back to file system", path.c_str());
  if (path.empty() || path[0] != '/' || HasDotComponent(path) || IsRootPath(path) != 0 || RootContaining(path) == 0) {
    errno = EINVAL;
    return false;
  }
  const std::string shadow = ShadowPathFor(path);
  struct stat st;
  if (shadow.empty() || real_lstat(shadow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return false;
  }
  if (!MayWrite(st, uid, gid)) {
    errno = EACCES;
    return false;
  }
  GetOrAddSynchronizer(path, true)->RequestMigrateBack();
  StartMigrationThreads();
  return true;
}

}  // namespace twine
