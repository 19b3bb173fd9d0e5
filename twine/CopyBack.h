// Bringing a migrated file's bytes back from its object: the object is read
// through a reader of its own from offset 0 into a private temporary beside
// the file (a hidden, unique name made with O_EXCL and O_NOFOLLOW), given
// the file's saved owner, mode and times on its descriptor, synced, and
// renamed onto the file's name from the directory's descriptor. A short or
// long object, or any failed step, leaves no temporary and no change at the
// destination. Any thread; the caller holds the file's migrate-back bytes.
#pragma once

#include <sys/stat.h>

#include <string>

class ClientFS;

namespace twine {

// Copies the object at uri (through cloud) to path; saved gives owner,
// group, mode and times. True when path now holds the object's bytes.
[[nodiscard]] bool CopyObjectToFile(ClientFS& cloud, const std::string& uri, const std::string& path,
                                    const struct stat& saved);

}  // namespace twine
