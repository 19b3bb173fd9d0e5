// Local-file steps that Twine takes in folders other users may write:
// every name is resolved from its directory's descriptor, the last
// component never followed, and owner, mode and times are set on open
// descriptors, so a link planted in the folder redirects nothing.
// Any thread; errno as the failing call left it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace twine {

struct LocalName {
  std::string directory;  // "." for a bare name
  std::string name;
};
[[nodiscard]] LocalName SplitLocalName(const std::string& path);

// The directory, opened read-only as a directory, not following
// a link in its last component; -1 on failure.
[[nodiscard]] int OpenDirectoryOf(const LocalName& local);

// Owner and group, then mode, then access and modification times of saved
// onto fd; stops at the first failure. True when all three were set.
bool ApplySavedStatus(int fd, const struct stat& saved);

}  // namespace twine
