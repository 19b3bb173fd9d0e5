// RemoteObjectInfo: what a reader knows of the one object it reads: where
// it lives, its size, its flags and the name it is shown by. A plain
// value, copied into every reader and fetch task; any thread may read it.
#pragma once

#include <cstdint>
#include <string>

struct RemoteObjectInfo {
  // A live process is still creating the object: it may not exist yet, so
  // a fetch retries every error for longer.
  static constexpr uint32_t kCreateRequested = 0x40;

  std::string bucket;
  std::string key;
  uint64_t size = 0;
  uint32_t flags = 0;
  // The path the program opened; empty: "bucket/key".
  std::string name = {};
  // Where the object's tail begins.
  uint64_t tailOffset = 0;

  bool CreateRequested() const { return (flags & kCreateRequested) != 0; }
  // The key within the bucket, for log lines.
  const std::string& ObjectKey() const { return key; }
  std::string GetName() const { return name.empty() ? bucket + "/" + key : name; }
};
