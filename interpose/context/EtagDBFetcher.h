// EtagDBFetcher: what the disk cache asks for an object's version tag (its
// size, ETag and modification time as one string) before it trusts cached
// bytes. One fetcher per cloud file system, kept in a name-keyed registry
// that is written at start-up and in a forked child only and read by the
// disk cache. Registration does nothing while the disk cache has no ETag
// database. The registry stands in for the disk-cache instance manager's
// fetcher map until that subsystem takes it over.
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudUri.h"

class RemoteClientFS;

class EtagDBFetcher {
 public:
  explicit EtagDBFetcher(RemoteClientFS* fs) : fs_(fs) {}
  virtual ~EtagDBFetcher() = default;
  // The version tag of the object the location names; "" when unknown.
  [[nodiscard]] virtual std::string FetchEtag(const CLOUDURI& uri);
  virtual void Reset() {}
  [[nodiscard]] RemoteClientFS* fileSystem() const { return fs_; }

 private:
  RemoteClientFS* fs_;
};

// name + "_DB" -> a new fetcher over fs, replacing an earlier one; nothing
// when etagDatabasePath is empty or fs is null.
void RegisterEtagDBFetcher(const std::string& etagDatabasePath, const std::string& name,
                           RemoteClientFS* fs);
[[nodiscard]] std::shared_ptr<EtagDBFetcher> FindEtagDBFetcher(const std::string& key);
void ClearEtagDBFetchers();
