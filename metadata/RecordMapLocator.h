// RecordMapLocator: what the record map asks of its cloud about a path:
// where it lies (bucket, prefix, name) and the bucket's POSIX mode, and
// whom it tells that a directory changed elsewhere. The per-cloud cache
// installs its client manager's answers; the base answers "not known" (no
// location, mode 3 "unset"), under which the map follows the process's
// POSIX switch. Implementations must be thread-safe.
#pragma once

#include <optional>
#include <string>

#include "common/CloudUri.h"
#include "cloud/client/Credentials.h"

class RecordMapLocator {
 public:
  virtual ~RecordMapLocator() = default;
  [[nodiscard]] virtual std::optional<CLOUDURI> ParseUri(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }
  // The POSIX mode of the bucket's credentials.
  [[nodiscard]] virtual Credentials::PosixMode PosixModeFor(const std::string& path) const {
    (void)path;
    return Credentials::PosixMode::Unset;
  }
  // Another process changed the directory: what the cache holds of it
  // beside the map's records (its attribute table) must be read again.
  virtual void DirectoryChangedElsewhere(const std::string& directory) const { (void)directory; }
};
