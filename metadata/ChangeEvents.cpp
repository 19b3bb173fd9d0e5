// Change-event collectors and the process's event sink.
#include "metadata/ChangeEvents.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
std::shared_ptr<ChangeEventSink> g_sink;  // guarded by g_sinkMutex

std::shared_ptr<ChangeEventSink> CurrentSink() {
  std::lock_guard<std::mutex> hold(g_sinkMutex);
  return g_sink;
}

std::string WithoutTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

}  // namespace

ChangeEventSink SetChangeEventSink(ChangeEventSink sink) {
  std::lock_guard<std::mutex> hold(g_sinkMutex);
  ChangeEventSink old = g_sink ? *g_sink : ChangeEventSink{};
  g_sink = sink ? std::make_shared<ChangeEventSink>(std::move(sink)) : nullptr;
  return old;
}

ScCollectNotification::ScCollectNotification(bool skip) : enabled_(!skip && CurrentSink() != nullptr) {}

void ScCollectNotification::RecordEvent(const std::string& path, uint32_t type, bool isDirectory, int64_t size,
                                        uint64_t timeUs) {
  if (!enabled_) return;
  ChangeEvent e{WithoutTrailingSlash(path), "", type, isDirectory, size, timeUs};
  if (type == kEventCreated) {
    for (const auto& old : events_)
      if (old.type == kEventCreated && old.path == e.path) return;
  }
  events_.push_back(std::move(e));
}

void ScCollectNotification::RecordRename(const std::string& from, const std::string& to, bool isDirectory) {
  if (!enabled_) return;
  events_.push_back(ChangeEvent{WithoutTrailingSlash(from), WithoutTrailingSlash(to), 0, isDirectory, -1, 0});
}

void ScCollectNotification::FlushNotifications() {
  if (!enabled_) return;
  enabled_ = false;
  if (events_.empty()) return;
  std::vector<ChangeEvent> events;
  events.swap(events_);
  if (auto sink = CurrentSink()) (*sink)(events);
}
