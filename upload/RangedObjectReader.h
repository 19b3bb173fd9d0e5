// RangedObjectReader: the ObjectReader of the rebuilds and read-backs over
// one cloud's ranged read. The rebuilds read the object in large
// sequential pieces, so no read-ahead is worth its memory: each ReadAt is
// one ranged read (with the cloud's retries), clamped to the object's
// size. A body cut short counts as a failure for the cloud's read to
// retry, never as a result. Another client may have shortened or removed
// the object since the writer learnt its size (two processes sharing a
// file): bytes past its present end read as zeros, as a file truncated
// under a writer does, so the writer's own changes still land. One thread
// at a time; the read function must stay valid while the reader lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "upload/CloudUploadFileHandler.h"

class RangedObjectReader final : public ObjectReader {
 public:
  // Fills buf with [offset, offset + length) of the object as far as the
  // object reaches: the bytes filled (fewer where the object now ends
  // inside the range, 0 where it ends before it or is gone), or -1 when
  // the cloud could not deliver them.
  using RangeRead = std::function<int64_t(void* buf, uint64_t length, uint64_t offset)>;

  // key: the object's name in the log line of a failed read.
  RangedObjectReader(std::string key, uint64_t size, RangeRead read)
      : key_(std::move(key)), size_(size), read_(std::move(read)) {}

  [[nodiscard]] int64_t ReadAt(void* buf, uint64_t length, uint64_t offset) override;

  // A reply with a body to a ranged read of [offset, offset + length).
  // contentRange: the reply's header, "" for a whole-object reply. Answers
  // the bytes of the range the reply holds, copied into buf unless it is
  // null (as RangeRead counts them), or -1 for a body cut short.
  [[nodiscard]] static int64_t TakeReply(const std::string& body, const std::string& contentRange, void* buf,
                                         uint64_t length, uint64_t offset);
  // A failed reply, by its HTTP status (0: none came): 0 bytes where it
  // says the object ends before the range or is gone (416, 404), else -1.
  [[nodiscard]] static int64_t FailedReplyBytes(long httpStatus);

 private:
  std::string key_;
  uint64_t size_;
  RangeRead read_;
};
