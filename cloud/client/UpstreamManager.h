// UpstreamManager: the part of the upload manager that the layers below the
// upload engine need: the process's general pool "gen_pool" and the mutex
// taken while work is queued on it. A bucket's newly resolved POSIX mode is
// saved there, the S3 file system's mkdir writes and delete jobs run there,
// and the process's upload scheduler (upload/WriteCache.h) runs its parts
// and finishes there too, so that waiting for the pool to be idle waits for
// all of them. The process-wide instance is created on first use under
// GetCloudGlobalMutex() and lives until exit. Any thread may queue.
#pragma once

#include <condition_variable>
#include <cstdint>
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
  // Taken while work is queued on GeneralPool(); the upload scheduler
  // takes it too while it chooses between its pools.
  [[nodiscard]] std::mutex& QueueMutex() { return poolMutex_; }

  // The most workers "gen_pool" has: 8 per online processor (cores, 0 when
  // unknown), 256 when that reaches 256 or the count is unknown; a
  // TAVO_UPLOAD_THREADS value (threadsEnv, null when unset) above 0
  // replaces it.
  [[nodiscard]] static uint32_t GeneralThreads(long cores, const char* threadsEnv);

  // In a fork child: the saves counted so far and the general pool's
  // queue belong to the parent's workers, which the child does not have:
  // its managers must not wait for them, and its own work goes to a pool
  // of its own. Runs once per child (the engine's first fork step calls it,
  // and so does its fork handler).
  static void ResetInChild();

 private:
  UpstreamManager();

  void SaveDone(const CloudClientManager* manager);

  std::mutex poolMutex_;  // taken while work is queued
  std::mutex savesMutex_;  // guards pendingSaves_
  std::condition_variable savesDone_;
  std::map<const CloudClientManager*, int> pendingSaves_;  // queued or running, per manager
  ThreadPool generalPool_;
};
