// What the pinning engine needs of a cloud file system: opening an object
// to read it from start to end, listing a directory, and a directory's
// modification time. The engine lies below the file systems, so the S3
// file system hands it one of these (DiskCacheFetchManager::SetClientFS);
// tests hand it a fake. Implementations are called from the pin pool, the
// monitor thread and the start-up thread at once, and must be thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One object opened for a background fetch. Read answers bytes read, 0 at
// the end, -1 on an error; Close is called once, by the fetch.
class DiskCachePinFile {
 public:
  virtual ~DiskCachePinFile() = default;
  [[nodiscard]] virtual ssize_t Read(char* buffer, size_t count) = 0;
  virtual void Close() = 0;
  // The object's size, or -1 when unknown.
  [[nodiscard]] virtual int64_t Size() { return -1; }
};

// One listed entry: 'F' a file, 'D' a directory (its path ends with "/").
struct DiskCachePinEntry {
  char kind = 'F';
  std::string path;
  uint64_t size = 0;
};

enum class DiskCacheListing {
  kListed,    // the entries are in the list (maybe none)
  kNoClient,  // no client for the path's bucket
  kGone,      // the directory does not exist
  kFailed,    // the listing failed for another reason: try again later
};

class DiskCachePinSource {
 public:
  virtual ~DiskCachePinSource() = default;
  [[nodiscard]] virtual bool HasClient(const std::string& directory) = 0;
  [[nodiscard]] virtual DiskCacheListing List(const std::string& directory,
                                              std::vector<DiskCachePinEntry>* entries) = 0;
  // Null when the object cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<DiskCachePinFile> Open(const std::string& path) = 0;
  // The directory's modification time in whole seconds when its bucket
  // keeps POSIX attributes and the stat works; -1 otherwise.
  [[nodiscard]] virtual int64_t DirectoryTime(const std::string& directory) = 0;
};
