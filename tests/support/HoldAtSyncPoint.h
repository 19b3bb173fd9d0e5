// A sync-point handler that stops the thread reaching a named point until
// the test releases it; the other points pass.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/SyncPoint.h"

namespace tavo::test {

class HoldAtSyncPoint : public tavo::SyncPointHandler {
 public:
  explicit HoldAtSyncPoint(std::string name) : name_(std::move(name)) {}
  void Reached(std::string_view name) override {
    if (name != name_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void WaitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false, released_ = false;
};

}  // namespace tavo::test
