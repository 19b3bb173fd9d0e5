#include "interpose/context/descriptors/ClosingPaths.h"

#include "common/CloudLog.h"

void ClosingPaths::SetInClosing(const std::string& path) {
  WaitForClose(path);
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return entries_.count(path) == 0; });
  auto closing = std::make_shared<std::mutex>();
  entries_[path] = closing;
  CloudLogPrintf(LOG_TRACE, "SetInClosing for %s", path.c_str());
  closing->lock();
}

void ClosingPaths::SetCloseCompleted(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  CloudLogPrintf(LOG_TRACE, "SetCloseCompleted for %s", path.c_str());
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  std::shared_ptr<std::mutex> closing = it->second;
  entries_.erase(it);
  closing->unlock();
  changed_.notify_all();
}

void ClosingPaths::WaitForClose(const std::string& path) {
  std::shared_ptr<std::mutex> closing;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    closing = it->second;
  }
  CloudLogPrintf(LOG_TRACE, "Waiting for %s to close", path.c_str());
  closing->lock();
  closing->unlock();
}
