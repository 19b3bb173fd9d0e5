// RemoteObjectInfo: what a reader knows of the one object it reads: where
// it lives, its size, its flags and the name it is shown by. A plain
// value, copied into every reader and fetch task; any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/CloudUri.h"

// The version of the object that one open reads: the ETag the first reply
// carried. Every copy of the open's RemoteObjectInfo shares it, so each
// later fetch of that open asks for exactly that version. Any thread.
class ObjectVersionPin {
 public:
  // The pinned ETag; "" before the first reply.
  [[nodiscard]] std::string ETag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return etag_;
  }
  // Pins etag unless a version is pinned already.
  void PinIfUnset(const std::string& etag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (etag_.empty()) etag_ = etag;
  }
  // True once: the first caller reports that the object changed.
  [[nodiscard]] bool FirstChangeReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !std::exchange(changeReported_, true);
  }

 private:
  mutable std::mutex mutex_;
  std::string etag_;
  bool changeReported_ = false;
};

struct RemoteObjectInfo {
  // A live process is still creating the object: it may not exist yet, so
  // a fetch retries every error for longer.
  static constexpr uint32_t kCreateRequested = 0x40;

  // Where the object lives (scheme, account, bucket, prefix, name).
  CLOUDURI uri;
  uint64_t size = 0;
  uint32_t flags = 0;
  // Where the object's tail begins.
  uint64_t tailOffset = 0;
  // The path the program opened; empty: "bucket/key".
  std::string name = {};
  // Shared by the copies of one open's record; a new record, a new pin.
  std::shared_ptr<ObjectVersionPin> version = std::make_shared<ObjectVersionPin>();

  bool CreateRequested() const { return (flags & kCreateRequested) != 0; }
  const std::string& Bucket() const { return uri.bucket; }
  // The key within the bucket (Azure: within the container).
  std::string ObjectKey() const { return CLOUDURI::ComposeObjectPath(uri); }
  std::string GetName() const { return name.empty() ? Bucket() + "/" + ObjectKey() : name; }
  // The object's full URI text ("s3://bucket/key").
  std::string UriText() const { return CLOUDURI::ToUri(uri); }
};
