// The files of the test back ends over a local folder. Each wraps the
// local file that the local back end opened and owns it. TestWrapLocalClientFile
// forwards everything and shares by access mode; TestMinWrapLocalClientFile
// shows the minimal object-store file: no sharing, no deferred reads, no
// copies, and flush does nothing. The two are siblings over a common part
// that holds the inner file and forwards the data path. Neither takes a
// lock of its own; the forwarded calls lock as the local file does.
#pragma once

#include <memory>
#include <string>

#include "clientfs/HandleClientFile.h"
#include "clientfs/RemoteClientFile.h"

class TestLocalFileBase : public RemoteClientFile {
 public:
  TestLocalFileBase(std::unique_ptr<HandleClientFile> inner, int flags)
      : inner_(std::move(inner)), flags_(flags) {}

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override {
    return inner_->read(buffer, count);
  }
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override {
    return inner_->write(buffer, count);
  }
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override {
    return inner_->lseek(offset, whence);
  }
  int close() override { return inner_->close(); }
  // The flags of the open that made the file, as the caller gave them.
  [[nodiscard]] int openFlags() override { return flags_; }
  [[nodiscard]] int64_t size() override { return inner_->size(); }
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override {
    return inner_->pread(buffer, count, offset);
  }
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override {
    return inner_->pwrite(buffer, count, offset);
  }
  [[nodiscard]] int64_t transferred() override { return inner_->transferred(); }
  [[nodiscard]] bool ftruncate(int64_t length) override { return inner_->ftruncate(length); }
  // fsync and fdatasync reach the backing file: the "stored object" is only
  // durable once that file is.
  [[nodiscard]] int sync() override { return inner_->sync(); }
  // The local file underneath (owned here), for what only a real local
  // descriptor can do: record locks that other processes see.
  [[nodiscard]] HandleClientFile* inner() const { return inner_.get(); }

 protected:
  std::unique_ptr<HandleClientFile> inner_;
  int flags_;
};

class TestWrapLocalClientFile : public TestLocalFileBase {
 public:
  using TestLocalFileBase::TestLocalFileBase;

  int flush() override { return inner_->flush(); }
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override {
    return inner_->deferRead(offset, length);
  }
  [[nodiscard]] ssize_t completeDeferredRead(int ticket, void* buffer) override {
    return inner_->completeDeferredRead(ticket, buffer);
  }
  [[nodiscard]] int deferredReadState() override { return inner_->deferredReadState(); }
  // A read-only file serves later read-only and O_PATH opens; a read-write
  // one serves every access mode; nothing serves access mode 3.
  [[nodiscard]] bool canShareFor(int flags) override;
  // Only from another TestWrapLocalClientFile (EXDEV otherwise).
  [[nodiscard]] int64_t copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                 int64_t expectedPosition) override;
  [[nodiscard]] std::string name() override { return {}; }
  [[nodiscard]] std::string errorText() override { return {}; }
};

class TestMinWrapLocalClientFile : public TestLocalFileBase {
 public:
  using TestLocalFileBase::TestLocalFileBase;

  // Files of the metadata-caching variant will also update their cache
  // entry on close; these have none.
  int flush() override { return 0; }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return 0; }
  [[nodiscard]] int deferredReadState() override { return 0; }
  [[nodiscard]] bool canShareFor(int) override { return false; }
  // EOPNOTSUPP.
  [[nodiscard]] int64_t copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                 int64_t expectedPosition) override;
  [[nodiscard]] std::string name() override { return inner_->name(); }
  [[nodiscard]] std::string errorText() override { return inner_->errorText(); }
};
