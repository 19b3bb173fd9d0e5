// The CA certificate bundle that cloud clients verify servers with:
// TAVO_CRT_PATH when it names a file (any text but "default"), else the
// first system bundle that exists, else the bundle packaged with the
// installation (also for "default"), with a line on standard error. Always
// returns a path; whether the packaged bundle exists is the TLS layer's
// concern. Thread-safe; the candidate list is built once per process.
#pragma once

#include <string>
#include <vector>

#include "common/Folders.h"

[[nodiscard]] std::string SetupCaBundle();

// The installation root by value (common/Folders.h): the cloud client
// looks for its packaged bundle under it.
[[nodiscard]] inline std::string InstallBinaryPathKind2() { return InstallBinaryPath(); }

namespace ca_bundle_detail {
// The choice itself, over a given candidate list and packaged path;
// crtPath is TAVO_CRT_PATH's value or null.
[[nodiscard]] std::string ChooseCaBundle(const std::vector<std::string>& candidates,
                                         const std::string& packaged, const char* crtPath);
}  // namespace ca_bundle_detail
