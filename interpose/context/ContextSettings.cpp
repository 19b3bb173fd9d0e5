#include "interpose/context/ContextSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "libc/RealFunctions.h"

std::string ResolveLockFolder(const std::string& lockPath) {
  return PrivateFolderOr(lockPath, "tavo-locks");
}

int OpenInPrivateFolder(const std::string& path, int flags, mode_t mode) {
  return real_open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}
