#include "clientfs/RemoteRuntimeSetters.h"

#include "common/OptionHooks.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpRecord.h"

namespace {

void SetStoreExpiryBase(int64_t ms) {
  if (ms > 0) SetExpiryBasePeriod(static_cast<uint64_t>(ms));
}

}  // namespace

void InstallRemoteRuntimeSetters() {
  OptionHooks& hooks = GetOptionHooks();
  hooks.setExpiryBasePeriod = SetStoreExpiryBase;
  hooks.setCollectionLimits = SetCollectionLimits;
}
