// CopyFileSystem: what the S3 server-side copy needs of the file system that
// calls it: the path text of an object (its log lines and its client-side
// copy) and, for a bucket whose server-side copy is switched off, a way to
// move the bytes through the process with the file system's own open, read
// and write. The cloud file systems above implement it; the copy handler
// holds a plain pointer it does not own. Calls come from the copying thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/CloudUri.h"

// One open file of a client-side copy.
class CopyStream {
 public:
  virtual ~CopyStream() = default;
  [[nodiscard]] virtual int64_t Read(void* buffer, size_t count) = 0;
  [[nodiscard]] virtual int64_t Write(const void* buffer, size_t count) = 0;
  // 0, or -1 when the file failed (for a writer: its upload did not land).
  [[nodiscard]] virtual int Close() = 0;
  // A writer: drops the upload in progress so that nothing is published
  // and an object that was there stays as it was. Close follows.
  virtual void AbandonUpload() = 0;
};

class CopyFileSystem {
 public:
  virtual ~CopyFileSystem() = default;
  // The file system's path of the object: bucket, "/" and key.
  [[nodiscard]] virtual std::string ObjectPath(const CLOUDURI& uri) = 0;
  // Null, with errno set, when the path cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<CopyStream> OpenForCopy(const std::string& path, int flags,
                                                                int openOptions) = 0;
  [[nodiscard]] virtual bool Exists(const std::string& path) = 0;
  [[nodiscard]] virtual int MakeDirectory(const std::string& path, mode_t mode) = 0;
};
