// Named sync points: places where a test can hold a thread, so that a race
// is reproduced by order rather than by timing. Code calls SyncPoint(name)
// at the point; a test installs a handler that is told each name reached
// (on the reaching thread) and may block there. Without a handler a point
// costs one atomic load. Any thread; the handler must outlive its use.
#pragma once

#include <string_view>

namespace tavo {

class SyncPointHandler {
 public:
  virtual ~SyncPointHandler() = default;
  virtual void Reached(std::string_view name) = 0;
};

// null removes the handler.
void SetSyncPointHandler(SyncPointHandler* handler);
void SyncPoint(std::string_view name);

}  // namespace tavo
