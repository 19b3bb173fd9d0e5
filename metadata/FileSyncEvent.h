// FileSyncEvent: one change to one path of a bucket (created, deleted,
// moved, new times, new size, new permissions, or a directory that changed
// as a whole), its type names, its binary record (the unit a notification
// message carries) and its text form for diagnostics. A plain value type:
// copies own their strings; the functions touch no shared state and any
// thread may call them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// Type bits. The low two bits are one field: none, DELETED, CREATED,
// RENAME; the others combine freely with it.
enum : uint8_t {
  kEventEmpty = 0x00,
  kEventDeleted = 0x01,
  kEventCreated = 0x02,
  kEventRename = 0x03,
  kEventModifiedTime = 0x04,
  kEventCreationTime = 0x08,  // the change time, as the notification service names it
  kEventFileSize = 0x10,
  kEventPermSecurity = 0x20,
  kEventIsDir = 0x40,
  kEventCompleted = 0x80,  // between the collector and the bucket queues only
  kEventMultipleChanges = 0xFF,
  kEventDirModified = kEventIsDir | kEventModifiedTime,
};

struct FileSyncEvent {
  uint8_t event_ = 0;
  std::string arg1_;  // the path, relative to the channel's location
  std::string arg2_;  // RENAME only: the new path
  int64_t timestamp_ = 0;           // microseconds; 0 when none
  uint64_t filesize_ = ~uint64_t{0};  // all ones when unknown
  int64_t event_created_timestamp_ = 0;  // microseconds since the epoch
  int64_t match_id = 0;  // pairs a change with its completion; never serialised

  FileSyncEvent() = default;
  FileSyncEvent(uint8_t type, std::string first, std::string second, uint64_t size, int64_t time,
                int64_t created)
      : event_(type), arg1_(std::move(first)), arg2_(std::move(second)), timestamp_(time), filesize_(size),
        event_created_timestamp_(created) {}
  bool operator==(const FileSyncEvent&) const = default;
};

// "CREATED|FILESIZE|COMPLETED", "MULTIPLE_CHANGES", "EMPTY", ...
[[nodiscard]] std::string EventTypeName(uint8_t type);
// The binary record; bit 7 of the type is not written (0xFF becomes 0x7F).
[[nodiscard]] std::string SerializeFileSyncEvent(const FileSyncEvent& event);
// Fills the event from one record; throws std::runtime_error "Event
// malformed N" (and "Event malormed 1") for a record too short for what its
// type announces.
void ParseFileSyncEvent(const std::string& record, FileSyncEvent& event);
// The multi-line text form; leaves the stream in decimal output.
std::ostream& PrintFileSyncEvent(std::ostream& out, const FileSyncEvent& event);

// Microseconds since the epoch, real-time clock.
[[nodiscard]] int64_t WallClockMicros();
