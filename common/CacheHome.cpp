/*
 * Finds or creates the cache home and opens stdio streams on files in it. Writers go through
 * OpenInCacheHome, which resolves a relative name against CacheBaseFolder, makes missing folders
 * on demand and wraps the descriptor in a stream; reading takes a separate path that creates
 * nothing. The last home result and the last failed path are kept in one mutex-guarded record. A
 * null stream comes with the reason in errno, so cleanup code saves and restores it.
 */
#include "common/CacheHome.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/EnvMap.h"
#include "common/Folders.h"
#include "libc/RealFunctions.h"

namespace {

// The kept answers; while the process exits they are not trusted (the
// folders may be going away with it).
struct Memos {
  std::mutex mutex;
  std::string homePath;  // the cache home last computed
  std::string homeResult;
  bool homeKnown = false;
  // One failure is held at a time; a success does not clear it, another path's failure replaces
  // it.
  std::string failedPath;  // the last path that could not be opened
  int failedError = 0;
};

std::atomic<bool> g_exiting{false};

void NoteExit() { g_exiting = true; }

Memos& TheMemos() {
  // Never destroyed: files may be opened from other at-exit handlers.
  static Memos* memos = [] {
    std::atexit(NoteExit);
    return new Memos;
  }();
  return *memos;
}

// "/a//" becomes "/a", while "/" stays as it is.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives "", which ends the upward walk in
// MakeFolders.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The cache home once it exists: only a private folder with search and
// write permission is ours to put files in.
std::string CheckedCacheHome(const std::string& home, mode_t mode) {
  std::string bare = WithoutTrailingSlash(home);
  struct stat st;
  if (real_lstat(bare.c_str(), &st) != 0) {
    if (errno != ENOENT || MakeFolders(bare, mode) != 0) return {};
  }
  // Checked after creation as well, because MakeFolders accepts EEXIST without looking at what is
  // there.
  if (!IsPrivateDir(bare) || real_access(bare.c_str(), X_OK | W_OK) != 0) return {};
  return WithTrailingSlash(bare);
}

bool IsRememberedFailure(const std::string& path) {
  Memos& m = TheMemos();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.failedPath != path) return false;
  // Before any failure the stored path is empty, so an empty path matches it and gets ENOENT in
  // place of error 0.
  errno = m.failedError ? m.failedError : ENOENT;
  return true;
}

FILE* RememberFailure(const std::string& path) {
  // Taken first, since the calls below may change errno.
  int error = errno;
  Memos& m = TheMemos();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.failedPath = path;
    m.failedError = error;
  }
  errno = error;
  return nullptr;
}

const char* StreamMode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return "r";
    // fdopen with "w" does not truncate; that was decided by the flags given to open.
    case O_WRONLY: return "w";
    default: return "r+";
  }
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; links in parent folders are
  // still followed.
  return real_open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

std::string GetCacheHome() { return GetCacheHomeDir(false); }

mode_t FolderModeFor(mode_t fileMode) {
  // Group and others gain search permission where they can read or write, and the owner always
  // does: 0644 gives 0755, 0640 gives 0750, 0600 gives 0700.
  return fileMode | ((fileMode >> 2 | fileMode >> 1) & 011) | 0100;
}

// Returns 0 or an error number, so callers must not look for -1.
int MakeFolders(const std::string& folder, mode_t mode) {
  std::string bare = WithoutTrailingSlash(folder);
  if (bare.empty()) return EINVAL;
  if (real_mkdir(bare.c_str(), mode) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::string> missing{bare};
  for (std::string up = ParentOf(bare); !up.empty() && up != "/"; up = ParentOf(up)) {
    // Each probe also creates. For "/a/b/c" with nothing there, "/a/b" fails with ENOENT and is
    // queued, "/a" is made, and the loop below makes "/a/b", then "/a/b/c".
    if (real_mkdir(up.c_str(), mode) == 0 || errno == EEXIST) break;
    if (errno != ENOENT) return errno;
    missing.push_back(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder meanwhile.
    if (real_mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string EnsureCacheHomeDir(mode_t mode) {
  std::string home = GetCacheHome();
  if (g_exiting) return CheckedCacheHome(home, mode);
  Memos& m = TheMemos();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // An empty result is kept too, so an unusable home is not examined again until its path
    // changes or the memos are forgotten. The mode is not part of the match.
    if (m.homeKnown && m.homePath == home) return m.homeResult;
  }
  // Runs without the lock, so file system calls don't hold up other threads; two may both do the
  // check, and the last one stores its answer.
  std::string result = CheckedCacheHome(home, mode);
  std::lock_guard<std::mutex> lock(m.mutex);
  m.homePath = home;
  m.homeResult = result;
  m.homeKnown = true;
  return result;
}

std::string CacheBaseFolder(mode_t mode) {
  std::string home = EnsureCacheHomeDir(mode);
  if (!home.empty()) return home;
  const char* temp = GetEnv("TAVO_TEMP");
  return PrivateFolderOr(temp ? temp : "/tmp/", "tavo");
}

FILE* OpenInCacheHome(const char* path, int flags, mode_t mode, mode_t folderMode) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string given = path;
  // Matched by path alone: after a failed open, a retry with other flags or modes gets the same
  // error without touching the disk.
  if (IsRememberedFailure(given)) return nullptr;
  if (folderMode == 0) folderMode = FolderModeFor(mode);
  std::string full = given;
  if (given.empty() || given[0] != '/') {
    std::string base = CacheBaseFolder(folderMode);
    if (base.empty()) {
      errno = EACCES;
      return RememberFailure(given);
    }
    full = base + given;
  }
  int fd = OpenFile(full, flags, mode);
  // Folders are made just for names placed under the base; an absolute path has full equal to
  // given and fails at once.
  if (fd < 0 && errno == ENOENT && full != given) {
    if (int error = MakeFolders(ParentOf(full), folderMode)) {
      errno = error;
      return RememberFailure(given);
    }
    fd = OpenFile(full, flags, mode);
  }
  if (fd < 0) return RememberFailure(given);
  FILE* stream = real_fdopen(fd, StreamMode(flags));
  if (!stream) {
    int error = errno;
    real_close(fd);
    errno = error;
    return RememberFailure(given);
  }
  return stream;
}

FILE* OpenForUpdate(const char* path, mode_t mode, mode_t folderMode) {
  return OpenInCacheHome(path, O_RDWR | O_CREAT, mode, folderMode);
}

FILE* OpenForWrite(const char* path, mode_t mode, mode_t folderMode) {
  return OpenInCacheHome(path, O_WRONLY | O_CREAT | O_TRUNC, mode, folderMode);
}

FILE* OpenForAppend(const char* path, mode_t mode, mode_t folderMode) {
  return OpenInCacheHome(path, O_WRONLY | O_CREAT | O_APPEND, mode, folderMode);
}

// Failures are not remembered here, so a file created later is found by the next call.
FILE* OpenCacheFileForRead(const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::string home = WithoutTrailingSlash(GetCacheHome());
    // No fallback to the temporary folder: a home that isn't private reads as having no such file.
    if (!IsPrivateDir(home)) {
      errno = ENOENT;
      return nullptr;
    }
    full = home + "/" + full;
  }
  int fd = OpenFile(full, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  FILE* stream = real_fdopen(fd, "r");
  if (!stream) {
    int error = errno;
    real_close(fd);
    errno = error;
  }
  return stream;
}

namespace cache_home_detail {

void ForgetMemos() {
  Memos& m = TheMemos();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.homeKnown = false;
  m.homePath.clear();
  m.homeResult.clear();
  m.failedPath.clear();
  m.failedError = 0;
}

}  // namespace cache_home_detail
