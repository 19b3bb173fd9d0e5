#include "cloud/client/UpstreamManager.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CloudGlobalMutex.h"
#include "common/EnvMap.h"

namespace {

constexpr uint32_t kThreadsPerCore = 8;
constexpr uint32_t kMaxDefaultThreads = 256;

std::atomic<UpstreamManager*> instance{nullptr};

int64_t ThisMachinesGeneralThreads() {
  return UpstreamManager::GeneralThreads(sysconf(_SC_NPROCESSORS_ONLN), GetEnv("TAVO_UPLOAD_THREADS"));
}

}  // namespace

uint32_t UpstreamManager::GeneralThreads(long cores, const char* threadsEnv) {
  if (threadsEnv && atoi(threadsEnv) > 0) return static_cast<uint32_t>(atoi(threadsEnv));
  if (cores <= 0) return kMaxDefaultThreads;
  const uint64_t threads = uint64_t{kThreadsPerCore} * static_cast<uint64_t>(cores);
  return threads >= kMaxDefaultThreads ? kMaxDefaultThreads : static_cast<uint32_t>(threads);
}

UpstreamManager::UpstreamManager() : generalPool_("gen_pool", ThisMachinesGeneralThreads()) {
  (void)pthread_atfork(nullptr, nullptr, ResetInChild);
}

void UpstreamManager::ResetInChild() {
  UpstreamManager* upstream = instance.load(std::memory_order_acquire);
  if (!upstream) return;
  // Once per child, and before anything in the child queues work: the
  // context's fork steps run first of all (they may save a bucket's POSIX
  // mode, which starts a worker on the inherited pool), and a pool rebuilt
  // under a running worker of its own corrupts the heap.
  static pid_t resetIn = 0;
  if (resetIn == getpid()) return;
  resetIn = getpid();
  // A parent's worker may have held the mutexes at the fork.
  new (&upstream->savesMutex_) std::mutex;
  new (&upstream->poolMutex_) std::mutex;
  upstream->pendingSaves_.clear();
  // The inherited pool counts the parent's workers as its own: work queued
  // there would never run, and the child's exit would wait for it for
  // ever. Abandoned (its threads are not the child's), a new one in place.
  const int64_t threads = upstream->generalPool_.MaxThreads();
  new (&upstream->generalPool_) ThreadPool("gen_pool", threads);
}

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
  {
    std::lock_guard<std::mutex> saves(savesMutex_);
    ++pendingSaves_[&manager];
  }
  // Counted down once, when the save has run or when the pool drops it
  // unrun, so that the manager's destructor never waits for a lost save.
  struct Pending {
    UpstreamManager* upstream;
    const CloudClientManager* manager;
    std::atomic<bool> counted{false};
    void Done() {
      if (!counted.exchange(true)) upstream->SaveDone(manager);
    }
    ~Pending() { Done(); }
  };
  auto pending = std::make_shared<Pending>();
  pending->upstream = this;
  pending->manager = &manager;
  auto task = [pending, save, &manager, bucketUri, mode] {
    struct AtEnd {
      Pending& pending;
      ~AtEnd() { pending.Done(); }
    } atEnd{*pending};
    (manager.*save)(bucketUri, mode);
  };
  std::lock_guard<std::mutex> guard(poolMutex_);
  // The future is dropped on purpose: nobody waits for the save.
  (void)generalPool_.enqueueWithStartTime(ThreadPool::TimePoint{}, std::move(task));
  return true;
}

void UpstreamManager::SaveDone(const CloudClientManager* manager) {
  std::lock_guard<std::mutex> saves(savesMutex_);
  auto it = pendingSaves_.find(manager);
  if (it != pendingSaves_.end() && --it->second == 0) pendingSaves_.erase(it);
  savesDone_.notify_all();
}

void UpstreamManager::WaitForPosixModeSaves(const CloudClientManager& manager) {
  UpstreamManager* upstream = instance.load(std::memory_order_acquire);
  if (!upstream) return;
  std::unique_lock<std::mutex> saves(upstream->savesMutex_);
  upstream->savesDone_.wait(saves, [&] { return upstream->pendingSaves_.count(&manager) == 0; });
}

void UpstreamManager::EnqueueGeneral(ThreadPool::TimePoint start, std::function<void()> task) {
  std::lock_guard<std::mutex> guard(poolMutex_);
  (void)generalPool_.enqueueWithStartTime(start, std::move(task));
}
