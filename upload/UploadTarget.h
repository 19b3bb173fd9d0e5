// UploadTarget: what an upload needs of the file system it writes into,
// without knowing that file system: the observer table a host program
// registered, the object's stored metadata, and the user metadata of a new
// object. The cloud file systems hand one to each handler they create; the
// defaults stand for a file system that offers none of it. Must outlive the
// handlers that use it; any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/CloudUri.h"
#include "cloud/client/ObjectRemoteMetadata.h"

// The table a host program registers to watch part uploads: before(uri, 1,
// bytes) ahead of each part, after(uri, 1, bytes) when it ends.
struct UploadObserverTable {
  void (*before)(const std::string& uri, int kind, uint64_t bytes) = nullptr;
  void (*after)(const std::string& uri, int kind, uint64_t bytes) = nullptr;
};

using ObjectMetadataMap = std::map<std::string, std::string>;

class UploadTarget {
 public:
  virtual ~UploadTarget() = default;
  // Null when no host program registered a table.
  [[nodiscard]] virtual const UploadObserverTable* Observers() { return nullptr; }
  // The object's tags and ACL, which a new upload of it drops; null when
  // there are none to keep.
  [[nodiscard]] virtual ObjectRemoteMetadataRef DownloadMetadata(const CLOUDURI& uri) {
    (void)uri;
    return nullptr;
  }
  [[nodiscard]] virtual int UploadMetadata(const CLOUDURI& uri, const ObjectRemoteMetadata& metadata) {
    (void)uri;
    (void)metadata;
    return 0;
  }
  // The program's written bytes of one part as it goes up: the object's
  // local cache keeps them, so a reader after the upload reads locally.
  virtual void CacheWrittenBytes(const CLOUDURI& uri, const char* bytes, uint64_t offset, uint64_t length) {
    (void)uri;
    (void)bytes;
    (void)offset;
    (void)length;
  }
  // The upload's end, after the object's stored metadata was brought up to
  // date: landed false means the cached written bytes must serve nothing.
  virtual void WrittenObjectSettled(const CLOUDURI& uri, bool landed) {
    (void)uri;
    (void)landed;
  }
  // The user metadata a new object is created with (POSIX attributes).
  [[nodiscard]] virtual ObjectMetadataMap BuildUploadMetadata(const CLOUDURI& uri) {
    (void)uri;
    return {};
  }
};
