// RecordMapLocator: what the record map asks of its cloud about a path:
// where it lies (bucket, prefix, name) and the bucket's POSIX mode. The
// per-cloud cache installs its client manager's answers; the base answers
// "not known" (no location, mode 3 "unset"), under which the map follows
// the process's POSIX switch. Implementations must be thread-safe.
#pragma once

#include <optional>
#include <string>

#include "clientfs/CloudUri.h"

// Values of the buckets' POSIX modes.
enum : int {
  kPosixModeNone = 0,
  kPosixModeDisabled = 1,
  kPosixModeEnabled = 2,
  kPosixModeUnset = 3,
  kPosixModeEnabledWithMetadata = 4,
  kPosixModePermissive = 5,
  kPosixModePermissiveWithMetadata = 6,
};

class RecordMapLocator {
 public:
  virtual ~RecordMapLocator() = default;
  [[nodiscard]] virtual std::optional<CLOUDURI> ParseUri(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }
  [[nodiscard]] virtual int PosixModeFor(const std::string& path) const {
    (void)path;
    return kPosixModeUnset;
  }
};
