// The pin states of a path in the disk cache as the pinning attribute
// names them ("pinned", "unpinned", ...). Pure function; any thread.
#pragma once

#include <cstdint>
#include <string_view>

enum PinState : uint8_t {
  kPinNotCached = 0,
  kPinHot = 1,
  kPinUnpinned = 2,
  kPinInProgress = 4,
  kPinPinned = 5,
  kPinParentPinned = 6,
  kPinReset = 8,
  kPinInvalid = 9,
};

// The state a keyword names, ASCII case ignored; kPinInvalid for "invalid",
// an empty text or any other text.
[[nodiscard]] uint8_t ParsePinState(std::string_view keyword);
