// Change-event collectors, the pending-match table and the process's event
// sink.
#include "metadata/ChangeEvents.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/CloudLog.h"
#include "common/SplitPath.h"

namespace {

// Never destroyed: upload threads still finish their operations, and build
// collectors, while exit runs the static destructors.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<ChangeEventSink> sink;  // guarded by mutex
};
SinkSlot& Sink() {
  static SinkSlot* slot = new SinkSlot;
  return *slot;
}

std::atomic<int64_t> g_nextTid{1};
// Starts at 1 because PopPendingMatch returns 0 when nothing is queued, which keeps an issued id
// apart from no match.
std::atomic<int64_t> g_nextMatch{1};

struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<int64_t>> queues;  // guarded by mutex; no empty queue
  PendingTable() { queues.max_load_factor(1.0f); }
};
// Replaced, never freed, in a forked child.
PendingTable* g_pending = new PendingTable;

std::shared_ptr<ChangeEventSink> CurrentSink() {
  // Handing out a counted reference lets the caller run the sink with the mutex released; a sink
  // replaced meanwhile stays alive until that call returns.
  SinkSlot& slot = Sink();
  std::lock_guard<std::mutex> hold(slot.mutex);
  return slot.sink;
}

std::string WithoutTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

// Only time and size bits among the low six: nothing waits for these.
bool MetadataOnly(uint32_t type) { return (type & 0x3f) != 0 && (type & 0x23) == 0; }

}  // namespace

ChangeEventSink SetChangeEventSink(ChangeEventSink sink) {
  SinkSlot& slot = Sink();
  std::lock_guard<std::mutex> hold(slot.mutex);
  // Copied, not moved out: a flush on another thread may be running this same function object
  // through its own reference. Such a flush can still call the old sink after this function has
  // returned.
  ChangeEventSink old = slot.sink ? *slot.sink : ChangeEventSink{};
  // An empty function is stored as null, so a non-null CurrentSink() can be called without a
  // further check.
  slot.sink = sink ? std::make_shared<ChangeEventSink>(std::move(sink)) : nullptr;
  return old;
}

std::string PendingMatchKey(const std::string& uri, uint32_t type) {
  char digits[8];
  // The mask gives a change and its completion one key whatever higher bits are set: types 0x01
  // and 0x81 both end in ":01". At most four bytes are written, the terminator included.
  std::snprintf(digits, sizeof digits, ":%02x", type & 0x7f);
  return uri + digits;
}

void PushPendingMatch(const std::string& uri, uint32_t type, int64_t id) {
  std::string key = PendingMatchKey(uri, type);
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  // operator[] makes a missing queue, and the id added under the same lock keeps the rule that no
  // queue is empty.
  g_pending->queues[key].push_back(id);
}

bool HasPendingMatch(const std::string& uri, uint32_t type) {
  std::string key = PendingMatchKey(uri, type);
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  auto it = g_pending->queues.find(key);
  return it != g_pending->queues.end() && !it->second.empty();
}

int64_t PopPendingMatch(const std::string& uri, uint32_t type) {
  std::string key = PendingMatchKey(uri, type);
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  auto it = g_pending->queues.find(key);
  if (it == g_pending->queues.end()) return 0;
  // front() needs no emptiness check, since the functions that remove ids also erase a queue they
  // have emptied.
  int64_t id = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) g_pending->queues.erase(it);
  return id;
}

void ForgetPendingMatch(const std::string& uri, uint32_t type, int64_t id) {
  std::string key = PendingMatchKey(uri, type);
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  auto it = g_pending->queues.find(key);
  if (it == g_pending->queues.end()) return;
  // Takes the id from wherever it stands and keeps the order of the rest, so later pops still get
  // the oldest; an id already popped is simply not found.
  std::erase(it->second, id);
  if (it->second.empty()) g_pending->queues.erase(it);
}

size_t PendingMatchKeyCount() {
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  return g_pending->queues.size();
}

void ClearPendingMatches() {
  std::lock_guard<std::mutex> hold(g_pending->mutex);
  g_pending->queues.clear();
}

// Right after a fork only the forking thread exists in the child, so the pointer is swapped
// without a lock. Completing a change begun before the fork then yields match id 0.
void ResetPendingMatchesInChild() { g_pending = new PendingTable; }

ScCollectNotification::ScCollectNotification(bool skip) : enabled_(!skip && CurrentSink() != nullptr) {}

void ScCollectNotification::RecordEvent(const std::string& path, uint32_t type, bool isDirectory, int64_t size,
                                        uint64_t timeUs) {
  if (!enabled_) return;
  const int64_t tid = g_nextTid.fetch_add(1);
  const uint8_t low = static_cast<uint8_t>(type & 0xFF);
  CloudLogPrintf(LOG_DEV, "[ScCollectNotification] RecordEvent: tid=%lld uri='%s' type=0x%02x (%s) is_dir=%d filesize=%zu",
                 static_cast<long long>(tid), path.c_str(), low, EventTypeName(low).c_str(), isDirectory ? 1 : 0,
                 static_cast<size_t>(size));
  std::string uri = WithoutTrailingSlash(path);
  DirBase split = SplitPathDirBase(uri);
  // Leaving before the pending table is touched means a dropped event queues no id and takes none.
  if (split.base.empty()) return;
  const uint32_t t = type & 0x7f;
  int64_t match = 0;
  if (type & kEventCompleted) {
    // If CREATED was given id 7, the completed CREATED pops 7 here. With nothing queued the event
    // is still recorded, with match id 0.
    match = PopPendingMatch(uri, t);
  } else if (t == kEventCreated && HasPendingMatch(uri, kEventCreated)) {
    CloudLogPrintf(LOG_DEV, "[ScCollectNotification] Skipping duplicate CREATED: tid=%lld uri='%s' \u2014 already pending",
                   static_cast<long long>(tid), uri.c_str());
    return;
  } else {
    // Type 0x0c has none of the bits 0x20, 0x02 and 0x01, so it is not queued; 0x06 has 0x02 and
    // is; 0x40 is queued too, as its low six bits are zero.
    match = g_nextMatch.fetch_add(1);
    // A time or size change completes as it is made: queuing its id would
    // leave it in the table for ever, since no completion will pop it.
    if (!MetadataOnly(t)) PushPendingMatch(uri, t, match);
  }
  const uint8_t finalType = static_cast<uint8_t>(low | (isDirectory ? kEventIsDir : 0));
  CloudLogPrintf(LOG_DEV,
                 "[ScCollectNotification] RecordEvent accumulated: tid=%lld uri='%s' file='%s' final_type=0x%02x (%s) "
                 "match_id=%lld is_completed=%d",
                 static_cast<long long>(tid), uri.c_str(), split.base.c_str(), finalType,
                 EventTypeName(finalType).c_str(), static_cast<long long>(match), (type & kEventCompleted) ? 1 : 0);
  FileSyncEvent e(finalType, split.base, "", static_cast<uint64_t>(size), static_cast<int64_t>(timeUs),
                  WallClockMicros());
  e.match_id = match;
  // uri is moved from here, so the table calls and log lines that use it must stay above.
  events_.push_back(CollectedEvent{tid, std::move(uri), std::move(e)});
}

void ScCollectNotification::RecordRename(const std::string& from, const std::string& to, bool isDirectory) {
  if (!enabled_) return;
  const int64_t tid = g_nextTid.fetch_add(1);
  CloudLogPrintf(LOG_DEV, "[ScCollectNotification] RecordEventRename: tid=%lld old_uri='%s' new_uri='%s' is_dir=%d",
                 static_cast<long long>(tid), from.c_str(), to.c_str(), isDirectory ? 1 : 0);
  std::string uri = WithoutTrailingSlash(from);
  DirBase split = SplitPathDirBase(uri);
  if (split.base.empty()) return;
  // A rename is recorded already completed, so its id is new and bypasses the pending table.
  const int64_t match = g_nextMatch.fetch_add(1);
  const uint8_t finalType = static_cast<uint8_t>(kEventRename | kEventCompleted | (isDirectory ? kEventIsDir : 0));
  CloudLogPrintf(LOG_DEV,
                 "[ScCollectNotification] RecordEventRename accumulated: tid=%lld old_uri='%s' file='%s' new_uri='%s' "
                 "final_type=0x%02x (%s) match_id=%lld",
                 static_cast<long long>(tid), uri.c_str(), split.base.c_str(), to.c_str(), finalType,
                 EventTypeName(finalType).c_str(), static_cast<long long>(match));
  FileSyncEvent e(finalType, split.base, to, ~uint64_t{0}, 0, WallClockMicros());
  e.match_id = match;
  events_.push_back(CollectedEvent{tid, std::move(uri), std::move(e)});
}

void ScCollectNotification::FlushNotifications() {
  if (!enabled_) return;
  // Cleared first, so the destructor's flush after an explicit one returns at once and later
  // RecordEvent calls add nothing.
  enabled_ = false;
  if (events_.empty()) return;
  std::vector<CollectedEvent> events;
  events.swap(events_);
  // The sink is fetched again, as it may have changed since construction; if it was removed
  // meanwhile, the events are dropped.
  if (auto sink = CurrentSink()) (*sink)(events);
}
