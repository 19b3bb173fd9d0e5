// CachedFile: the base of a cloud object's read file. It holds the path,
// the object size and the open flags, answers the deferred-read calls with
// "nothing deferred", and leaves the reads to the read file. The size is
// guarded by the read file's own locking.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "clientfs/RemoteClientFile.h"

class CachedFile : public RemoteClientFile {
 public:
  CachedFile(std::string path, uint64_t size, int openFlags)
      : path_(std::move(path)), size_(size), openFlags_(openFlags) {}

  int flush() override { return 0; }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return 0; }
  [[nodiscard]] int deferredReadState() override { return 0; }
  [[nodiscard]] int openFlags() override { return openFlags_; }
  [[nodiscard]] int64_t size() override { return static_cast<int64_t>(size_); }
  [[nodiscard]] std::string name() override { return path_; }
  [[nodiscard]] std::string errorText() override { return errno == 0 ? std::string() : strerror(errno); }
  // The offset of the next sequential read; the read file answers it.
  [[nodiscard]] virtual uint64_t streamPosition() { return 0; }

 protected:
  std::string path_;
  uint64_t size_;
  int openFlags_;
};
