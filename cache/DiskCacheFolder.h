// The disk cache folder (TAVO_DISK_CACHE) and what it must be before any
// cached byte is trusted or written: an absolute path to a real folder
// (not a link) of the effective user that neither group nor others may
// write, on a local file system (not NFS, SMB, FUSE and the like, whose
// locks and holes cannot be relied on). A missing folder is made 0700
// when its parent exists. Cache files are opened, renamed and removed
// relative to the folder's descriptor, never through a path that a link
// could redirect. Any thread; nothing is kept between calls.
#pragma once

#include <string>

// "" when the folder is usable (made when missing), else why it is not.
[[nodiscard]] std::string DiskCacheFolderProblem(const std::string& folder);

// The folder opened O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC in the private
// descriptor range and checked again on the descriptor; -1 when it is not
// usable.
[[nodiscard]] int OpenDiskCacheFolder(const std::string& folder);
