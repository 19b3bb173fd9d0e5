// UpstreamManager: the part of the upload manager that the client lookup
// needs: its general pool "gen_pool", on which a bucket's newly resolved
// POSIX mode is saved in the background, and the mutex taken while work is
// queued on it. The process-wide instance is created on first use under
// GetCloudGlobalMutex() and lives until exit. Any thread may queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/client/Credentials.h"
#include "common/ThreadPool.h"

class CloudClientManager;

class UpstreamManager {
 public:
  using PosixModeSave = void (CloudClientManager::*)(const std::string& bucketUri,
                                                     Credentials::PosixMode mode);

  [[nodiscard]] static UpstreamManager& Instance();

  // Queues manager.*save(bucketUri, mode) on "gen_pool" to run as soon as a
  // worker is free, and does not wait for it; a failure inside the task
  // stays in its dropped future. The manager must outlive the task: its
  // destructor calls WaitForPosixModeSaves.
  bool EnqueuePosixModeSave(PosixModeSave save, CloudClientManager& manager,
                            const std::string& bucketUri, Credentials::PosixMode mode);
  // Returns once no save queued for the manager is waiting or running.
  // Does not create the instance: without one nothing was ever queued.
  static void WaitForPosixModeSaves(const CloudClientManager& manager);

  // Queues task on "gen_pool" to run no earlier than start (the epoch: as
  // soon as a worker is free), holding the queueing mutex. Throws the
  // pool's "enqueue on stopped ThreadPool" once it is stopping.
  void EnqueueGeneral(ThreadPool::TimePoint start, std::function<void()> task);

  [[nodiscard]] ThreadPool& GeneralPool() { return generalPool_; }

 private:
  UpstreamManager();

  void SaveDone(const CloudClientManager* manager);
  // In a fork child: the saves counted so far and the general pool's
  // queue belong to the parent's workers, which the child does not have:
  // its managers must not wait for them, and its own work goes to a pool
  // of its own.
  static void ResetInChild();

  std::mutex poolMutex_;  // taken while work is queued
  std::mutex savesMutex_;  // guards pendingSaves_
  std::condition_variable savesDone_;
  std::map<const CloudClientManager*, int> pendingSaves_;  // queued or running, per manager
  ThreadPool generalPool_;
};
