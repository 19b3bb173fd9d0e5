// Small services the context builds from its settings at start-up: the
// download chunk size handed to the reader strategy selector, and the
// folder in which the system keeps its lock files. A folder is used only when it is a real directory of the
// effective user that no one else may write to; otherwise a per-user
// folder below it takes its place, so that no other user can plant links
// or files in it. Files in those folders are opened with O_NOFOLLOW.
// Any thread; results are owned strings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// PrivateFolderOr lives with the other folders; the cache home's files in
// common/CacheHome.h.
#include "common/Folders.h"
// GetDownloadChunkSize lives with the other read settings.
#include "common/ReaderSettings.h"

// The lock-file folder for the lock-path setting (default "/tmp/").
[[nodiscard]] std::string ResolveLockFolder(const std::string& lockPath);
// open(2) through the real stub with O_NOFOLLOW and O_CLOEXEC added: a
// link in the last component fails with ELOOP instead of being followed.
[[nodiscard]] int OpenInPrivateFolder(const std::string& path, int flags, mode_t mode);
