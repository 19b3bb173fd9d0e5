// The CA certificate bundle that cloud clients verify servers with:
// TAVO_CRT_PATH when it names a file (any text but "default"), else the
// first system bundle that exists, else the bundle packaged with the
// installation (also for "default"), with a line on standard error. Always
// returns a path; whether the packaged bundle exists is the TLS layer's
// concern. Thread-safe; the candidate list is built once per process.
#pragma once

#include <string>
#include <vector>

[[nodiscard]] std::string SetupCaBundle();

// The installation root, ending with "/": the parent folder of TAVO_BINPATH
// when that is set, else the folder two levels above the library file.
[[nodiscard]] std::string InstallBinaryPathKind2();

namespace ca_bundle_detail {
// The choice itself, over a given candidate list and packaged path;
// crtPath is TAVO_CRT_PATH's value or null.
[[nodiscard]] std::string ChooseCaBundle(const std::vector<std::string>& candidates,
                                         const std::string& packaged, const char* crtPath);
}  // namespace ca_bundle_detail
