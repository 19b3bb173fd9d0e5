// Path text helpers the router and the walk need: a lexical normaliser, a
// resolver that makes a path canonical when its end does not exist, the
// mount point that holds a path, and the mount-prefix rewrite read from
// QK_MOUNTPOINT and QK_MOUNTSUBDIR. These are stand-ins until the shared
// path text utilities land; callers use only the four functions below.
// No state but the mount prefixes, read once; file-system calls go through
// the real_ stubs.
#pragma once

#include <optional>
#include <string>

namespace routertext {

// Collapses "//", "/./", "/../", a leading "./", a trailing "/." and "/.."
// in place, from `start` on. The first position that changed, or -1.
int NormalizePath(std::string& path, size_t start = 0);

// The canonical absolute form: realpath of the longest existing prefix,
// with the rest normalised behind it.
std::string ResolvePathPartially(const std::string& path);

// The mount point (with a trailing "/") that contains the path when it lies
// on another device than "/"; "" otherwise.
std::string MountPointOf(const std::string& path);

struct MountPrefix {
  std::optional<std::string> mountPoint;
  std::optional<std::string> replacement;
};
// Read once per process.
const MountPrefix& MountPrefixes();

}  // namespace routertext
