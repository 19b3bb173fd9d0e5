// The registry of watchers and the thread that runs their long polls.
#include "notify/NotificationMonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "cloud/http/CurlTransfer.h"
#include "common/CloudLog.h"
#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"
#include "notify/NotificationConfig.h"
#include "notify/NotificationUri.h"
#include "tools/singletons/CallOnce.h"

namespace {

std::atomic<NotificationMonitor*> g_monitor{nullptr};
tavo::OnceFlag g_monitorOnce;

constexpr auto kStartDelay = std::chrono::milliseconds(200);
constexpr auto kPassPause = std::chrono::milliseconds(100);

}  // namespace

NotificationMonitor::NotificationMonitor(SyncInfoCache* cache, NotificationWatcher::EventSink sink, bool runThread)
    : cache_(cache), sink_(std::move(sink)) {
  multi_ = tavo::http::NewMultiHandle();
  if (!multi_) throw std::runtime_error("Failed to initialize curl multi handle");
  if (real_pipe2(pipe_, O_CLOEXEC) != 0) {
    curl_multi_cleanup(multi_);
    throw std::runtime_error("Failed to create wake pipe");
  }
  // Out of the numbers a program takes for its own (see PrivateRange.h).
  for (int& fd : pipe_) fd = MoveToPrivateRange(fd);
  if (!runThread) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    curl_multi_cleanup(multi_);
    (void)ClosePrivateFd(pipe_[0]);
    (void)ClosePrivateFd(pipe_[1]);
    throw;
  }
}

NotificationMonitor::~NotificationMonitor() { Cleanup(); }

NotificationMonitor* NotificationMonitor::Instance() {
  EnsureInstance();
  return g_monitor.load();
}

void NotificationMonitor::EnsureInstance() {
  try {
    tavo::CallOnce(g_monitorOnce, [] { g_monitor.store(new NotificationMonitor); });
  } catch (const std::exception& e) {
    // The guard stays open: a later call tries again.
    CloudLogPrintf(LOG_WARNING, "[NotificationMonitor] cannot start: %s", e.what());
  }
}

void NotificationMonitor::DestroyInstance() {
  NotificationMonitor* monitor = g_monitor.exchange(nullptr);
  delete monitor;  // its destruction runs Cleanup
}

void NotificationMonitor::AbandonInChild() {
  // The inherited object's thread does not exist here and its pipe and
  // transfers are the parent's: it is left as it is, never cleaned up.
  g_monitor.store(nullptr);
  g_monitorOnce = tavo::OnceFlag{};
}

void NotificationMonitor::WriteWake(char byte) {
  if (pipe_[1] >= 0) (void)real_write(pipe_[1], &byte, 1);
}

void NotificationMonitor::Wake() { WriteWake('W'); }

bool NotificationMonitor::CancelRemoval(const std::string& key) {
  for (auto it = removals_.begin(); it != removals_.end(); ++it) {
    if (*it != key) continue;
    removals_.erase(it);
    counts_[key] = 1;
    return true;
  }
  return false;
}

NotificationMonitor::Creation NotificationMonitor::CreateWatcher(const std::string& key,
                                                                 std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<NotificationWatcher> made;
  lock.unlock();
  try {
    // Outside the mutex: reading the bucket's sync info may take the
    // network and a pause, and must not stall other registrations.
    made = std::make_unique<NotificationWatcher>(key, cache_, sink_);
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "Failed to create watcher for '%s'", key.c_str());
  }
  lock.lock();
  if (!made) return Creation::kFailed;
  if (watchers_.count(key)) return Creation::kPresent;  // another thread was first; ours goes
  if (stop_.load()) return Creation::kFailed;
  try {
    made->Prepare();
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "Failed to create watcher for '%s'", key.c_str());
    return Creation::kFailed;
  }
  watchers_.emplace(key, std::move(made));
  counts_[key] = 1;
  startList_.push_back(key);
  wake_.notify_one();
  return Creation::kCreated;
}

bool NotificationMonitor::RegisterWatcher(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  bool result = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    bool created = false;
    if (!watchers_.count(key)) {
      Creation c = CreateWatcher(key, lock);
      if (c == Creation::kCreated) {
        CloudLogPrintf(LOG_DEV, "Registered watcher for: %s", key.c_str());
        created = result = true;
      } else if (c == Creation::kFailed) {
        return false;
      }
    }
    if (!created) {
      if (CancelRemoval(key)) {
        CloudLogPrintf(LOG_DEV, "Cancelled pending unregistration for: %s", key.c_str());
      } else {
        ++counts_[key];
      }
      result = true;
    }
  }
  if (result) WriteWake('W');
  return result;
}

bool NotificationMonitor::EnsureWatcher(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (CancelRemoval(key)) {
      CloudLogPrintf(LOG_DEV, "EnsureWatcher: cancelled pending unregistration for: %s", key.c_str());
      return true;
    }
    if (watchers_.count(key)) return true;
    Creation c = CreateWatcher(key, lock);
    if (c == Creation::kFailed) return false;
    if (c == Creation::kPresent) {
      if (CancelRemoval(key))
        CloudLogPrintf(LOG_DEV, "EnsureWatcher: cancelled pending unregistration for: %s", key.c_str());
      return true;
    }
    CloudLogPrintf(LOG_DEV, "EnsureWatcher: registered watcher for: %s", key.c_str());
  }
  WriteWake('W');
  return true;
}

void NotificationMonitor::UnregisterWatcher(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto count = counts_.find(key);
    if (!watchers_.count(key) || count == counts_.end()) {
      CloudLogPrintf(LOG_WARNING, "Trying to unregister non-existant watcher: %s", key.c_str());
      return;
    }
    if (--count->second > 0) {
      CloudLogPrintf(LOG_DEV, "Unregistered watcher for: %s, %lu remaining", key.c_str(),
                     static_cast<unsigned long>(count->second));
      return;
    }
    counts_.erase(count);
    removals_.push_back(key);
    CloudLogPrintf(LOG_DEV, "Scheduled deferred unregistration of watcher for: %s", key.c_str());
  }
  WriteWake('W');
}

void NotificationMonitor::LoadConfig() {
  // A file that does not open, or holds no such array, registers nothing.
  for (const std::string& uri : LoadConfiguredUris("NotificationMonitor", "watchers").value_or(std::vector<std::string>{})) {
    try {
      (void)RegisterWatcher(uri);
    } catch (const std::exception& e) {
      CloudLogPrintf(LOG_WARNING, "Failed to init notif watcher for uri '%s' because of e '%s'", uri.c_str(),
                     e.what());
    }
  }
}

int64_t NotificationMonitor::ReferenceCount(const std::string& uri) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = counts_.find(CanonicalNotificationUri(uri));
  return it == counts_.end() ? 0 : it->second;
}

bool NotificationMonitor::HasWatcher(const std::string& uri) {
  std::lock_guard<std::mutex> hold(mutex_);
  return watchers_.count(CanonicalNotificationUri(uri)) != 0;
}

void NotificationMonitor::AddPendingHandles() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const std::string& key : startList_) {
    auto it = watchers_.find(key);
    if (it == watchers_.end() || it->second->InMulti()) continue;
    CloudLogPrintf(LOG_DEV, "[NotificationMonitor] Adding curl handle for: '%s'", key.c_str());
    CURLMcode code = curl_multi_add_handle(multi_, it->second->Handle());
    if (code != CURLM_OK) {
      CloudLogPrintf(LOG_WARNING, "Failed to add handle to multi for '%s': %s", key.c_str(),
                     curl_multi_strerror(code));
      watchers_.erase(it);
      counts_.erase(key);
      continue;
    }
    it->second->SetInMulti(true);
  }
  startList_.clear();
}

void NotificationMonitor::CompleteDeferredUnregistrations() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const std::string& key : removals_) {
    auto it = watchers_.find(key);
    if (it == watchers_.end()) continue;
    if (it->second->InMulti()) {
      (void)curl_multi_remove_handle(multi_, it->second->Handle());
      it->second->SetInMulti(false);
    }
    watchers_.erase(it);
    CloudLogPrintf(LOG_DEV, "Completed deferred unregistration of watcher for: %s", key.c_str());
  }
  removals_.clear();
}

void NotificationMonitor::RestartFinished() {
  std::lock_guard<std::mutex> hold(mutex_);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    long status = 0;
    (void)curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    const int code = static_cast<int>(message->data.result);
    auto it = watchers_.begin();
    while (it != watchers_.end() && it->second->Handle() != message->easy_handle) ++it;
    if (it == watchers_.end()) {
      CloudLogPrintf(LOG_WARNING, "[NotificationMonitor] curl easy handle finished (code=%d, http=%ld) but no watcher found",
                     code, status);
      continue;
    }
    NotificationWatcher& watcher = *it->second;
    (void)curl_multi_remove_handle(multi_, watcher.Handle());
    watcher.SetInMulti(false);
    CloudLogPrintf(LOG_DEV, "[NotificationMonitor] curl easy handle finished (code=%d, http=%ld) for '%s'", code,
                   status, it->first.c_str());
    if (stop_.load()) continue;
    watcher.OnTransferDone(status);
    try {
      watcher.Prepare();
    } catch (const std::exception& e) {
      CloudLogPrintf(LOG_WARNING, "[NotificationMonitor] Failed to prepare watcher '%s' for restart: %s",
                     it->first.c_str(), e.what());
      continue;
    }
    CURLMcode added = curl_multi_add_handle(multi_, watcher.Handle());
    if (added != CURLM_OK) {
      CloudLogPrintf(LOG_WARNING, "[NotificationMonitor] Failed to re-add watcher '%s': %s", it->first.c_str(),
                     curl_multi_strerror(added));
      continue;
    }
    watcher.SetInMulti(true);
    CloudLogPrintf(LOG_DEV, "[NotificationMonitor] Restarted watcher '%s'", it->first.c_str());
  }
}

void NotificationMonitor::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, pause, [this] { return stop_.load(); });
}

void NotificationMonitor::Run() {
  Pause(kStartDelay);
  while (!stop_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (watchers_.empty()) {
        CloudLogPrintf(LOG_DEV, "[NotificationMonitor] No watchers, waiting for watchers to be added...");
        wake_.wait(lock, [this] { return !watchers_.empty() || stop_.load(); });
        if (stop_.load()) break;
        CloudLogPrintf(LOG_DEV, "[NotificationMonitor] Resuming monitoring with %lu watchers",
                       static_cast<unsigned long>(watchers_.size()));
      }
    }
    AddPendingHandles();
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_, &running);
    if (code != CURLM_OK) {
      CloudLogPrintf(LOG_WARNING, "curl_multi_perform failed: %s", curl_multi_strerror(code));
      break;
    }
    CompleteDeferredUnregistrations();
    RestartFinished();
    if (running > 0 && !stop_.load()) {
      curl_waitfd wakeFd{};
      wakeFd.fd = pipe_[0];
      wakeFd.events = CURL_WAIT_POLLIN;
      int ready = 0;
      code = curl_multi_wait(multi_, &wakeFd, 1, kWaitMs, &ready);
      if (code != CURLM_OK) CloudLogPrintf(LOG_WARNING, "curl_multi_wait failed: %s", curl_multi_strerror(code));
      if (ready > 0 && (wakeFd.revents & CURL_WAIT_POLLIN)) {
        char bytes[8];
        if (real_read(pipe_[0], bytes, sizeof bytes) < 0)
          CloudLogPrintf(LOG_WARNING, "Failed to read from wake pipe: %s", std::strerror(errno));
      }
      if (stop_.load()) break;
    }
    Pause(kPassPause);
  }
  CloudLogPrintf(LOG_DEV, "Exited NotificationMonitor internal thread!");
}

void NotificationMonitor::Cleanup() {
  if (!multi_) return;
  CloudLogPrintf(LOG_DEV, "[NotificationMonitor] Cleaning up watchers");
  stop_.store(true);
  {
    // Under the mutex, so the thread cannot miss the signal between its
    // check and its wait.
    std::lock_guard<std::mutex> hold(mutex_);
    wake_.notify_one();
  }
  if (pipe_[1] >= 0) {
    const char byte = 'X';
    if (real_write(pipe_[1], &byte, 1) < 0)
      CloudLogPrintf(LOG_ERROR, "[NotificationMonitor] Failed to write to wake pipe: %s", std::strerror(errno));
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [key, watcher] : watchers_) {
      if (!watcher->InMulti()) continue;
      (void)curl_multi_remove_handle(multi_, watcher->Handle());
      watcher->SetInMulti(false);
    }
    watchers_.clear();
    counts_.clear();
    startList_.clear();
    removals_.clear();
  }
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (int& fd : pipe_) {
    if (fd >= 0) (void)real_close(fd);
    fd = -1;
  }
  CloudLogPrintf(LOG_DEV, "[NotificationMonitor] Cleaned up watchers");
}
