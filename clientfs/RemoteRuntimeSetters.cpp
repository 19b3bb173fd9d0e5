#include "clientfs/RemoteRuntimeSetters.h"

#include "common/OptionHooks.h"
#include "common/SharePersist/MetadataStore.h"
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
  hooks.setCacheFolderList = SetMetadataDBFolderList;
  hooks.setCollectionLimits = SetCollectionLimits;
  // setRetryFactor keeps its default, the retry policies' own setter.
}
