#include "upload/UpstreamPool.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cloud/client/UpstreamManager.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;
constexpr uint64_t kCacheStep = 134217728;  // 128 MiB of cache per GiB of RAM
constexpr uint64_t kMaxCacheSteps = 16;
constexpr auto kGrantRecheck = std::chrono::milliseconds(100);
constexpr auto kTransferRecheck = std::chrono::milliseconds(10);
// Spare buffers of one size made ahead at most: about as many as a writer
// fills while the kernel zeroes one.
constexpr uint32_t kSpareBuffers = 4;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Part buffers are mapped whole: page-aligned, so that the copy an upload
// keeps on disk can take their bytes by direct I/O, and in huge pages where
// the kernel has them: the first write into each fresh page of a buffer
// costs a fault besides the page's zeroing, once per 2 MiB rather than once
// per 4 KiB.
char* NewPartBuffer(uint64_t size) {
  void* memory = mmap(nullptr, std::max<uint64_t>(size, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(memory, size, MADV_HUGEPAGE);
  return static_cast<char*>(memory);
}

void FreePartBuffer(char* buffer, uint64_t size) { (void)munmap(buffer, std::max<uint64_t>(size, 1)); }

// Every page written once, so that its first write by a writer costs no fault.
void FaultIn(char* buffer, uint64_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t step = page > 0 ? static_cast<uint64_t>(page) : 4096;
  for (uint64_t at = 0; at < size; at += step) static_cast<volatile char*>(buffer)[at] = 0;
}

}  // namespace

UpstreamSettings UpstreamSettings::Compute(long cores, uint64_t ramBytes, const Environment& env) {
  UpstreamSettings s;
  if (cores < 0) cores = 0;
  if (ramBytes != 0)
    s.cacheBytes = ramBytes < kGiB ? kCacheStep : kCacheStep * std::min(ramBytes / kGiB, kMaxCacheSteps);
  CloudLogPrintf(LOG_DEBUG, "Found %d CPU cores and %llu MiB of memory", static_cast<int>(cores),
                 static_cast<unsigned long long>(ramBytes / kMiB));
  if (env.cacheGb && atoi(env.cacheGb) > 0) s.cacheBytes = static_cast<uint64_t>(atoi(env.cacheGb)) * kGiB;
  s.threads = UpstreamManager::GeneralThreads(cores, env.threads);
  if (env.files && atoi(env.files) >= 1) s.maxOpenUploads = atoi(env.files);
  if (env.blockingClose) {
    if (strcmp(env.blockingClose, "true") == 0) {
      s.blockOnClose = true;
    } else if (strcmp(env.blockingClose, "false") != 0) {
      CloudLogPrintf(LOG_WARNING,
                     "Invalid value set for TAVO_UPLOAD_BLOCKING_CLOSE. Please use true/false. Will not "
                     "block on close.");
    }
  }
  CloudLogPrintf(LOG_DEBUG, "Upstream pool: threads %u files %u block on close: %d cache: %llu MiB", s.threads,
                 static_cast<unsigned>(s.maxOpenUploads), s.blockOnClose ? 1 : 0,
                 static_cast<unsigned long long>(s.cacheBytes / kMiB));
  return s;
}

UpstreamSettings UpstreamSettings::FromSystem() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  struct sysinfo info {};
  uint64_t ram = sysinfo(&info) == 0 ? static_cast<uint64_t>(info.totalram) * info.mem_unit : 0;
  Environment env{GetEnv("TAVO_UPLOAD_CACHE_GB"), GetEnv("TAVO_UPLOAD_THREADS"), GetEnv("TAVO_UPLOAD_FILES"),
                  GetEnv("TAVO_UPLOAD_BLOCKING_CLOSE")};
  return Compute(cores, ram, env);
}

UpstreamPool::UpstreamPool(const UpstreamSettings& settings, SharedGeneralPool general)
    : settings_(settings),
      ownGenPool_(general.pool ? nullptr : std::make_unique<ThreadPool>("gen_pool", settings.threads, 1)),
      genPool_(general.pool ? general.pool : ownGenPool_.get()),
      queueMutex_(general.queueMutex ? general.queueMutex : &enqueueMutex_),
      crtPool_(std::make_unique<ThreadPool>("crt_pool", settings.OverflowThreads(), 1)) {}

UpstreamPool::~UpstreamPool() {
  // A shared general pool also runs other layers' work (mkdir writes,
  // delete jobs): it is drained like our own but stays for them.
  genPool_->RunDelayedNowAndWait();
  crtPool_->RunDelayedNowAndWait();
  ownGenPool_.reset();
  crtPool_.reset();
  for (auto& [size, sizeClass] : sizeClasses_) {
    for (auto& [grant, buffer] : sizeClass->freeBuffers) FreePartBuffer(buffer, size);
    // Buffers still in use belong to handlers that outlived the pool: they
    // are lost with the process, never freed under a borrower.
  }
}

UpstreamPool::SizeClass& UpstreamPool::ClassOf(uint64_t size) {
  std::unique_ptr<SizeClass>& entry = sizeClasses_[size];
  if (!entry) {
    entry = std::make_unique<SizeClass>();
    entry->bufferSize = size;
  }
  return *entry;
}

void UpstreamPool::EvictKept(uint64_t bytes) {
  std::lock_guard<std::mutex> book(bookMutex_);
  uint64_t evicted = 0;
  while (evicted < bytes && !keptBuffers_.empty()) {
    auto oldest = keptBuffers_.begin();
    SizeClass& sizeClass = ClassOf(oldest->second.size);
    {
      std::lock_guard<std::mutex> lock(sizeClass.mutex);
      auto found = sizeClass.freeBuffers.find(oldest->first);
      if (found != sizeClass.freeBuffers.end()) {
        FreePartBuffer(found->second, oldest->second.size);
        sizeClass.freeBuffers.erase(found);
      }
      sizeClass.spares.erase(oldest->first);
    }
    grantedBytes_ -= oldest->second.size;
    evicted += oldest->second.size;
    keptBuffers_.erase(oldest);
  }
}

std::pair<uint64_t, char*> UpstreamPool::GrantBuffer(uint64_t size, uint64_t heldParts) {
  std::unique_lock<std::mutex> grantLock(grantMutex_);
  SizeClass& sizeClass = ClassOf(size);
  auto hasFree = [&sizeClass] {
    std::lock_guard<std::mutex> lock(sizeClass.mutex);
    return !sizeClass.freeBuffers.empty();
  };
  auto hasKept = [this] {
    std::lock_guard<std::mutex> book(bookMutex_);
    return !keptBuffers_.empty();
  };
  // A spare already being made comes sooner than a buffer made here. Only
  // one under way is waited for: a queued one may sit behind the caller's
  // own task on "gen_pool", and waiting for it could wait for ever.
  while (!hasFree() && sizeClass.sparesStarted > 0) grantCond_.wait_for(grantLock, kGrantRecheck);
  while (!HasRoom(size) && !hasFree()) {
    if (hasKept()) {
      EvictKept(size);
      continue;
    }
    if (inFlightBytes_.load() <= 0) {
      CloudLogPrintf(LOG_DEBUG, "No available upload buffers, switching to delta writes");
      return {0, nullptr};
    }
    grantCond_.wait_for(grantLock, kGrantRecheck, [&] { return HasRoom(size) || hasKept(); });
  }

  uint64_t grant = 0;
  char* buffer = nullptr;
  uint32_t spares = 0;
  {
    std::lock_guard<std::mutex> book(bookMutex_);
    grant = nextGrant_++;
    size_t inUse = 0, free = 0;
    {
      std::lock_guard<std::mutex> lock(sizeClass.mutex);
      if (!sizeClass.freeBuffers.empty()) {
        auto reused = sizeClass.freeBuffers.begin();
        buffer = reused->second;
        keptBuffers_.erase(reused->first);
        sizeClass.spares.erase(reused->first);
        sizeClass.freeBuffers.erase(reused);
        sizeClass.inUse[buffer] = grant;
      }
    }
    const bool fresh = !buffer;
    if (fresh) {
      buffer = NewPartBuffer(size);
      grantedBytes_ += size;
    }
    {
      std::lock_guard<std::mutex> lock(sizeClass.mutex);
      if (fresh) sizeClass.inUse[buffer] = grant;
      inUse = sizeClass.inUse.size();
      free = sizeClass.freeBuffers.size();
    }
    grantSizes_[grant] = size;
    // A third buffer of a size made while two are in use is a writer
    // ahead of its uploads: it will want more, faster than they come back.
    if (fresh && inUse >= 3) sizeClass.wantsSpares = true;
    if (sizeClass.wantsSpares) spares = ReserveSpares(sizeClass, inUse, free, heldParts);
  }
  grantLock.unlock();
  for (uint32_t i = 0; i < spares; ++i) EnqueueGeneral([this, &sizeClass] { MakeSpare(sizeClass); });
  return {grant, buffer};
}

uint32_t UpstreamPool::ReserveSpares(SizeClass& sizeClass, size_t inUse, size_t free, uint64_t heldParts) {
  const uint64_t size = sizeClass.bufferSize;
  uint32_t reserved = 0;
  while (free + sizeClass.sparesMaking < kSpareBuffers && inUse + free + sizeClass.sparesMaking < heldParts &&
         HasRoom(size)) {
    ++sizeClass.sparesMaking;
    ++reserved;
    grantedBytes_ += size;  // its room is taken now, so that grants meanwhile leave it
  }
  return reserved;
}

void UpstreamPool::MakeSpare(SizeClass& sizeClass) {
  const uint64_t size = sizeClass.bufferSize;
  {
    std::lock_guard<std::mutex> grantLock(grantMutex_);
    ++sizeClass.sparesStarted;
  }
  char* buffer = nullptr;
  try {
    buffer = NewPartBuffer(size);
    FaultIn(buffer, size);
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
  }
  std::lock_guard<std::mutex> grantLock(grantMutex_);
  std::lock_guard<std::mutex> book(bookMutex_);
  --sizeClass.sparesMaking;
  --sizeClass.sparesStarted;
  bool writing = false;
  {
    std::lock_guard<std::mutex> lock(sizeClass.mutex);
    writing = !sizeClass.inUse.empty();
  }
  if (buffer && writing) {
    KeepSpare(sizeClass, buffer);
  } else {
    // Failed, or the writer is done: nobody is left to take it.
    if (buffer) FreePartBuffer(buffer, size);
    grantedBytes_ -= size;
    if (!writing && sizeClass.sparesMaking == 0) FreeSpares(sizeClass);
  }
  grantCond_.notify_all();
}

bool UpstreamPool::KeepsReleasedAsSpare(SizeClass& sizeClass) {
  std::lock_guard<std::mutex> lock(sizeClass.mutex);
  return sizeClass.wantsSpares && sizeClass.freeBuffers.size() + sizeClass.sparesMaking < kSpareBuffers &&
         sizeClass.inUse.size() + sizeClass.freeBuffers.size() + sizeClass.sparesMaking < kHeldWindowParts;
}

void UpstreamPool::KeepSpare(SizeClass& sizeClass, char* buffer) {
  // Kept as a released buffer is, under a grant of its own: the next grant
  // of its size takes it, a grant that needs room may evict it.
  const uint64_t grant = nextGrant_++;
  grantSizes_[grant] = sizeClass.bufferSize;
  keptBuffers_.emplace(grant, GrantedBuffer{sizeClass.bufferSize, buffer, 0});
  std::lock_guard<std::mutex> lock(sizeClass.mutex);
  sizeClass.freeBuffers.emplace(grant, buffer);
  sizeClass.spares.insert(grant);
}

void UpstreamPool::FreeSpares(SizeClass& sizeClass) {
  std::lock_guard<std::mutex> lock(sizeClass.mutex);
  for (uint64_t grant : sizeClass.spares) {
    auto found = sizeClass.freeBuffers.find(grant);
    if (found == sizeClass.freeBuffers.end()) continue;
    FreePartBuffer(found->second, sizeClass.bufferSize);
    sizeClass.freeBuffers.erase(found);
    keptBuffers_.erase(grant);
    grantSizes_.erase(grant);
    grantedBytes_ -= sizeClass.bufferSize;
  }
  sizeClass.spares.clear();
  sizeClass.wantsSpares = false;
}

void UpstreamPool::ReleaseBuffer(const GrantedBuffer& buffer, bool keep) {
  ++progress_;
  std::lock_guard<std::mutex> grantLock(grantMutex_);
  std::lock_guard<std::mutex> book(bookMutex_);
  inFlightBytes_ -= static_cast<int64_t>(buffer.size);
  auto found = sizeClasses_.find(buffer.size);
  if (found == sizeClasses_.end()) return;
  SizeClass& sizeClass = *found->second;
  {
    std::lock_guard<std::mutex> lock(sizeClass.mutex);
    auto used = sizeClass.inUse.find(buffer.data);
    if (used == sizeClass.inUse.end()) return;
    uint64_t grant = used->second;
    sizeClass.inUse.erase(used);
    if (keep) {
      sizeClass.freeBuffers.emplace(grant, buffer.data);
      keptBuffers_.emplace(grant, buffer);
    } else {
      grantSizes_.erase(grant);
    }
  }
  if (!keep) {
    if (KeepsReleasedAsSpare(sizeClass)) {
      KeepSpare(sizeClass, buffer.data);
    } else {
      FreePartBuffer(buffer.data, buffer.size);
      grantedBytes_ -= buffer.size;
    }
  }
  // The writer is done or no longer ahead: its spares would only hold memory.
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(sizeClass.mutex);
    idle = sizeClass.inUse.empty();
  }
  if (idle && sizeClass.sparesMaking == 0) FreeSpares(sizeClass);
  grantCond_.notify_one();
  reclaimCond_.notify_all();
}

std::unique_ptr<GrantedBuffer> UpstreamPool::WaitBuffer(uint64_t grant) {
  std::unique_lock<std::mutex> book(bookMutex_);
  auto sized = grantSizes_.find(grant);
  if (sized == grantSizes_.end()) return nullptr;
  auto found = sizeClasses_.find(sized->second);
  if (found == sizeClasses_.end()) return nullptr;
  SizeClass& sizeClass = *found->second;
  auto inUseUnderGrant = [&sizeClass, grant] {
    std::lock_guard<std::mutex> lock(sizeClass.mutex);
    for (const auto& [buffer, owner] : sizeClass.inUse)
      if (owner == grant) return true;
    return false;
  };
  reclaimCond_.wait(book, [&] { return !inUseUnderGrant(); });
  auto kept = keptBuffers_.find(grant);
  if (kept == keptBuffers_.end()) return nullptr;
  std::lock_guard<std::mutex> lock(sizeClass.mutex);
  auto free = sizeClass.freeBuffers.find(grant);
  if (free == sizeClass.freeBuffers.end() || free->second != kept->second.data) return nullptr;
  sizeClass.inUse[free->second] = grant;
  sizeClass.freeBuffers.erase(free);
  auto result = std::make_unique<GrantedBuffer>(kept->second);
  keptBuffers_.erase(kept);
  return result;
}

uint64_t UpstreamPool::GrantedBytes() {
  std::lock_guard<std::mutex> lock(grantMutex_);
  return grantedBytes_;
}

void UpstreamPool::AcquireFileSlot(bool wait) {
  std::unique_lock<std::mutex> lock(filesMutex_);
  if (wait)
    filesCond_.wait(lock, [this] { return openUploads_ < static_cast<uint32_t>(settings_.maxOpenUploads); });
  ++openUploads_;
}

void UpstreamPool::FileClosed() {
  int64_t now = SteadyNs();
  if (lastReportNs_ == 0) lastReportNs_ = now;
  if (now - lastReportNs_ > 1000000000) {
    std::lock_guard<std::mutex> lock(filesMutex_);
    CloudLogPrintf(LOG_DEBUG, "TRANSFERRED: total:%d last %.2fs:%d OPEN FILES: %d\n",
                   static_cast<int>(finishedUploads_), static_cast<double>(now - lastReportNs_) / 1e9,
                   static_cast<int>(finishedUploads_ - finishedAtLastReport_), static_cast<int>(openUploads_));
    lastReportNs_ = now;
    finishedAtLastReport_ = finishedUploads_;
  }
  ++finishedUploads_;
  ++progress_;
  std::lock_guard<std::mutex> lock(filesMutex_);
  if (openUploads_ > 0) --openUploads_;
  filesCond_.notify_all();
}

void UpstreamPool::WaitTransfers() {
  std::unique_lock<std::mutex> lock(filesMutex_);
  while (openUploads_ != 0) filesCond_.wait_for(lock, kTransferRecheck);
}

bool UpstreamPool::WaitTransfersWhileMoving(std::chrono::milliseconds quiet) {
  std::unique_lock<std::mutex> lock(filesMutex_);
  uint64_t seen = progress_.load();
  auto lastMove = std::chrono::steady_clock::now();
  while (openUploads_ != 0) {
    filesCond_.wait_for(lock, kTransferRecheck);
    auto now = std::chrono::steady_clock::now();
    if (progress_.load() != seen) {
      seen = progress_.load();
      lastMove = now;
    } else if (now - lastMove >= quiet) {
      return false;
    }
  }
  return true;
}

void UpstreamPool::EnqueueOn(ThreadPool& pool, ThreadPool::TimePoint start, std::function<void()> task) {
  // The future is dropped on purpose: part tasks report through their handler.
  (void)pool.enqueueWithStartTime(start, std::move(task));
}

void UpstreamPool::EnqueuePart(std::function<void()> task) { EnqueuePartDelayed(0, std::move(task)); }

void UpstreamPool::EnqueuePartDelayed(int delayMs, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(*queueMutex_);
  ThreadPool::TimePoint start{};
  if (delayMs > 0) start = ThreadPool::Now() + std::chrono::milliseconds(delayMs);
  bool generalHasRoom = genPool_->IdleWorkers() > 0 || genPool_->ThreadsCreated() < genPool_->MaxThreads();
  EnqueueOn(generalHasRoom ? *genPool_ : *crtPool_, start, std::move(task));
}

void UpstreamPool::EnqueueGeneral(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(*queueMutex_);
  EnqueueOn(*genPool_, ThreadPool::TimePoint{}, std::move(task));
}
