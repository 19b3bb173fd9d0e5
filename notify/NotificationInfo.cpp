#include "notify/NotificationInfo.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "common/CloudLog.h"
#include "common/SharePersist/SharePersist.h"

namespace {
std::mutex g_idMutex;  // one reader of the store at a time
std::atomic<uint64_t> g_id{0};  // 0 until read; kept across fork
}  // namespace

uint64_t NotificationInfo() {
  if (uint64_t id = g_id.load()) return id;
  std::lock_guard<std::mutex> hold(g_idMutex);
  if (uint64_t id = g_id.load()) return id;
  SharePersist* store = SharePersist::Inst();
  if (!store) return ~uint64_t{0};
  SpMasterRef master = store->GetMasterRecord();
  if (!master.record) return ~uint64_t{0};
  try {
    master.record->EnsureDatabaseId();
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[NotificationInfo]: %s", e.what());
    return ~uint64_t{0};
  }
  const uint64_t id = __atomic_load_n(&master.record->databaseId, __ATOMIC_ACQUIRE);
  CloudLogPrintf(LOG_DEV, "[NotificationInfo]: db id: '%lx'\n", static_cast<unsigned long>(id));
  g_id.store(id);
  return id;
}
