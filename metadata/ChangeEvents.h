// The change events of one changing operation of the record map: gathered
// while its write session runs and handed to the process's event sink when
// the operation ends, after its session has committed. Without a sink (no
// notification service) collectors are off and record nothing.
//
// Every event recorded without COMPLETED gets a new match id, queued in the
// process-wide pending-match table under its path and type; the same type
// recorded later with COMPLETED takes the oldest id of that queue, so a
// change and the event that reports it finished carry one id. Events of
// metadata bits only (times, size) complete at once and are not queued.
//
// The sink is replaceable: the change-notification hub installs its
// publisher, tests install a recorder. A collector belongs to the thread
// that runs its operation; the table and SetChangeEventSink may be used
// from any thread; SetChangeEventSink must not be called from inside a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metadata/FileSyncEvent.h"

// One recorded change: its recording number, the path it is about (one
// trailing "/" removed) and the event, whose arg1_ is the last component.
struct CollectedEvent {
  int64_t tid = 0;
  std::string uri;
  FileSyncEvent event;
  bool operator==(const CollectedEvent&) const = default;
};

using ChangeEventSink = std::function<void(const std::vector<CollectedEvent>&)>;
// Installs the sink (an empty one switches events off); returns the old one.
ChangeEventSink SetChangeEventSink(ChangeEventSink sink);

class ScCollectNotification {
 public:
  // Enabled when a sink is installed and skip is false.
  explicit ScCollectNotification(bool skip);
  ~ScCollectNotification() { FlushNotifications(); }
  ScCollectNotification(const ScCollectNotification&) = delete;
  ScCollectNotification& operator=(const ScCollectNotification&) = delete;

  [[nodiscard]] bool Enabled() const { return enabled_; }
  void Disable() { enabled_ = false; }
  // type: the bits of FileSyncEvent.h without IS_DIR (COMPLETED allowed);
  // size -1 and time 0 when none. A second CREATED of a path whose CREATED
  // is still pending is skipped; a path with no last component is dropped.
  void RecordEvent(const std::string& path, uint32_t type, bool isDirectory, int64_t size, uint64_t timeUs);
  // One RENAME|COMPLETED event; arg2_ holds the new path as given.
  void RecordRename(const std::string& from, const std::string& to, bool isDirectory);
  // Hands the gathered events to the sink once; later calls do nothing.
  void FlushNotifications();

 private:
  bool enabled_;
  std::vector<CollectedEvent> events_;
};

inline void RecordEventRename(ScCollectNotification& collector, const std::string& from, const std::string& to,
                              bool isDirectory) {
  collector.RecordRename(from, to, isDirectory);
}

// The pending-match table. The key of (uri, type) is uri + ":" + the type's
// low seven bits as two lower-case hex digits.
[[nodiscard]] std::string PendingMatchKey(const std::string& uri, uint32_t type);
void PushPendingMatch(const std::string& uri, uint32_t type, int64_t id);
[[nodiscard]] bool HasPendingMatch(const std::string& uri, uint32_t type);
// The oldest id queued under the key, removed; 0 when none.
[[nodiscard]] int64_t PopPendingMatch(const std::string& uri, uint32_t type);
// Removes every occurrence of the id (a bucket queue gave up waiting).
void ForgetPendingMatch(const std::string& uri, uint32_t type, int64_t id);
// How many keys hold ids.
[[nodiscard]] size_t PendingMatchKeyCount();
// Empties the table. In a forked child (its mutex may have been held by a
// thread that is gone) the old table is abandoned, not touched.
void ClearPendingMatches();
void ResetPendingMatchesInChild();
