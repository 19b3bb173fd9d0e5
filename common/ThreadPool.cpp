#include "common/ThreadPool.h"

#include <algorithm>

#include "common/CloudLog.h"
#include "common/NamedThread.h"

ThreadPool::ThreadPool(std::string name, int64_t maxThreads, int64_t initialThreads)
    : maxThreads_(maxThreads), name_(std::move(name)) {
  workers_.reserve(static_cast<size_t>(maxThreads > 0 ? maxThreads : 0));
  for (int64_t i = 0; i < initialThreads; ++i) AddWorker();
}

ThreadPool::~ThreadPool() { ThreadPool::Stop(false); }

void ThreadPool::AddWorker() {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (joining_.load()) return;  // the enqueue fails on the stopping flag next
  int64_t number = ++threadsCreated_;
  ++freeWorkers_;
  StartWorkerThread(name_ + std::to_string(number));
}

void ThreadPool::StartWorkerThread(const std::string& threadName) {
  // Only SIGSEGV (probes, memory maps) may reach a worker, every other
  // signal stays with the program's threads.
  workers_.push_back(StartNamedThread(threadName, [this] { WorkerMain(); }));
}

void ThreadPool::Enqueue(TimePoint start, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    idle_ = false;
  }
  int64_t free = freeWorkers_--;
  if (free < 1 && threadsCreated_.load() < maxThreads_) AddWorker();

  std::unique_lock<std::mutex> lock(queueMutex_);
  if (stopping_) throw std::runtime_error("enqueue on stopped ThreadPool");
  queue_.push_back(Task{start, std::move(run)});
  queued_ = queue_.size();
  if (freeWorkers_.load() < 1 && threadsCreated_.load() == maxThreads_) {
    // At full capacity: a worker that holds a delayed task puts it back and
    // becomes available.
    std::lock_guard<std::mutex> sleepLock(sleepMutex_);
    ++sleepWakeups_;
    sleepCondition_.notify_one();
  }
  workCondition_.notify_one();
}

void ThreadPool::SetMaxThreadsKeepingRunning(int64_t n) {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  maxThreads_ = std::max(n, threadsCreated_.load());
}

bool ThreadPool::HasWorkOrStopping() { return !queue_.empty() || stopping_; }

void ThreadPool::TaskStarted() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  ++runningTasks_;
}

void ThreadPool::TaskFinished() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  if (--runningTasks_ == 0 && queued_.load() == 0) idle_ = true;
  idleCondition_.notify_all();
}

void ThreadPool::ReleaseTaskSlot() {}

void ThreadPool::WorkerMain() {
  for (;;) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (queue_.empty() && stopping_) return;
    // Asked also while tasks are queued: a subclass may hold queued work
    // back (an in-flight limit).
    workCondition_.wait(lock, [this] { return HasWorkOrStopping(); });
    if (queue_.empty()) {
      if (stopping_) return;
      continue;  // a subclass's predicate may wake us without a task
    }

    TimePoint now = Now();
    auto chosen = queue_.begin();
    if (!runDelayedNow_.load()) {
      auto earliest = queue_.begin();
      chosen = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->start <= now) {
          chosen = it;
          break;
        }
        if (it->start < earliest->start) earliest = it;
      }
      if (chosen == queue_.end()) chosen = earliest;
    }
    // Counted as running before it leaves the queue, so that a waiter for
    // idleness never sees the task in neither place.
    TaskStarted();
    Task task = std::move(*chosen);
    queue_.erase(chosen);
    queued_ = queue_.size();
    uint64_t wakeups = sleepWakeups_.load();
    lock.unlock();

    bool run = true;
    if (task.start > now && !runDelayedNow_.load()) {
      std::unique_lock<std::mutex> sleepLock(sleepMutex_);
      if (Now() < task.start)
        sleepCondition_.wait_until(sleepLock, task.start, [&] { return sleepWakeups_.load() != wakeups; });
      if (Now() < task.start) {
        CloudLogPrintf(LOG_TRACE, "Task sleep interrupted");
        sleepLock.unlock();
        std::lock_guard<std::mutex> queueLock(queueMutex_);
        queue_.push_back(std::move(task));
        queued_ = queue_.size();
        ReleaseTaskSlot();
        run = false;
      }
    }
    if (run) task.run();
    TaskFinished();
    ++freeWorkers_;
  }
}

void ThreadPool::Stop(bool discard) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
    joining_ = true;
    if (discard) {
      queue_.clear();
      queued_ = 0;
    }
    std::lock_guard<std::mutex> sleepLock(sleepMutex_);
    ++sleepWakeups_;
    sleepCondition_.notify_all();
  }
  workCondition_.notify_all();
  std::lock_guard<std::mutex> lock(threadsMutex_);
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
}

void ThreadPool::RunDelayedNowAndWait() {
  {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    runDelayedNow_ = true;
    ++sleepWakeups_;
    sleepCondition_.notify_all();
  }
  WaitIdle();
  runDelayedNow_ = false;
  std::lock_guard<std::mutex> lock(idleMutex_);
  idle_ = true;
}

void ThreadPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(idleMutex_);
  // The counts decide, not the flag alone: an enqueue can clear the flag
  // just before a finishing task sets it again.
  idleCondition_.wait(lock, [this] { return idle_ && queued_.load() == 0 && runningTasks_ == 0; });
}

bool RunOnPool(const char* name, unsigned workers, const std::vector<std::function<bool()>>& jobs) {
  if (workers < 2) {
    bool all = true;
    for (const auto& job : jobs) all = job() && all;
    return all;
  }
  std::atomic<bool> all{true};
  {
    ThreadPool pool(name, workers, 1);
    for (const auto& job : jobs)
      (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [&all, &job] {
        if (!job()) all.store(false);
      });
    pool.Stop(false);
  }
  return all.load();
}
