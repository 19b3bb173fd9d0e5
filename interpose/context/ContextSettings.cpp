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

uint64_t DownloadChunkSizeFromText(const char* text) {
  uint64_t mib = 8;
  if (text) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (isdigit(static_cast<unsigned char>(*p))) {
      errno = 0;
      unsigned long long value = strtoull(text, nullptr, 10);
      mib = errno == ERANGE ? 16 : value;
    }
  }
  uint64_t capped = std::min<uint64_t>(mib, 16);
  return (capped + (capped == 0 ? 1 : 0)) << 20;
}

uint64_t GetDownloadChunkSize() {
  static const uint64_t bytes = [] {
    int saved = errno;
    uint64_t b = DownloadChunkSizeFromText(GetEnv("TAVO_DL_CHUNK_SZ"));
    errno = saved;
    return b;
  }();
  return bytes;
}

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
