// The process-wide cloud mutex: held while a client-manager singleton or
// the upload manager is being created, and by the path router from its
// fork-prepare step to its fork-child or fork-parent step, so that no
// singleton is half-built across fork. Lock order: any manager's
// read-write lock before this mutex; no manager lock is taken under it.
#pragma once

#include <mutex>

[[nodiscard]] std::mutex& GetCloudGlobalMutex();
