#include "cache/DiskCacheGlobals.h"

#include <atomic>

#include "cache/DiskCacheFlushQueue.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/EnvMap.h"

namespace {

std::atomic<DiskCacheInstanceManager*> g_manager{nullptr};
std::atomic<DiskCacheFlushQueue*> g_queue{nullptr};

}  // namespace

DiskCacheInstanceManager* DiskCacheInstanceManager::Inst() { return g_manager.load(std::memory_order_acquire); }

DiskCacheFlushQueue* DiskCacheFlushQueue::Inst() { return g_queue.load(std::memory_order_acquire); }

void CreateDiskCacheGlobals() {
  const char* value = GetEnv("TAVO_DISK_CACHE");
  std::string folder = value ? value : "";
  g_manager.store(new DiskCacheInstanceManager(folder), std::memory_order_release);
  auto* queue = new DiskCacheFlushQueue;
  if (value) queue->StartThread();
  g_queue.store(queue, std::memory_order_release);
}

void DestroyDiskCacheGlobals() {
  delete g_manager.exchange(nullptr);
  delete g_queue.exchange(nullptr);
}
