#include "upload/RangedObjectReader.h"

#include <algorithm>

#include "common/CloudLog.h"

int64_t RangedObjectReader::ReadAt(void* buf, uint64_t length, uint64_t offset) {
  if (offset >= size_ || length == 0) return 0;
  length = std::min(length, size_ - offset);
  if (!read_(buf, length, offset)) {
    CloudLogPrintf(LOG_ERROR, "Failed to read %s [%llu:%llu] for a rewrite", key_.c_str(),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + length - 1));
    return -1;
  }
  return static_cast<int64_t>(length);
}
