// RangedObjectReader: the ObjectReader of the rebuilds and read-backs over
// one cloud's ranged read. The rebuilds read the object in large
// sequential pieces, so no read-ahead is worth its memory: each ReadAt is
// one ranged read (with the cloud's retries), clamped to the object's
// size. A short body counts as a failure for the cloud's read to retry,
// never as a result. One thread at a time; the read function must stay
// valid while the reader lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "upload/CloudUploadFileHandler.h"

class RangedObjectReader final : public ObjectReader {
 public:
  // Fills buf with exactly [offset, offset + length) of the object; false
  // when the cloud could not deliver all of it.
  using RangeRead = std::function<bool(void* buf, uint64_t length, uint64_t offset)>;

  // key: the object's name in the log line of a failed read.
  RangedObjectReader(std::string key, uint64_t size, RangeRead read)
      : key_(std::move(key)), size_(size), read_(std::move(read)) {}

  [[nodiscard]] int64_t ReadAt(void* buf, uint64_t length, uint64_t offset) override;

 private:
  std::string key_;
  uint64_t size_;
  RangeRead read_;
};
