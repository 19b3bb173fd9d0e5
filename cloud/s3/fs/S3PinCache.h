// The pin side of the local disk cache as the S3 file system drives it
// through "user.lv.isPinned": an object's cached state, its live instance
// and the background fetches that pin a file or walk a directory.
// S3ClientFS uses the process's disk cache (DiskCachePins) unless a test
// hands it another. Implementations are thread-safe; the file system
// holds an instance for one request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clientfs/ClientFS.h"
#include "cloud/s3/client/PinState.h"

// The word a state reads as through "user.lv.isPinned" ("invalid" for
// states without one; kPinInvalid has none and reads as no data).
[[nodiscard]] const char* PinStateWord(int state);

class S3PinInstance {
 public:
  virtual ~S3PinInstance() = default;
  [[nodiscard]] virtual int GetCachedState() = 0;
  virtual void SetCachedState(int state) = 0;
  [[nodiscard]] virtual bool HasBackgroundFetch() = 0;
  virtual void CancelBackgroundFetch() = 0;
  // Fetches the open object into the cache, then sets targetState.
  virtual void StartBackgroundFetch(std::unique_ptr<ClientFile> file, int targetState) = 0;
  // Drops the cached data and state records.
  virtual void Destroy() = 0;
};

class S3PinCache {
 public:
  virtual ~S3PinCache() = default;
  // Whether the disk cache has a location.
  [[nodiscard]] virtual bool Enabled() = 0;
  [[nodiscard]] virtual int GetCachedState(const std::string& uri, bool directory) = 0;
  // The live instance, made when none is; null when none can be had.
  [[nodiscard]] virtual std::shared_ptr<S3PinInstance> GetInstance(const std::string& uri, bool directory) = 0;
  // Walks the tree on the cache's own threads, applying targetState, and
  // calls done(success, files processed) at the end.
  virtual void FetchDirectoryInBackground(const std::string& uri, int targetState,
                                          std::function<void(bool, int)> done) = 0;
};
