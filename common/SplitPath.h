// Splitting a path into its directory and last component. Pure; any
// thread may call.
#pragma once

#include <string>

// Directory and last component, split at the last "/" without making the
// path absolute: "/a/b" -> ("/a", "b"), "/a" -> ("/", "a"), "a" -> ("", "a").
struct DirBase {
  std::string dir;
  std::string base;
};
[[nodiscard]] DirBase SplitPathDirBase(const std::string& path);
