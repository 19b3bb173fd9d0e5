#include "cloud/s3/client/PinState.h"

#include <strings.h>

#include <string>

uint8_t ParsePinState(std::string_view keyword) {
  static constexpr struct {
    const char* word;
    PinState state;
  } kWords[] = {
      {"not cached", kPinNotCached}, {"hot", kPinHot},       {"unpinned", kPinUnpinned},
      {"in progress", kPinInProgress}, {"pinned", kPinPinned}, {"parent pinned", kPinParentPinned},
      {"reset", kPinReset},
  };
  const std::string text(keyword);
  for (const auto& entry : kWords)
    if (strcasecmp(text.c_str(), entry.word) == 0) return entry.state;
  return kPinInvalid;
}
