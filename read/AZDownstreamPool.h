// AZDownstreamPool: the thread pool of the Azure readers. Its tasks start
// downloads that finish later on other threads, so a worker is never held
// for a download; instead at most maxInFlight downloads may be in flight,
// and a worker takes the next task only while a slot is free. Each task
// takes one slot when it starts; whoever ends the download it started
// (its completion callback) gives the slot back with DownloadFinished,
// exactly once, also when the download failed to start.
//
// Stop (and the destructor) first stops the workers, then waits until no
// download is in flight. Any thread may call DownloadFinished.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/ThreadPool.h"

class AZDownstreamPool : public ThreadPool {
 public:
  AZDownstreamPool(std::string name, int64_t maxThreads, int32_t maxInFlight, int64_t initialThreads = 0);
  ~AZDownstreamPool() override;

  void Stop(bool discard) override;
  // One download started by a task of this pool has ended.
  void DownloadFinished();
  int32_t InFlight() const { return inFlight_.load(); }

 protected:
  bool HasWorkOrStopping() override;
  void TaskStarted() override;
  void ReleaseTaskSlot() override;

 private:
  std::atomic<int32_t> inFlight_{0};  // decremented under the queue mutex
  const int32_t maxInFlight_;
};
