// The runtime settings block and the pushes of option values to their
// consumers.
#include "common/RuntimeSettings.h"

#include "common/GlobalOptions.h"
#include "common/OptionHooks.h"

namespace {
// Guards the owned members (cacheHome, exclWrite) of the process-wide block.
std::mutex g_ownedMembersMutex;
}  // namespace

RuntimeSettings RuntimeSettings::FromOptions(const GlobalOptions& rec) {
  RuntimeSettings b;
  b.dirTimeout = rec.cloudDirTimeout;
  b.dirTree = rec.cloudDirTree;
  b.posixOverride = rec.symlinks;
  b.uid = rec.uid;
  b.gid = rec.gid;
  b.fileMode = rec.fileMode;
  b.dirMode = rec.dirMode;
  b.cacheHome = rec.cacheHome;
  b.storeCleanSearch = rec.cacheCleanSearch;
  b.storeCleanDelete = rec.cacheCleanDelete;
  b.retryFactor = rec.retryMultiplier;
  b.blockInCloseBytes = rec.asyncCloseSize;
  b.exclWrite = rec.exclWrite;
  return b;
}

RuntimeSettings& RuntimeSettings::Instance() {
  static RuntimeSettings block;
  return block;
}

bool RuntimeSettings::Apply() const {
  RuntimeSettings& s = Instance();
  s.dirTimeout = dirTimeout;
  s.dirTree = dirTree;
  s.posixOverride = posixOverride;
  s.uid = uid;
  s.gid = gid;
  s.fileMode = fileMode;
  s.dirMode = dirMode;
  s.retryFactor = retryFactor;
  s.storeCleanSearch = storeCleanSearch;
  s.storeCleanDelete = storeCleanDelete;
  s.blockInCloseBytes = blockInCloseBytes;
  {
    std::lock_guard<std::mutex> lock(g_ownedMembersMutex);
    s.cacheHome = cacheHome;
    s.exclWrite = exclWrite;
  }
  const OptionHooks& hooks = GetOptionHooks();
  if (dirTimeout != 0 && hooks.setExpiryBasePeriod)
    hooks.setExpiryBasePeriod(int64_t(dirTimeout) * 1000);
  if (hooks.setCacheFolderList) hooks.setCacheFolderList(cacheHome);
  if (hooks.setCollectionLimits) hooks.setCollectionLimits(storeCleanSearch, storeCleanDelete);
  if (hooks.setRetryFactor) hooks.setRetryFactor(retryFactor);
  return true;
}

void RuntimeSettings::SetExclWrite(const std::set<std::string>& names) {
  RuntimeSettings& s = Instance();
  std::lock_guard<std::mutex> lock(g_ownedMembersMutex);
  s.exclWrite = names;
}

std::string RuntimeSettings::CacheHomeSnapshot() {
  RuntimeSettings& s = Instance();
  std::lock_guard<std::mutex> lock(g_ownedMembersMutex);
  return s.cacheHome;
}

std::set<std::string> RuntimeSettings::ExclWriteSnapshot() {
  RuntimeSettings& s = Instance();
  std::lock_guard<std::mutex> lock(g_ownedMembersMutex);
  return s.exclWrite;
}

bool GlobalOptions::PushRuntimeSettings(GlobalOptions& rec) {
  return RuntimeSettings::FromOptions(rec).Apply();
}

void GlobalOptions::PushAllOptionSettings(GlobalOptions& rec) {
  // detached is checked again before each step, as a callback may change
  // the record it is given.
  if (!rec.detached) PushRuntimeSettings(rec);
  if (!rec.detached) OptionEnableTestFS(rec, false);
  if (!rec.detached) OptionIdentity(rec, false);
  if (!rec.detached) OptionEnableS3(rec, true);
  if (!rec.detached) OptionEnableAZ(rec, true);
  if (!rec.detached) OptionEnableGS(rec, true);
}
