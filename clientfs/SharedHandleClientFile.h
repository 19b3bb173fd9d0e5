// SharedHandleClientFile: several descriptors on one open back-end file,
// each with its own position. The first shared handle (pass-through) uses
// the wrapped handle's own position and takes over the descriptor from the
// FakeHandleClientFile it wraps; each Clone owns a new descriptor and keeps
// its position here, reading and writing through the wrapped pread and
// pwrite (O_APPEND writes at the end). The wrapped handle is closed when
// the last descriptor of the shared file closes; the share counter is
// atomic, so descriptors may be closed from different threads. A clone's
// position is guarded by ClientFileMutex.
#pragma once

#include <atomic>
#include <memory>

#include "clientfs/HandleClientFile.h"

class SharedHandleClientFile : public PossFakingHandleClientFile {
 public:
  // The pass-through handle over an open handle.
  explicit SharedHandleClientFile(std::shared_ptr<HandleClientFile> wrapped);

  // A new descriptor on the same file: position 0, flags = newFlags plus
  // this handle's mark bits (0xfff00000). Null when newFd is -1.
  [[nodiscard]] std::unique_ptr<SharedHandleClientFile> Clone(int newFd, int newFlags);

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  // Closes this descriptor (when owned); the last close of the shared file
  // closes the wrapped handle and answers with its result, others 0.
  int close() override;
  int flush() override { return wrapped_->flush(); }
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override {
    return wrapped_->deferRead(offset, length);
  }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override;
  [[nodiscard]] int deferredReadState() override { return wrapped_->deferredReadState(); }
  [[nodiscard]] int openFlags() override { return flags_; }
  // F_SETFL on this descriptor: O_APPEND, O_NONBLOCK, O_ASYNC, O_DIRECT
  // and O_NOATIME are replaced; the pass-through handle passes them on to
  // the handle whose descriptor it took over.
  [[nodiscard]] bool setStatusFlags(int flags) override;
  [[nodiscard]] int64_t size() override { return wrapped_->size(); }
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t preadExact(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] int64_t transferred() override { return wrapped_->transferred(); }
  [[nodiscard]] bool ftruncate(int64_t length) override;
  [[nodiscard]] int sync() override { return wrapped_->sync(); }
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override;

  [[nodiscard]] std::string name() override { return wrapped_->name(); }
  [[nodiscard]] std::string errorText() override { return wrapped_->errorText(); }
  void setFd(int fd) override { fd_ = fd; }
  [[nodiscard]] int fd() override { return fd_; }
  [[nodiscard]] int sharedFd() { return fd_; }
  [[nodiscard]] bool atEof() override;
  [[nodiscard]] ClientFile* wrapped() override { return wrapped_.get(); }
  void releaseFd() override { ownsFd_ = false; }

 private:
  SharedHandleClientFile(std::shared_ptr<HandleClientFile> wrapped,
                         std::shared_ptr<std::atomic<int64_t>> shares, int fd, int flags);

  // EBADF unless the access mode allows the operation.
  [[nodiscard]] bool MayRead() const;
  [[nodiscard]] bool MayWrite() const;

  std::shared_ptr<HandleClientFile> wrapped_;
  int64_t position_ = 0;
  std::atomic<int> fd_;
  bool passThrough_;
  std::atomic<int> flags_;  // F_SETFL may change it while another thread writes
  std::atomic<bool> ownsFd_;
  // Descriptors still open on the shared file. Held by every handle of it,
  // so it lives as long as any of them even when one is destroyed unclosed.
  std::shared_ptr<std::atomic<int64_t>> shares_;
  std::atomic<bool> closed_{false};
};
