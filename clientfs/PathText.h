// Path text utilities shared by the path router and the path walk: a
// lexical normaliser, a resolver that makes a path canonical even when its
// end does not exist, the mount point that holds a path, and the mount
// prefixes from the environment. Stateless apart from the mount prefixes,
// which are read once per process. File-system calls go through the real_
// stubs; safe on any thread.
#pragma once

#include <optional>
#include <string>

// Normalises `path` in place from `start` on (the scan begins at `start`
// when the character there is "/", else one before it): drops leading
// "./", folds "//" and "/./", resolves "/../" and trailing "/." and "/.."
// against the previous component (a ".." component stays). Answers the
// first position that changed, or -1 when nothing did.
//   /a/./b//c/../d -> /a/b/d (2)     a/../b -> b     ../../x unchanged
int NormalizePath(std::string& path, size_t start = 0);

// The canonical form of `path` (made absolute from "/"): realpath of the
// whole when it resolves; otherwise realpath of the longest prefix that
// resolves, following symbolic links met on the way (dangling ones too),
// with the rest kept as text and normalised.
[[nodiscard]] std::string ResolvePathPartially(const std::string& path);

// The mount point that contains `path`, with a trailing "/", when it lies
// on another device than `reference`; "" otherwise or when either cannot
// be stat'ed.
[[nodiscard]] std::string MountPointOf(const std::string& path,
                                       const std::string& reference = "/");

// QK_MOUNTPOINT and its replacement QK_MOUNTSUBDIR.
struct MountPrefixes {
  std::optional<std::string> mountPoint;
  std::optional<std::string> replacement;

  // Neither set, or both set and equal: none. Only the mount point: a mount
  // point without replacement. Both and different: both.
  [[nodiscard]] static MountPrefixes From(const char* mountPoint, const char* replacement);
};

// Read from the environment on first use; the same for the life of the
// process.
[[nodiscard]] const MountPrefixes& GetMountPrefixes();
