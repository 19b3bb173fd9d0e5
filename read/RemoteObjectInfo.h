// RemoteObjectInfo: what a reader knows of the one object it reads: where
// it lives, its size and its flags. A plain value, copied into every reader
// and fetch task; any thread may read it.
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

  bool CreateRequested() const { return (flags & kCreateRequested) != 0; }
};
