// Files in the cache home folder (GetCacheHomeDir): the log, the shared
// store and the disk cache create theirs through these. A relative path
// lies below the cache home when that is a private folder of the
// effective user (a real directory no one else may write), else below the
// per-user folder of the temporary folder; never directly in a shared
// /tmp/. Every open adds O_NOFOLLOW and O_CLOEXEC and gives the mode
// explicitly. Any thread; the memos hold only the last value, under a
// mutex. Streams are the caller's to close.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// The cache home folder as configured (ends in "/").
[[nodiscard]] std::string GetCacheHome();

// The cache home, created with `mode` (ancestors first) when missing; ""
// when it cannot be created or is not private. The last answer is kept
// for the same path (also an empty one) until the process exits.
[[nodiscard]] std::string EnsureCacheHomeDir(mode_t mode);

// Creates the folder and its missing ancestors with `mode`, top down; an
// existing one counts as made. 0 or an errno value.
[[nodiscard]] int MakeFolders(const std::string& folder, mode_t mode);

// The folder mode that goes with a file mode when none is given: execute
// wherever read or write is set for group or others, and for the owner
// (0644 gives 0755, 0640 gives 0750).
[[nodiscard]] mode_t FolderModeFor(mode_t fileMode);

// Opens `path` (absolute as given; relative below the cache home, whose
// missing folders are made with folderMode, 0 meaning FolderModeFor(mode))
// as a stream: "r", "w" or "r+" by the access mode. Null with errno on
// failure; a path that failed once fails at once on the next call.
[[nodiscard]] FILE* OpenInCacheHome(const char* path, int flags, mode_t mode, mode_t folderMode);
[[nodiscard]] FILE* OpenForUpdate(const char* path, mode_t mode, mode_t folderMode);
[[nodiscard]] FILE* OpenForWrite(const char* path, mode_t mode, mode_t folderMode);
[[nodiscard]] FILE* OpenForAppend(const char* path, mode_t mode, mode_t folderMode);
// For reading only, creating nothing; null with errno.
[[nodiscard]] FILE* OpenCacheFileForRead(const char* path);

// The folder a relative cache file goes below: EnsureCacheHomeDir(mode),
// else the per-user folder of the temporary folder; "" when neither is
// usable.
[[nodiscard]] std::string CacheBaseFolder(mode_t mode);

namespace cache_home_detail {
// Forgets the kept answers (tests).
void ForgetMemos();
}  // namespace cache_home_detail
