/*
 * Builds a temporary name beside a rename target, and turns the hardlink mode and the places of
 * both names into an errno, or 0 when a copy may stand in.
 */
#include "interpose/context/attributes/NamespaceText.h"

#include <errno.h>

#include "interpose/context/attributes/StatRecords.h"

std::string RenameTempName(const std::string& target, long nanoseconds) {
  DirBase db = SplitPathDirBase(target);
  std::string dir = db.dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Directory "/a", base "f" and 42 give "/a/.f42".
  return dir + "." + db.base + std::to_string(nanoseconds);
}

int LinkEmulationError(int m, LinkSide from, LinkSide to, bool sameFileSystem) {
  if (m == 0) return ENODEV;
  if (from == LinkSide::kLocal) {
    if (to == LinkSide::kLocal) return ENODEV;
    return m < 1 ? EINVAL : EXDEV;
  }
  if (to == LinkSide::kLocal) return m < 3 ? EINVAL : EXDEV;
  if (!sameFileSystem && m == 6) return EXDEV;
  return m == 6 || m == 7 ? 0 : EINVAL;
}
