// Whether a folder may hold a database shared between processes: network
// and user-space file systems (NFS, CIFS/SMB, NCP, 9P, FUSE with sshfs, ftp
// and http file systems) cannot carry its locks and shared mapping. Pure
// checks over statfs and the mount table; thread-safe.
#pragma once

#include <string>

[[nodiscard]] bool SpIsRefusedFsType(long statfsType);
// The mount in mountsFile (a /proc/mounts-format file) holding `path` is
// of a refused kind.
[[nodiscard]] bool SpMountRefusesDB(const std::string& mountsFile, const std::string& path);
