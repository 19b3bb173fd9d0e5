// POSIX attributes written into S3: the tavo-* user metadata of objects in
// buckets that keep attributes on their objects (POSIX modes 4 and 6).
// Stateless helpers; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "cloud/objectfs/ObjectPosixMetadata.h"

// The tavo-* pairs of the entry, as S3 stores them.
[[nodiscard]] ObjectMetadataPairs S3PosixMetadataPairs(const AttributeCacheEntry& entry);

// The pairs taken in order while their keys and values stay below the
// 2048-byte budget of user metadata; the first pair that reaches it and
// all after it are dropped, with one WARNING.
[[nodiscard]] ObjectMetadata WithinMetadataBudget(const ObjectMetadataPairs& pairs);
