// UpstreamPool: what every upload of the process shares: the upload cache
// (the memory budget of part buffers), the limit of open uploads, the
// block-on-close setting and the two pools "gen_pool" and "crt_pool" that
// run part uploads. Owned by WriteCache. Buffers stay the pool's: a handler
// borrows one between GrantBuffer and ReleaseBuffer, and a buffer released
// with keep stays allocated until its grant reclaims it (WaitBuffer), a
// grant of the same size reuses it, or a grant that needs room evicts it.
//
// Any thread may call any operation. Lock order: grantMutex_, bookMutex_, a
// size class's mutex; filesMutex_ and the queueing mutex are taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/ThreadPool.h"

// The part buffers one upload's writer may hold at once (its window of
// memory). Parts sent from the upload's copy give theirs back as their task
// starts. Buffers made ahead for a writer stay within this too, so making
// them never raises a writer's peak memory.
inline constexpr uint64_t kHeldWindowParts = 16;
// The window of an upload whose parts are sent from its copy. Each buffer
// comes back once the copy holds its bytes, a few milliseconds after the
// writer filled it, so a few buffers in turn keep the writer at full rate.
// Every buffer beyond those is fresh memory whose zeroing by the kernel
// costs more CPU than the writer's copy into it.
inline constexpr uint64_t kCopySentHeldParts = 4;

// The settings the pool is built with.
struct UpstreamSettings {
  uint64_t cacheBytes = 2147483648ULL;
  uint32_t threads = 256;  // "gen_pool"'s maximum; also each file's limit of running parts
  int32_t maxOpenUploads = 4096;
  bool blockOnClose = false;

  // The defaults of a machine with `cores` online processors (0: unknown)
  // and `ramBytes` of RAM (0: unknown), changed by the four environment
  // values (null: unset): TAVO_UPLOAD_CACHE_GB, TAVO_UPLOAD_THREADS,
  // TAVO_UPLOAD_FILES and TAVO_UPLOAD_BLOCKING_CLOSE.
  struct Environment {
    const char* cacheGb = nullptr;
    const char* threads = nullptr;
    const char* files = nullptr;
    const char* blockingClose = nullptr;
  };
  [[nodiscard]] static UpstreamSettings Compute(long cores, uint64_t ramBytes, const Environment& env);
  // The same for this machine and the process's environment.
  [[nodiscard]] static UpstreamSettings FromSystem();

  // "crt_pool"'s maximum: max(10, threads / 3).
  [[nodiscard]] uint32_t OverflowThreads() const { return threads / 3 > 10 ? threads / 3 : 10; }
};

// A "gen_pool" that the pool uses instead of making its own (the process's
// general pool, which other layers queue on too), and the mutex taken
// while work is queued there.
struct SharedGeneralPool {
  ThreadPool* pool = nullptr;
  std::mutex* queueMutex = nullptr;
};

// A part buffer as a handler hands it back: its size, its memory and the
// file offset of the part that used it.
struct GrantedBuffer {
  uint64_t size = 0;
  char* data = nullptr;
  uint64_t offset = 0;
};

class UpstreamPool {
 public:
  // Without a shared general pool it makes a "gen_pool" of its own.
  explicit UpstreamPool(const UpstreamSettings& settings, SharedGeneralPool general = {});
  // Runs the delayed tasks of both pools now, waits until they are idle,
  // then stops the pools it made and frees every buffer.
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A buffer of `size` bytes (not cleared) and its grant. Waits while parts
  // are in flight and the cache is full; with nothing in flight and nothing
  // kept to evict the buffer is null (the caller writes elsewhere).
  // heldParts: the caller's window, which the spares made for it stay in.
  [[nodiscard]] std::pair<uint64_t, char*> GrantBuffer(uint64_t size, uint64_t heldParts = kHeldWindowParts);
  // Gives a granted buffer back; keep asks the pool to keep its memory for
  // WaitBuffer or a later grant of the same size.
  void ReleaseBuffer(const GrantedBuffer& buffer, bool keep);
  // The memory of an earlier grant, once its part has released it; null
  // when the pool no longer keeps it. The caller releases it again.
  [[nodiscard]] std::unique_ptr<GrantedBuffer> WaitBuffer(uint64_t grant);

  // Bytes of parts handed to upload tasks: a handler adds a part's capacity
  // when it takes the part, ReleaseBuffer subtracts it.
  void AddInFlight(uint64_t bytes) { inFlightBytes_ += static_cast<int64_t>(bytes); }

  // The count of open uploads. wait: block while the limit is reached.
  void AcquireFileSlot(bool wait);
  void FileClosed();
  // Returns once no upload is open.
  void WaitTransfers();
  // The same, but gives up (false) once quiet has passed without a part
  // task or an upload ending.
  [[nodiscard]] bool WaitTransfersWhileMoving(std::chrono::milliseconds quiet);

  // Queues a part task on "gen_pool" while it has an idle worker or room
  // for one, else on "crt_pool", so parts never queue behind busy general
  // workers. The delayed form starts the task delayMs from now.
  void EnqueuePart(std::function<void()> task);
  void EnqueuePartDelayed(int delayMs, std::function<void()> task);
  // General work of other subsystems: always "gen_pool".
  void EnqueueGeneral(std::function<void()> task);
  // Returns once "gen_pool" runs and holds no task.
  void WaitGeneralIdle() { genPool_->WaitIdle(); }

  [[nodiscard]] const UpstreamSettings& Settings() const { return settings_; }
  [[nodiscard]] uint64_t CacheBytes() const { return settings_.cacheBytes; }
  [[nodiscard]] bool BlockOnClose() const { return settings_.blockOnClose; }
  [[nodiscard]] uint64_t GrantedBytes();

 private:
  struct SizeClass {
    std::mutex mutex;
    uint64_t bufferSize = 0;
    std::map<uint64_t, char*> freeBuffers;      // grant -> kept buffer not in use
    std::unordered_map<char*, uint64_t> inUse;  // buffer -> grant it is used under
    std::set<uint64_t> spares;                  // the free buffers kept for a writer, not for a reclaim
    // Under grantMutex_: MakeSpare tasks queued or running, those of them
    // running, and whether grants of this size get spares made ahead.
    uint32_t sparesMaking = 0;
    uint32_t sparesStarted = 0;
    bool wantsSpares = false;
  };
  // A fresh buffer's pages are zeroed by the kernel as they are first
  // written, which costs the writer more than its copy into them: a writer
  // that needs buffers of a size faster than its uploads give them back
  // gets spares, buffers whose pages are already there. Released buffers
  // are kept as spares first; the rest are made ahead, faulted in on
  // "gen_pool" beside the writer's own work. ReserveSpares (under
  // grantMutex_; inUse, free: the class's buffers in use and free) takes
  // the room of the spares to make and says how many MakeSpare tasks to
  // queue. Spares stay within the writer's window (heldParts) and the
  // cache, and go back once nothing of their size is in use.
  [[nodiscard]] uint32_t ReserveSpares(SizeClass& sizeClass, size_t inUse, size_t free, uint64_t heldParts);
  void MakeSpare(SizeClass& sizeClass);
  // Under grantMutex_ and bookMutex_: whether a released buffer of the
  // class is kept as a spare, keeping it, and freeing the class's spares.
  [[nodiscard]] bool KeepsReleasedAsSpare(SizeClass& sizeClass);
  void KeepSpare(SizeClass& sizeClass, char* buffer);
  void FreeSpares(SizeClass& sizeClass);

  SizeClass& ClassOf(uint64_t size);  // under grantMutex_
  bool HasRoom(uint64_t size) const { return grantedBytes_ + size < settings_.cacheBytes; }
  void EvictKept(uint64_t bytes);     // under grantMutex_
  void EnqueueOn(ThreadPool& pool, ThreadPool::TimePoint start, std::function<void()> task);

  UpstreamSettings settings_;
  std::mutex enqueueMutex_;
  std::condition_variable reclaimCond_;  // with bookMutex_
  std::mutex bookMutex_;                 // keptBuffers_, grantSizes_, nextGrant_
  std::condition_variable grantCond_;    // with grantMutex_
  std::mutex grantMutex_;                // sizeClasses_, grantedBytes_
  std::condition_variable filesCond_;    // with filesMutex_
  std::mutex filesMutex_;                // openUploads_
  uint64_t grantedBytes_ = 0;
  uint32_t openUploads_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<SizeClass>> sizeClasses_;
  std::map<uint64_t, GrantedBuffer> keptBuffers_;
  std::map<uint64_t, uint64_t> grantSizes_;
  uint64_t nextGrant_ = 0;
  std::atomic<int64_t> inFlightBytes_{0};
  std::atomic<uint64_t> progress_{0};  // part tasks and uploads ended
  // The statistics of FileClosed; its callers hold the registry's mutex.
  int64_t lastReportNs_ = 0;
  uint64_t finishedUploads_ = 0;
  uint64_t finishedAtLastReport_ = 0;
  std::unique_ptr<ThreadPool> ownGenPool_;  // null when the general pool is shared
  ThreadPool* genPool_;
  std::mutex* queueMutex_;  // enqueueMutex_, or the shared pool's
  std::unique_ptr<ThreadPool> crtPool_;
};
