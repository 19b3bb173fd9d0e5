// UnCachedReaderWriterFile: the base of the cloud write files. It holds the
// path, the size as the writer sees it and the position, and refuses the
// deferred reads (EOPNOTSUPP). The write file guards the fields with its
// file mutex.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "clientfs/RemoteClientFile.h"

class UnCachedReaderWriterFile : public RemoteClientFile {
 public:
  UnCachedReaderWriterFile(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}

  int flush() override { return Unsupported(); }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return Unsupported(); }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return Unsupported(); }
  [[nodiscard]] int deferredReadState() override { return Unsupported(); }
  [[nodiscard]] int64_t size() override { return static_cast<int64_t>(size_); }
  [[nodiscard]] std::string name() override { return path_; }
  // The C library's text, also for errno 0.
  [[nodiscard]] std::string errorText() override { return strerror(errno); }

 protected:
  static int Unsupported() {
    errno = EOPNOTSUPP;
    return -1;
  }

  std::string path_;
  uint64_t size_;
  uint64_t position_ = 0;
};
