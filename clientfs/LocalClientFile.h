// LocalClientFile: the open file of the local back end, a real kernel
// descriptor of a local file (not a placeholder) with the path it was
// opened under. Owns the descriptor: close or the destructor closes it.
// Reads and writes loop until the whole count moved; a failure after some
// bytes answers those bytes and reports the error on standard error.
// No locks of its own: pread and pwrite are the kernel's positional calls,
// and callers that share one file between threads serialise the deferred
// reads. Calls reach the C library only through the real_ stubs.
#pragma once

#include <map>
#include <string>

#include "clientfs/HandleClientFile.h"

class LocalClientFile : public HandleClientFile {
 public:
  // Takes ownership of `fd`. path may be null (empty name).
  LocalClientFile(int fd, const char* path, int flags);
  ~LocalClientFile() override;

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  // fsync(2) on the descriptor, for both flush and sync.
  int flush() override;
  [[nodiscard]] int sync() override { return flush(); }
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override;
  [[nodiscard]] ssize_t completeDeferredRead(int ticket, void* buffer) override;
  [[nodiscard]] int deferredReadState() override { return fd_ == -1 ? -1 : 1; }
  // Every open of a local path gets its own descriptor.
  [[nodiscard]] bool canShareFor(int flags) override { return false; }
  [[nodiscard]] int64_t size() override;
  // sendfile(2) from another LocalClientFile (EXDEV for other classes).
  [[nodiscard]] int64_t copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                 int64_t expectedPosition) override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;

  [[nodiscard]] std::string name() override { return name_; }
  [[nodiscard]] std::string errorText() override;
  void setFd(int fd) override { fd_ = fd; }
  [[nodiscard]] int fd() override { return fd_; }
  [[nodiscard]] bool atEof() override;

 private:
  struct DeferredRead {
    int64_t offset;
    int64_t length;
  };

  // Closes fd_ (warning on standard error for descriptors above 2).
  int CloseDescriptor();

  int fd_;
  std::map<int, DeferredRead> deferred_;
  int lastTicket_ = 0;
  std::string name_;
};
