#include "cache/DiskCacheGlobals.h"

#include <atomic>
#include <cstdlib>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheFlushQueue.h"
#include "cache/DiskCacheInstanceManager.h"
#include "cache/DiskUsageMonitor.h"
#include "common/EnvMap.h"
#include "read/CacheStats.h"

namespace {

std::atomic<DiskCacheInstanceManager*> g_manager{nullptr};
std::atomic<DiskCacheFlushQueue*> g_queue{nullptr};
std::atomic<DiskCacheFetchManager*> g_fetches{nullptr};

}  // namespace

DiskCacheInstanceManager* DiskCacheInstanceManager::Inst() { return g_manager.load(std::memory_order_acquire); }

DiskCacheFlushQueue* DiskCacheFlushQueue::Inst() { return g_queue.load(std::memory_order_acquire); }

DiskCacheFetchManager* DiskCacheFetchManager::Inst() { return g_fetches.load(std::memory_order_acquire); }

void CreateDiskCacheGlobals() {
  CreateCacheStats();
  const char* value = GetEnv("TAVO_DISK_CACHE");
  std::string folder = value ? value : "";
  g_manager.store(new DiskCacheInstanceManager(folder), std::memory_order_release);
  auto* queue = new DiskCacheFlushQueue;
  if (value) queue->StartThread();
  g_queue.store(queue, std::memory_order_release);
  auto* fetches = new DiskCacheFetchManager(value != nullptr);
  // A test seam: tests of programs under preload shorten the monitor's
  // refresh period (seconds) instead of waiting out the minute.
  if (const char* refresh = GetEnv("TAVO_TEST_PIN_REFRESH"); refresh && std::atoll(refresh) > 0)
    fetches->SetRefreshInterval(std::atoll(refresh));
  g_fetches.store(fetches, std::memory_order_release);
  CreateDiskUsageMonitor();
}

void DestroyDiskCacheFetchManager() { delete g_fetches.exchange(nullptr); }

void FlushDiskCacheRecords() {
  if (DiskCacheFlushQueue* queue = g_queue.load(std::memory_order_acquire)) queue->FlushPending();
  DiskCache::FlushAllRecords();
}

void DestroyDiskCacheGlobals() {
  // The monitor reads the registry; the fetches' completions set states
  // on instances the manager holds.
  DestroyDiskUsageMonitor();
  delete g_fetches.exchange(nullptr);
  delete g_manager.exchange(nullptr);
  delete g_queue.exchange(nullptr);
  DestroyCacheStats();
}
