#include "clientfs/CloudClientReadFile.h"

#include <cmath>
#include <cstdlib>

uint64_t TailOffsetFor(uint64_t size) {
  double factor = 0.9;
  if (const char* text = GetEnv("TAIL_OFFSET_FACTOR")) {
    char* end = nullptr;
    double parsed = strtod(text, &end);
    // Text that is no number keeps the default rather than a tail at 0.
    if (end != text && std::isfinite(parsed) && parsed >= 0)
      factor = parsed;
    else
      CloudLogPrintf(LOG_WARNING, "TAIL_OFFSET_FACTOR \"%s\" is no usable number, using 0.9", text);
  }
  return static_cast<uint64_t>(std::floor(static_cast<double>(size) * factor));
}

RemoteObjectInfo ObjectInfoOf(const CLOUDURI& uri, uint64_t size, uint32_t objectFlags, const std::string& path) {
  RemoteObjectInfo info;
  info.uri = uri;
  info.size = size;
  info.flags = objectFlags;
  info.name = path;
  info.tailOffset = TailOffsetFor(size);
  return info;
}
