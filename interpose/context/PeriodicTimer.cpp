/*
 * Start runs Loop on a new thread, which waits on the condition variable between callbacks; Stop
 * raises the shared flag, wakes the wait and joins.
 */
#include "interpose/context/PeriodicTimer.h"

#include <pthread.h>
#include <signal.h>

void PeriodicTimer::Start(std::chrono::milliseconds period, std::function<void()> callback) {
  // Assigning to a thread that is still joinable would terminate the process, so a running timer
  // is joined first.
  Stop();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this, period, cb = std::move(callback)]() mutable { Loop(period, cb); });
}

void PeriodicTimer::Loop(std::chrono::milliseconds period, std::function<void()> callback) {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stop_) {
    if (wake_.wait_for(guard, period, [this] { return stop_; })) break;
    // Released during the callback, so Stop can set the flag meanwhile.
    guard.unlock();
    callback();
    guard.lock();
  }
}

void PeriodicTimer::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PeriodicTimer::Running() { return thread_.joinable(); }
