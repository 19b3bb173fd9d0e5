// ThreadPool: a named pool of worker threads that run queued callables, each
// no earlier than its start time, so one pool serves immediate and delayed
// work. Workers are created on demand up to the maximum, are named after the
// pool with a number appended ("gen_pool1", "gen_pool2", ...), block every
// signal but SIGSEGV, and live until the pool stops. Any thread may enqueue;
// Stop and the destructor must not run on one of the pool's own workers.
// Lock order: queue mutex, then sleep or idle mutex; the threads mutex alone.
// RunOnPool runs one batch of jobs on a pool of its own and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class ThreadPool {
 public:
  using Clock = std::chrono::system_clock;
  // Microseconds since the epoch; the epoch itself (0) means "due at once".
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  struct Task {
    TimePoint start;
    std::function<void()> run;  // a packaged task: results and exceptions go to its future
  };

  // Starts `initialThreads` workers at once (not checked against the maximum).
  ThreadPool(std::string name, int64_t maxThreads, int64_t initialThreads = 0);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops taking tasks and joins every worker. Without discard every queued
  // task still runs (delayed ones at their time); with discard the queued
  // tasks are dropped and their futures report a broken promise.
  virtual void Stop(bool discard);
  virtual ~ThreadPool();

  // Runs f(args...) on a worker not before `start`; the arguments are bound
  // by value (std::ref passes a reference). Throws std::runtime_error
  // "enqueue on stopped ThreadPool" once the pool is stopping, and the
  // std::system_error of a failed thread creation.
  template <typename F, typename... Args>
  auto enqueueWithStartTime(TimePoint start, F&& f, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [f = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
          return std::apply(f, bound);
        });
    std::future<Result> future = task->get_future();
    Enqueue(start, [task] { (*task)(); });
    return future;
  }

  static TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

  // Makes every queued task due at once, waits until the pool is idle, then
  // returns to normal scheduling.
  virtual void RunDelayedNowAndWait();
  // Returns once no task runs and none is queued.
  virtual void WaitIdle();

  const std::string& Name() const { return name_; }
  int64_t ThreadsCreated() const { return threadsCreated_.load(); }
  int64_t MaxThreads() const { return maxThreads_.load(); }
  // The maximum becomes n, or the number of workers already started when
  // that is larger: a running worker is never taken away.
  void SetMaxThreadsKeepingRunning(int64_t n);
  // Workers waiting for a task (a snapshot; may be negative while tasks
  // are being handed out).
  int64_t IdleWorkers() const { return freeWorkers_.load(); }

 protected:
  // Admission rules for subclasses. HasWorkOrStopping runs under the queue
  // mutex; a waiting worker wakes for work only when it holds.
  virtual bool HasWorkOrStopping();
  virtual void TaskStarted();
  virtual void TaskFinished();
  // Called after a delayed task was put back, to give back what
  // TaskStarted took; runs under the queue mutex.
  virtual void ReleaseTaskSlot();

  std::condition_variable workCondition_;
  std::mutex queueMutex_;

 private:
  void Enqueue(TimePoint start, std::function<void()> run);
  void AddWorker();
  void StartWorkerThread(const std::string& threadName);
  void WorkerMain();

  std::atomic<int64_t> threadsCreated_{0};
  std::atomic<int64_t> freeWorkers_{0};  // may go negative
  std::atomic<int64_t> maxThreads_;  // changed under threadsMutex_, read anywhere
  std::mutex threadsMutex_;
  std::vector<std::thread> workers_;  // guarded by threadsMutex_
  std::deque<Task> queue_;            // guarded by queueMutex_
  std::atomic<size_t> queued_{0};     // queue_.size(), readable without the queue mutex
  bool stopping_ = false;             // guarded by queueMutex_
  std::atomic<bool> runDelayedNow_{false};
  std::atomic<bool> joining_{false};  // set by Stop: no worker may be added after its joins
  std::mutex idleMutex_;
  std::condition_variable idleCondition_;
  std::mutex sleepMutex_;
  std::condition_variable sleepCondition_;
  // Bumped (under the sleep mutex) whenever sleepers are asked to
  // give their delayed task back; a worker compares it with the value it saw
  // when it took the task, so a request made before it began to sleep is not
  // lost.
  std::atomic<uint64_t> sleepWakeups_{0};
  int64_t runningTasks_ = 0;  // guarded by idleMutex_
  bool idle_ = true;          // guarded by idleMutex_
  std::string name_;
};

// Runs every job, on a pool named `name` of up to `workers` threads when
// there are 2 or more, else in order on the calling thread. Returns once
// all have run; false when any returned false.
[[nodiscard]] bool RunOnPool(const char* name, unsigned workers, const std::vector<std::function<bool()>>& jobs);
