// FileSyncManager: applies the change events another machine published for
// a watched location to this process's metadata cache, so that the next
// stat or listing sees the change without waiting for the cache to expire.
// It changes nothing but the cache, and every change it makes carries the
// origin "received" (kOriginNotification), so an applied event is never
// published again.
//
// The cache of a location is found through a resolver that the process
// installs at start-up (the interposition context's router lives outside
// the engine). The recent-event table lets a directory summary of per-file
// events already applied here be skipped; it has its own mutex, never held
// across a cache call. Called on the notification monitor's thread; any
// thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/FileSyncEvent.h"

class CommonCacheMetadataMap;

// The metadata map of the cloud file system that serves location, and the
// location's inner path there; null when no cloud file system with a map
// serves it.
using EventMetadataResolver = CommonCacheMetadataMap* (*)(const std::string& location, std::string* innerPath);
void SetEventMetadataResolver(EventMetadataResolver resolver);

// a and b joined with exactly one "/" between them (neither empty).
[[nodiscard]] std::string JoinEventPath(const std::string& a, const std::string& b);

class FileSyncManager {
 public:
  FileSyncManager() = delete;
  // base: the watch root of the watcher that received the event (bucket
  // part, "/", path part); the event's paths are relative to it.
  static void HandleEvent(const FileSyncEvent& event, std::string base);
  // Whether a directory event with this creation time summarises per-file
  // events already applied for the directory key (never for time 0).
  [[nodiscard]] static bool IsCorrelatedDirectoryEvent(const std::string& directoryKey, int64_t created);
  // The recent-event table's size and one key's stored times, for tests.
  [[nodiscard]] static size_t RecentKeyCount();
  [[nodiscard]] static size_t RecentTimeCount(const std::string& directoryKey);
  static void ClearRecentEvents();

  static constexpr size_t kTimesPerKey = 64;
  static constexpr size_t kMaxKeys = 256;
};
