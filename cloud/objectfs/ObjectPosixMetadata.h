// POSIX attributes written into a bucket, the same on every cloud: which
// buckets keep a copy on the objects' user metadata (POSIX modes 4 and 6),
// the mode such a copy carries, and where a path enters a hidden metadata
// folder. Stateless helpers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/client/Credentials.h"
#include "metadata/AttributeCacheEntry.h"

using ObjectMetadataPairs = std::vector<std::pair<std::string, std::string>>;

// Whether the bucket keeps a copy of each object's attributes in its
// user metadata.
[[nodiscard]] bool KeepsAttributesOnObjects(Credentials::PosixMode mode);

// The entry's mode with the file-type bits of its path added: a directory
// when the path is empty or ends with "/", a file otherwise. Type bits
// already set stay.
[[nodiscard]] int32_t ModeWithTypeBits(const AttributeCacheEntry& entry);

// The position of the hidden-folder marker in the path, or npos.
[[nodiscard]] size_t HiddenFolderMarkerAt(const std::string& path);
