// How the read-ahead object cache recognises a program's walk: runs of
// numbered file names (NumberedSequenceDetector), the split of a path into
// folder and name, and the pruning of old caches from the registry.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

// Remembers the last paths the cache did not know and tells whether they
// count up by one under one prefix (frame0001.exr, frame0002.exr, ...).
// Record and IsSequential lock; Split and Prefix do not (the cache calls
// them under its own mutex).
class NumberedSequenceDetector {
 public:
  explicit NumberedSequenceDetector(size_t capacity, const char* pattern = "(.*?)(\\d+)(\\.\\w+)");

  void Record(const std::string& path);
  // At least three paths, each the previous number plus one, same prefix.
  [[nodiscard]] bool IsSequential();
  // The pattern must match the whole name and the digits fit an int.
  [[nodiscard]] bool Split(const std::string& name, std::string* prefix, int* number) const;
  [[nodiscard]] std::string Prefix(const std::string& name) const;
  [[nodiscard]] size_t HistorySize();

 private:
  size_t capacity_;
  std::deque<std::string> history_;
  std::regex pattern_;
  std::mutex mutex_;
};

// Splits at the last "/": dir is what comes before ("/" when that is
// empty, the whole path without a "/"), base what follows (the whole path
// without a "/"). With makeAbsolute a relative path (no "/" at 0, and not
// a URI's "scheme:/") is first prefixed by the working directory in place.
// True when base is not empty.
bool SplitPathDirBase(std::string& path, std::string& dir, std::string& base, int makeAbsolute);

struct ReadAheadRegistration {
  int64_t createdUs;
  int32_t callerId;
};

// Drops caches registered 601 whole seconds ago or more, oldest first, once
// the registry is 30 seconds old and holds two registrations or more. An
// age below zero (a clock stepped back) counts as young.
template <class CacheMap>
void ReadAheadHistoryPrune(std::vector<ReadAheadRegistration>& registrations, CacheMap& caches,
                           int64_t registryCreatedUs, int64_t nowUs) {
  if (registrations.size() < 2) return;
  if ((nowUs - registryCreatedUs) / 1000000 < 30) return;
  while (!registrations.empty()) {
    const ReadAheadRegistration& oldest = registrations.front();
    if ((nowUs - oldest.createdUs) / 1000000 < 601) return;
    caches.erase(oldest.callerId);
    registrations.erase(registrations.begin());
  }
}
