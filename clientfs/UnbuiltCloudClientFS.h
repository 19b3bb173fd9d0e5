// A cloud back end that is not there: it routes and parses like the
// cloud's real one (scheme, helper name, bucket components, URI parsing,
// device number) and answers every file operation with `error` (readlink
// with EOPNOTSUPP, "not a link", so that paths through it still resolve).
// It stands in for a cloud whose file system is not built yet (ENOSYS) and
// for every cloud when the cloud engine cannot be loaded (EIO). The caller
// owns the result; it is stateless and callable from any thread.
#pragma once

#include <memory>

#include "clientfs/RemoteClientFS.h"

enum class Cloud { kS3, kGS, kAZ };

[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeUnbuiltCloudClientFS(Cloud cloud, int error);
