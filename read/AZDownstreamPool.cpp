/*
 * Limits how many downloads run at once: starting a task raises an atomic count, the end of its
 * download lowers it, and workers take queued work only while the count is below the limit.
 * Stopping ends with a wait for the count to reach zero.
 */
#include "read/AZDownstreamPool.h"

#include <chrono>
#include <mutex>

AZDownstreamPool::AZDownstreamPool(std::string name, int64_t maxThreads, int32_t maxInFlight, int64_t initialThreads)
    : ThreadPool(std::move(name), maxThreads, initialThreads), maxInFlight_(maxInFlight) {}

// The wait must happen here, because inFlight_ no longer exists when the base destructor runs.
AZDownstreamPool::~AZDownstreamPool() { AZDownstreamPool::Stop(false); }

bool AZDownstreamPool::HasWorkOrStopping() {
  return ThreadPool::HasWorkOrStopping() && inFlight_.load() < maxInFlight_;
}

void AZDownstreamPool::TaskStarted() {
  ++inFlight_;
  ThreadPool::TaskStarted();
}

// Under the queue mutex, so that a worker waiting for a free slot cannot
// miss it.
void AZDownstreamPool::ReleaseTaskSlot() {
  --inFlight_;
  workCondition_.notify_one();
}

void AZDownstreamPool::DownloadFinished() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  ReleaseTaskSlot();
}

void AZDownstreamPool::Stop(bool discard) {
  ThreadPool::Stop(discard);
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (inFlight_.load() > 0) workCondition_.wait_for(lock, std::chrono::seconds(20));
}
