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

std::string PrivateFolderOr(const std::string& folder, const char* perUserName) {
  std::string base = WithTrailingSlash(folder.empty() ? std::string("/tmp/") : folder);
  if (IsPrivateDir(base)) return base;
  std::string own = base + perUserName + "-" + std::to_string(geteuid());
  return MakePrivateDir(own) > 0 ? own + "/" : std::string();
}

std::string ResolveLockFolder(const std::string& lockPath) {
  return PrivateFolderOr(lockPath, "tavo-locks");
}

std::string ResolveCacheHome() {
  std::string home = GetCacheHomeDir(false);
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  if (MakePrivateDir(home) > 0) return home + "/";
  const char* temp = GetEnv("TAVO_TEMP");
  return PrivateFolderOr(temp ? temp : "/tmp/", "tavo");
}

int OpenInPrivateFolder(const std::string& path, int flags, mode_t mode) {
  return real_open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}
