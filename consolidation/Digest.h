// Truncated BLAKE3 digests of the attribute formats. Every digest of these
// formats is computed under one process-wide lock (re-created in a fork
// child, so a fork while another thread hashes cannot hang the child).
// Any thread; results are new strings of exactly n bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace consolidation {

[[nodiscard]] std::string Blake3Digest(const char* text, size_t n);
[[nodiscard]] std::string Blake3Digest(const void* data, size_t len, size_t n);
// `first` then, when given, `second`.
[[nodiscard]] std::string Blake3Digest(const void* first, size_t firstLen, const void* second, size_t secondLen,
                                       size_t n);
// The 8-byte digest of the part of `path` after its last "/".
[[nodiscard]] std::string Blake3DigestOfLastComponent(std::string_view path);

}  // namespace consolidation
