// InMemoryClientFile: a read-only open file over a text held in memory,
// the per-folder options file of a Twine folder. Reads and positioned
// reads copy from the text, writes fail with EINVAL; the position is not
// range-checked. One descriptor's calls at a time.
#pragma once

#include <cstdint>
#include <string>

#include "clientfs/HandleClientFile.h"

namespace twine {

class InMemoryClientFile : public HandleClientFile {
 public:
  InMemoryClientFile(std::string name, std::string content);

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override { return 0; }
  int flush() override { return 0; }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return 0; }
  [[nodiscard]] int deferredReadState() override { return 0; }
  [[nodiscard]] int openFlags() override { return O_RDONLY; }
  [[nodiscard]] int64_t size() override { return static_cast<int64_t>(content_.size()); }
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  [[nodiscard]] std::string name() override { return name_; }
  [[nodiscard]] std::string errorText() override { return ""; }
  void setFd(int fd) override { fd_ = fd; }
  [[nodiscard]] int fd() override { return fd_; }
  [[nodiscard]] bool atEof() override { return AtEofAt(position_); }

 private:
  ssize_t CopyAt(void* buffer, size_t count, int64_t offset);

  std::string name_;
  std::string content_;
  int64_t position_ = 0;
  int fd_ = -1;
};

}  // namespace twine
