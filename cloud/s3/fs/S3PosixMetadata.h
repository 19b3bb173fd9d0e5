// POSIX attributes written into S3: the tavo-* user metadata of objects in
// buckets that keep attributes on their objects (POSIX modes 4 and 6), and
// the small jobs the attribute worker and consolidation hand to a pool of
// writers. Stateless helpers; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clientfs/RemoteClientFS.h"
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

// The tavo-* pairs of the entry, as S3 stores them.
[[nodiscard]] ObjectMetadataPairs S3PosixMetadataPairs(const AttributeCacheEntry& entry);

// The pairs taken in order while their keys and values stay below the
// 2048-byte budget of user metadata; the first pair that reaches it and
// all after it are dropped, with one WARNING.
[[nodiscard]] ObjectMetadata WithinMetadataBudget(const ObjectMetadataPairs& pairs);

// The position of the hidden-folder marker in the path, or npos.
[[nodiscard]] size_t HiddenFolderMarkerAt(const std::string& path);
