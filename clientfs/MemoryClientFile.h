// MemoryClientFile: an in-memory NamedClientFile for tests of the layers
// above ClientFile (handles, wrappers, the context). Contents live in a
// string; every operation is counted by name, so a test can say "sync
// reached the file once". pwrite at kAppendOffset appends; posix_fallocate
// extends the contents; flock and recordLock succeed; writes to a file
// opened O_RDONLY fail with EBADF. Not thread-safe.
#pragma once

#include <map>
#include <string>

#include "clientfs/ClientFile.h"

class MemoryClientFile : public NamedClientFile {
 public:
  explicit MemoryClientFile(std::string name, std::string contents = "", int flags = O_RDWR)
      : name_(std::move(name)), data_(std::move(contents)), flags_(flags) {}

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override { return Count("close"), closeResult_; }
  int flush() override { return Count("flush"), 0; }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return Count("deferRead"), 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override;
  [[nodiscard]] int deferredReadState() override { return Count("deferredReadState"), 0; }
  [[nodiscard]] int openFlags() override { return flags_; }
  [[nodiscard]] bool canShareFor(int flags) override { return shareable_; }
  [[nodiscard]] int64_t size() override { return static_cast<int64_t>(data_.size()); }
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  int cancelUpload() override { return Count("cancelUpload"), 0; }
  [[nodiscard]] int sync() override { return Count("sync"), syncResult_; }
  [[nodiscard]] int flock(int) override { return Count("flock"), 0; }
  [[nodiscard]] int recordLock(int, struct flock) override { return Count("recordLock"), 0; }
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override;
  void renameEnd(const std::string& path) override { name_ = path; }
  void timesSet(int64_t, uint32_t) override { Count("timesSet"); }

  [[nodiscard]] std::string name() override { return name_; }
  [[nodiscard]] std::string errorText() override { return ""; }
  [[nodiscard]] int stateFlags() override { return state_; }
  void setState(int bits) override { state_ |= bits; }

  // Test controls and observations.
  [[nodiscard]] const std::string& contents() const { return data_; }
  [[nodiscard]] int calls(const std::string& op) const;
  void setShareable(bool shareable) { shareable_ = shareable; }
  void setCloseResult(int result) { closeResult_ = result; }
  void setSyncResult(int result) { syncResult_ = result; }
  // The next read fails with `error` (once).
  void failNextRead(int error) { failRead_ = error; }
  // The contents as a store copied them in behind the file's back.
  void replaceContents(std::string contents) { data_ = std::move(contents); }

 private:
  void Count(const char* op) { ++calls_[op]; }
  ssize_t ReadAt(void* buffer, size_t count, int64_t offset);
  ssize_t WriteAt(const void* buffer, size_t count, int64_t offset);

  std::string name_;
  std::string data_;
  int flags_;
  int64_t position_ = 0;
  int state_ = kStateInitial;
  bool shareable_ = true;
  int closeResult_ = 0;
  int syncResult_ = 0;
  int failRead_ = 0;
  std::map<std::string, int> calls_;
};
