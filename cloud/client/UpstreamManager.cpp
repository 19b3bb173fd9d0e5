#include "cloud/client/UpstreamManager.h"

#include <atomic>
#include <utility>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CloudGlobalMutex.h"

namespace {

constexpr int64_t kGeneralPoolThreads = 8;

std::atomic<UpstreamManager*> instance{nullptr};

}  // namespace

UpstreamManager::UpstreamManager() : generalPool_("gen_pool", kGeneralPoolThreads) {}

UpstreamManager& UpstreamManager::Instance() {
  if (UpstreamManager* existing = instance.load(std::memory_order_acquire)) return *existing;
  std::lock_guard<std::mutex> guard(GetCloudGlobalMutex());
  if (UpstreamManager* existing = instance.load(std::memory_order_relaxed)) return *existing;
  // Never destroyed: pool workers may still run at exit.
  auto* created = new UpstreamManager();
  instance.store(created, std::memory_order_release);
  return *created;
}

bool UpstreamManager::EnqueuePosixModeSave(PosixModeSave save, CloudClientManager& manager,
                                           const std::string& bucketUri,
                                           Credentials::PosixMode mode) {
  std::lock_guard<std::mutex> guard(poolMutex_);
  // The future is dropped on purpose: nobody waits for the save.
  (void)generalPool_.enqueueWithStartTime(ThreadPool::TimePoint{}, save, &manager, bucketUri, mode);
  return true;
}

void UpstreamManager::EnqueueGeneral(ThreadPool::TimePoint start, std::function<void()> task) {
  std::lock_guard<std::mutex> guard(poolMutex_);
  (void)generalPool_.enqueueWithStartTime(start, std::move(task));
}
