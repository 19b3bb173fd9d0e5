// GetClient: the client of the bucket a URI text names, from its cloud's
// manager: created, verified and cached on first use, rebuilt when it asks
// to be reloaded, refused for a while after it failed verification, and
// with its POSIX mode resolved once (a newly resolved mode is saved in the
// background on the upload manager's "gen_pool").
//
// Any thread may call. A cached client that needs nothing else is found
// under the manager's read lock; everything else (building, verifying,
// which may send requests) runs under its write lock, one at a time per
// manager. The result shares ownership with the manager's map; empty when
// the bucket is unreachable, its client failed verification, or the
// cached client is of another type.
#pragma once

#include <memory>
#include <string_view>

#include "cloud/client/CloudClient.h"
#include "cloud/client/CloudClientManager.h"

[[nodiscard]] std::shared_ptr<CloudClient> GetCloudClient(CloudClientManager& manager,
                                                          std::string_view uri, bool skipPosix);

template <typename Client>
[[nodiscard]] std::shared_ptr<Client> GetClient(CloudClientManager& manager, std::string_view uri,
                                                bool skipPosix) {
  return std::dynamic_pointer_cast<Client>(GetCloudClient(manager, uri, skipPosix));
}
