// Recognition of the written forms of a cloud path, before any scheme is
// looked up: the URI forms allowed at a match level ("s3://b/k" and its
// relaxed forms) and the virtual-root form ("/" root "/" scheme "/" rest).
// Pure text work apart from reading the working directory (real getcwd) at
// level 3 and above; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clientfs/RootForms.h"

struct SchemeForm {
  std::string_view scheme;  // points into the path
  const char* rest;         // points into the path, after the scheme's slashes
};

// cloudCwd: the program's working directory when it is a cloud path, used
// at level 3 in place of the process's own. Past a path's first component
// (after the working directory at level 3, anywhere at level 4) a URI
// must name a bucket: "s3:" and "s3:/" there are names.
[[nodiscard]] std::optional<SchemeForm> RecognizeUri(const char* path, int level,
                                                     const CloudCwdSource& cloudCwd);

// "/" + name 0 (or name 1) + "/" + scheme [+ "/" + rest]; a scheme part
// shorter than two characters is no match.
[[nodiscard]] std::optional<SchemeForm> RecognizeRootPath(const char* path,
                                                          const VirtualRootNames& names);

// The directory that level 3 compares with: the cloud working directory
// when set and non-empty, else real getcwd ("" when that fails).
[[nodiscard]] std::string WorkingDirectory(const CloudCwdSource& cloudCwd);
