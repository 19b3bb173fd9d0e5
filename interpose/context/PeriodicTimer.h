// PeriodicTimer: one unnamed thread that calls a callback every period
// until Stop. Stop sets the stop flag under the mutex, wakes the thread and
// joins it; the callback never runs after Stop returns. Stop is idempotent
// and must not be called from the callback. The thread blocks every signal
// but SIGSEGV, as the library's other workers do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() { Stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void Start(std::chrono::milliseconds period, std::function<void()> callback);
  void Stop();
  [[nodiscard]] bool Running();

 private:
  void Loop(std::chrono::milliseconds period, std::function<void()> callback);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};
