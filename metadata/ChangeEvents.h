// The change events of one changing operation of the record map: gathered
// while its write session runs and handed to the process's event sink when
// the operation ends, after its session has committed. Without a sink (no
// notification service) collectors are off and record nothing.
//
// The sink is replaceable: the change-notification service installs its
// publisher, tests install a recorder. A collector belongs to the thread
// that runs its operation; SetChangeEventSink may be called from any thread
// and must not be called from inside a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Event type bits.
enum : uint32_t {
  kEventDeleted = 1,
  kEventCreated = 2,
  kEventModifiedTime = 4,
  kEventCreationTime = 8,  // the change time, as the notification service names it
  kEventFileSize = 0x10,
  kEventCompleted = 0x80,
};

struct ChangeEvent {
  std::string path;
  std::string toPath;  // the new name of a rename; empty otherwise
  uint32_t type = 0;   // 0 for a rename
  bool isDirectory = false;
  int64_t size = -1;
  uint64_t timeUs = 0;
  bool operator==(const ChangeEvent&) const = default;
};

using ChangeEventSink = std::function<void(const std::vector<ChangeEvent>&)>;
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
  // One trailing "/" of the path is dropped; a second pending "created" of
  // the same path is skipped.
  void RecordEvent(const std::string& path, uint32_t type, bool isDirectory, int64_t size, uint64_t timeUs);
  void RecordRename(const std::string& from, const std::string& to, bool isDirectory);
  // Hands the gathered events to the sink once; later calls do nothing.
  void FlushNotifications();

 private:
  bool enabled_;
  std::vector<ChangeEvent> events_;
};

inline void RecordEventRename(ScCollectNotification& collector, const std::string& from, const std::string& to,
                              bool isDirectory) {
  collector.RecordRename(from, to, isDirectory);
}
