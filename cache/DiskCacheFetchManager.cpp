// The fetch manager's tasks: the pin pool, file fetches, the cleanup
// thread that removes finished tasks from the repository, waiting for a
// task, and the shutdown.
#include "cache/DiskCacheFetchManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/DiskCache.h"
#include "common/CloudLog.h"
#include "common/DirectIo.h"
#include "common/EnvMap.h"
#include "common/NamedThread.h"
#include "common/ThreadPool.h"

namespace {

// Nested directory pins queue their subdirectories and never wait in a
// worker, but a pool of one would still run a tree one task at a time
// behind a long file fetch.
constexpr int64_t kMinimumWorkers = 2;

int64_t PinPoolSize() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  int64_t size = processors > 0 ? std::min<int64_t>(processors / 2, 10) : 10;
  if (const char* text = GetEnv("TAVO_PIN_THREADS")) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (end != text && value != 0 && errno == 0) size = static_cast<int64_t>(value);
  }
  return std::max(size, kMinimumWorkers);
}

constinit thread_local bool t_readsWholeObject = false;

}  // namespace

DiskCacheFetchManager::WholeObjectReads::WholeObjectReads() { t_readsWholeObject = true; }
DiskCacheFetchManager::WholeObjectReads::~WholeObjectReads() { t_readsWholeObject = false; }
bool DiskCacheFetchManager::ReadsWholeObject() { return t_readsWholeObject; }

DiskCacheFetchManager::DiskCacheFetchManager(bool enabled, Timing timing) : timing_(timing), enabled_(enabled) {
  if (!enabled) return;
  cleanupThread_ = StartNamedThread("dc_fm_cleanup", [this] { CleanupWorker(); });
  try {
    startupThread_ = StartNamedThread("dc_startup", [this] { StartupRestoreWorker(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    cleanupWake_.notify_all();
    cleanupThread_.join();
    throw;
  }
}

DiskCacheFetchManager::~DiskCacheFetchManager() {
  stopping_ = true;
  StopMonitor();
  CancelAllTasks();
  std::unique_lock<std::mutex> lock(mutex_);
  shutdown_ = true;
  lock.unlock();
  cleanupWake_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

void DiskCacheFetchManager::SetClientFS(DiskCachePinSource* source) {
  if (source) source_.store(source);
}

void DiskCacheFetchManager::ClearClientFS(DiskCachePinSource* source) {
  DiskCachePinSource* expected = source;
  (void)source_.compare_exchange_strong(expected, nullptr);  // another file system's stays
}

ThreadPool* DiskCacheFetchManager::PinPool() {
  if (!pool_) pool_ = new ThreadPool("pinning", PinPoolSize(), 1);
  return pool_;
}

void DiskCacheFetchManager::FetchFileInBackground(const std::string& path, std::unique_ptr<DiskCachePinFile> file,
                                                  std::shared_ptr<DiskCache> cache, std::function<void(bool)> onDone) {
  if (!file) {
    onDone(false);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = tasks_.find(path);
  // A cancelled entry only waits for its cleanup: the new request replaces
  // it (the cleanup tells the two apart by their flags). While stopping,
  // nothing new starts (the pool is going): the pin stays in progress.
  const bool closing = shutdown_ || stopping_.load();
  if (closing || (it != tasks_.end() && !it->second->cancelled->load())) {
    lock.unlock();
    if (!closing)
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Task already exists for %s, ignoring duplicate request", path.c_str());
    file->Close();
    return;
  }
  auto task = std::make_shared<TaskInfo>();
  task->cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DiskCachePinFile> shared(std::move(file));
  task->completion = PinPool()
                         ->enqueueWithStartTime(ThreadPool::TimePoint{}, &DiskCacheFetchManager::RunFileFetch, this,
                                                path, shared, std::move(cache), std::move(onDone), task->cancelled)
                         .share();
  tasks_[path] = task;
}

void DiskCacheFetchManager::RunFileFetch(std::string path, std::shared_ptr<DiskCachePinFile> file,
                                         std::shared_ptr<DiskCache> cache, std::function<void(bool)> onDone,
                                         std::shared_ptr<std::atomic<bool>> cancelled) {
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch: started fetch for %s", path.c_str());
  // Page-aligned, so that the reads the disk cache serves go past the
  // page cache as its stores of a pin do (DiskCache::Read).
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(kDirectIoAlignment, kReadSize)),
                                                     &std::free);
  ssize_t got = -1;  // no buffer: failed as a read would
  if (buffer) {
    std::memset(buffer.get(), 0, kReadSize);
    WholeObjectReads wholeObject;
    do {
      got = file->Read(buffer.get(), kReadSize);
    } while (got > 0 && !cancelled->load());
  }
  // A failed read leaves part of the object uncached: only a read that
  // reached the end, uncancelled, completes the pin.
  bool completed = got == 0 && !cancelled->load();
  // The readers store a fetched chunk once its reply has ended, which can
  // come after its bytes were read: the pin holds only once all are down.
  const int64_t size = completed ? file->Size() : -1;
  if (size > 0) {
    auto deadline = std::chrono::steady_clock::now() + timing_.storeWait;
    while (!cache->Holds(0, static_cast<uint64_t>(size)) && !cancelled->load() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!cache->Holds(0, static_cast<uint64_t>(size))) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch: %s read to its end but not all of it was stored",
                     path.c_str());
      completed = false;
    }
  }
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch: finished for %s, completed: %s", path.c_str(),
                 completed ? "true" : "false");
  // A shutdown leaves the pin in progress, for the next process to resume.
  if (completed || !stopping_.load()) onDone(completed);
  // The close stops the file's readers, which took 12 to 150 ms a file in
  // a folder pin of 8 x 128 MiB: the worker that waited for it started
  // the next file that much later. The cleanup thread closes the file,
  // and the task's entry stays until it has.
  QueueForCleanup(path, cancelled, std::move(file), std::move(cache));
}

void DiskCacheFetchManager::CancelFetch(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(path);
  if (it == tasks_.end()) return;
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling background fetch for %s", path.c_str());
  it->second->cancelled->store(true);
}

bool DiskCacheFetchManager::IsFetching(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(path);
  return it != tasks_.end() && it->second->completion.valid();
}

void DiskCacheFetchManager::QueueForCleanup(const std::string& path,
                                            const std::shared_ptr<std::atomic<bool>>& cancelled,
                                            std::shared_ptr<DiskCachePinFile> file, std::shared_ptr<DiskCache> cache) {
  // Without the cleanup thread (no disk cache) nobody else would close it.
  if (file && !enabled_) {
    file->Close();
    CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch: closed client_file for %s", path.c_str());
    file.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cleanupQueue_.push_back({path, cancelled.get(), std::move(file), std::move(cache)});
  }
  CloudLogPrintf(LOG_TRACE, "[Pinning] Queued %s for cleanup", path.c_str());
  cleanupWake_.notify_all();
}

bool DiskCacheFetchManager::CloseQueued(const void* flag) const {
  if (closing_ == flag) return true;
  for (const CleanupEntry& entry : cleanupQueue_)
    if (entry.flag == flag && entry.file) return true;
  return false;
}

void DiskCacheFetchManager::CleanupWorker() {
  CloudLogPrintf(LOG_TRACE, "[Pinning] cleanup worker started");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!shutdown_) {
    cleanupWake_.wait_for(lock, timing_.cleanupPeriod, [this] { return !cleanupQueue_.empty() || shutdown_; });
    while (!cleanupQueue_.empty()) {
      CleanupEntry entry = std::move(cleanupQueue_.front());
      cleanupQueue_.pop_front();
      const std::string& path = entry.path;
      const void* flag = entry.flag;
      if (entry.file) {
        // Closed without the mutex: the close stops the file's readers,
        // which may ask the manager whether their object is being fetched.
        closing_ = flag;
        lock.unlock();
        entry.file->Close();
        CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch: closed client_file for %s", path.c_str());
        entry.file.reset();
        entry.cache.reset();
        lock.lock();
        closing_ = nullptr;
      }
      auto it = tasks_.find(path);
      if (it != tasks_.end() && it->second->cancelled.get() == flag) {
        // The task's last step queued it here: its function returns at once.
        std::shared_future<void> completion = it->second->completion;
        if (completion.valid()) completion.wait();
        tasks_.erase(it);
        CloudLogPrintf(LOG_TRACE, "[Pinning] Cleared %s from task repository", path.c_str());
      }
      cleanupWake_.notify_all();
    }
  }
}

bool DiskCacheFetchManager::WaitForTask(const std::string& path, const std::shared_ptr<TaskInfo>& task,
                                        std::unique_lock<std::mutex>& lock) {
  CloudLogPrintf(LOG_TRACE, "[Pinning] Waiting on %s task to complete", path.c_str());
  bool result = false;
  for (;;) {
    if (shutdown_) break;
    auto it = tasks_.find(path);
    if (it == tasks_.end()) {
      result = true;
      break;
    }
    // A new request took the cancelled task's place: that one is not ours
    // to wait for, only the task it replaced, which ends at its next step.
    if (task && it->second != task) {
      std::shared_future<void> completion = task->completion;
      lock.unlock();  // its last step queues it for cleanup, under the lock
      if (completion.valid()) completion.wait();
      lock.lock();
      // Its file is closed by the cleanup thread after its function returned.
      while (!shutdown_ && CloseQueued(task->cancelled.get())) cleanupWake_.wait_for(lock, timing_.waitSlice);
      result = !shutdown_;
      break;
    }
    cleanupWake_.wait_for(lock, timing_.waitSlice);
  }
  CloudLogPrintf(LOG_TRACE, "[Pinning] Finished waiting on %s", path.c_str());
  return result;
}

void DiskCacheFetchManager::CancelAllTasks() {
  std::unique_lock<std::mutex> lock(mutex_);
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling %llu background fetch tasks",
                 static_cast<unsigned long long>(tasks_.size()));
  for (auto& [path, task] : tasks_) task->cancelled->store(true);
  ThreadPool* pool = pool_;
  pool_ = nullptr;
  if (!pool) return;
  // Workers finishing their tasks need the mutex to queue for cleanup.
  lock.unlock();
  pool->Stop(true);
  delete pool;
}

size_t DiskCacheFetchManager::TaskCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

bool DiskCacheFetchManager::WaitUntilIdle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty()) {
    if (cleanupWake_.wait_until(lock, deadline) == std::cv_status::timeout && !tasks_.empty()) return false;
  }
  return true;
}
