// FakeSyncInfoStore: sync-info objects in memory for the notification
// tests, counting reads and creates; reads can be made to fail, and a
// rival's object can appear just before a create. The state lives with the
// test; one thread at a time.
#pragma once

#include <errno.h>

#include <map>
#include <memory>
#include <string>

#include "notify/SyncInfo.h"

namespace tavo::test {

struct FakeSyncInfoStore : SyncInfoStore {
  struct State {
    std::map<std::string, std::string> objects;
    int reads = 0;
    int creates = 0;
    int readError = 0;         // answered by every read when set
    bool available = true;     // false: the bucket has no client
    bool writeCondition = true;
    std::string raceContent;   // when set: appears just before a create
  };
  explicit FakeSyncInfoStore(State* s) : s(s) {}
  bool Available(const std::string&) override { return s->available; }
  ReadResult Read(const std::string& uri) override {
    ++s->reads;
    if (s->readError) return {s->readError, {}};
    auto it = s->objects.find(uri);
    if (it == s->objects.end()) return {ENOENT, {}};
    return {0, it->second};
  }
  int Create(const std::string& uri, const std::string& content, bool ifAbsent) override {
    ++s->creates;
    if (!s->raceContent.empty()) s->objects[uri] = s->raceContent;
    if (ifAbsent && s->objects.count(uri)) return EEXIST;
    s->objects[uri] = content;
    return 0;
  }
  bool WriteCondition(const std::string&) override { return s->writeCondition; }
  void PauseBeforeReread() override {}
  State* s;
};

// A cache over a fake store with state.
inline std::unique_ptr<SyncInfoCache> FakeSyncInfoCache(FakeSyncInfoStore::State* state) {
  return std::make_unique<SyncInfoCache>(std::make_unique<FakeSyncInfoStore>(state));
}

}  // namespace tavo::test
