#include "upload/RangedObjectReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/CloudLog.h"

int64_t RangedObjectReader::ReadAt(void* buf, uint64_t length, uint64_t offset) {
  if (offset >= size_ || length == 0) return 0;
  length = std::min(length, size_ - offset);
  int64_t got = read_(buf, length, offset);
  if (got < 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to read %s [%llu:%llu] for a rewrite", key_.c_str(),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + length - 1));
    return -1;
  }
  if (static_cast<uint64_t>(got) < length) {
    CloudLogPrintf(LOG_DEBUG, "%s ends at %llu, inside [%llu:%llu] of a rewrite: the rest reads as zeros",
                   key_.c_str(), static_cast<unsigned long long>(offset + got),
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + length - 1));
    memset(static_cast<char*>(buf) + got, 0, length - static_cast<uint64_t>(got));
  }
  return static_cast<int64_t>(length);
}

int64_t RangedObjectReader::FailedReplyBytes(long httpStatus) {
  // Nothing of the range is there: the object ends before it, or is gone.
  return httpStatus == 416 || httpStatus == 404 ? 0 : -1;
}

int64_t RangedObjectReader::TakeReply(const std::string& body, const std::string& contentRange, void* buf,
                                      uint64_t length, uint64_t offset) {
  const char* from = body.data();
  uint64_t held = 0;
  if (contentRange.empty()) {
    // A whole-object reply (a server answers an empty object so): the
    // transport has checked its body against its length.
    if (body.size() > offset) {
      from += offset;
      held = std::min<uint64_t>(length, body.size() - offset);
    }
  } else {
    held = std::min<uint64_t>(length, body.size());
    if (held < length) {
      // Short is the object's end only when the reply says the object
      // ends there ("bytes first-last/total"), else a body cut short.
      size_t slash = contentRange.rfind('/');
      if (slash == std::string::npos) return -1;
      const char* total = contentRange.c_str() + slash + 1;
      char* end = nullptr;
      unsigned long long size = std::strtoull(total, &end, 10);
      if (end == total || offset + held != size) return -1;
    }
  }
  if (buf && held > 0) memcpy(buf, from, held);
  return static_cast<int64_t>(held);
}
