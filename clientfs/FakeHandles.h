// The handles that stand on a duplicate of the "/dev/null" placeholder.
//   FakeHandleClientFile: owns the file a back end opened and forwards to
//     it, keeping the last error for ferror.
//   FakeWeakHandleClientFile: a directory or path-only descriptor with no
//     file behind it.
//   FakeDupHandleClientFileReadHandleDeletes: carries only a duplicate
//     descriptor of an existing handle back to the open call; every data
//     operation fails with EFAULT.
// The descriptor of a faking handle is closed by its destructor unless
// releaseFd handed that duty on or setFd(-1) cleared it.
#pragma once

#include <memory>
#include <string>

#include "clientfs/ClientFS.h"
#include "clientfs/HandleClientFile.h"

class FakingHandleClientFile : public PossFakingHandleClientFile {
 public:
  // Takes a new duplicate of the placeholder; -1 when that fails.
  FakingHandleClientFile();
  ~FakingHandleClientFile() override;

  [[nodiscard]] bool isFaking() override { return true; }
  int close() override;
  [[nodiscard]] int64_t size() override;
  void setFd(int fd) override { fd_ = fd; }
  [[nodiscard]] int fd() override { return fd_; }

 protected:
  std::atomic<int> fd_{-1};
  std::atomic<bool> keepFd_{false};  // the destructor leaves fd_ open
};

class FakeHandleClientFile : public FakingHandleClientFile {
 public:
  // Owns `file`. sizeAtOpen: the size measured by the creator, or -1.
  // flags: the open flags; bits 24-30 are internal marks (kOpenMarkTracked).
  FakeHandleClientFile(std::unique_ptr<ClientFile> file, int64_t sizeAtOpen, std::string path,
                       int flags);
  ~FakeHandleClientFile() override;

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int flush() override;
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override;
  [[nodiscard]] ssize_t completeDeferredRead(int ticket, void* buffer) override;
  [[nodiscard]] int deferredReadState() override;
  [[nodiscard]] int openFlags() override { return flags_ & 0x80ffffff; }
  // F_SETFL: the status flags a descriptor may change (O_APPEND,
  // O_NONBLOCK, O_ASYNC, O_DIRECT, O_NOATIME) are replaced, the others kept;
  // O_APPEND added here sends every later write to the end of the file
  // (a file opened O_APPEND keeps appending: it does so by itself).
  [[nodiscard]] bool setStatusFlags(int flags) override;
  [[nodiscard]] bool canShareFor(int flags) override;
  [[nodiscard]] int64_t size() override;
  int adjustStat(struct stat* st) override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t preadExact(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  int cancelUpload() override;
  [[nodiscard]] int sync() override;
  [[nodiscard]] int flock(int operation) override;
  [[nodiscard]] int recordLock(int command, struct flock lock) override;
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override;
  void renameEnd(const std::string& path) override;
  void copiedFrom(int64_t n) override;
  void copiedTo(int64_t n) override;

  [[nodiscard]] std::string name() override { return name_; }
  [[nodiscard]] std::string errorText() override;
  [[nodiscard]] int stateFlags() override;
  void setState(int bits) override;

  [[nodiscard]] bool atEof() override;
  [[nodiscard]] ClientFile* wrapped() override { return file_.get(); }
  void releaseFd() override { keepFd_ = true; }

  [[nodiscard]] int lastError() const { return lastError_; }

 private:
  // Runs one forwarded operation with error capture: errno is cleared, a
  // new errno becomes the last error, otherwise the caller's is restored.
  template <typename Op>
  auto Captured(Op op);
  // Captured, plus the read flag and the transferred counter.
  template <typename Op>
  ssize_t CapturedTransfer(bool isRead, Op op);

  int64_t sizeAtOpen_;
  std::string name_;
  std::unique_ptr<ClientFile> file_;
  std::atomic<int> flags_;
  const bool appendAtOpen_;  // the file was opened O_APPEND and appends itself
  std::atomic<int> lastError_{0};
};

class FakeWeakHandleClientFile : public FakingHandleClientFile {
 public:
  // fs: the back end the path was opened through (not owned). flags: the
  // open flags; the creator adds O_DIRECTORY when the path is a directory.
  FakeWeakHandleClientFile(ClientFS* fs, std::string path, int flags);

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override { return 0; }
  int flush() override { return 0; }
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override;
  [[nodiscard]] ssize_t completeDeferredRead(int ticket, void* buffer) override;
  [[nodiscard]] int deferredReadState() override;
  [[nodiscard]] int openFlags() override { return flags_; }
  [[nodiscard]] int64_t size() override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t count, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  void renameBegin(const std::string& path) override {}
  void renameEnd(const std::string& path) override { name_ = path; }

  [[nodiscard]] std::string name() override { return name_; }
  [[nodiscard]] std::string errorText() override;
  [[nodiscard]] bool atEof() override;

  [[nodiscard]] ClientFS* fileSystem() const { return fs_; }

 private:
  // Stores `error` as the last error and in errno; returns -1.
  int Fail(int error);
  // The answer of read, pread and lseek on a handle without a file.
  int NoData();

  std::string name_;
  ClientFS* fs_;
  int flags_;
  std::atomic<int> lastError_{0};
};

class FakeDupHandleClientFileReadHandleDeletes : public PossFakingHandleClientFile {
 public:
  // dupFd: a duplicate of the existing file's descriptor, which the open
  // back end hands to the program; it is not closed here. existing: the
  // handle already open on the path (not owned).
  FakeDupHandleClientFileReadHandleDeletes(int dupFd, ClientFile* existing);

  [[nodiscard]] ssize_t read(void*, size_t) override { return Refuse(); }
  [[nodiscard]] ssize_t write(const void*, size_t) override { return Refuse(); }
  [[nodiscard]] int64_t lseek(int64_t, int) override { return Refuse(); }
  int close() override { return Refuse(); }
  int flush() override { return Refuse(); }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return Refuse(); }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return Refuse(); }
  [[nodiscard]] int deferredReadState() override { return Refuse(); }
  [[nodiscard]] int openFlags() override { return Refuse(); }
  [[nodiscard]] int64_t size() override { return -1; }
  [[nodiscard]] ssize_t pread(void*, size_t, int64_t) override { return Refuse(); }
  [[nodiscard]] ssize_t pwrite(const void*, size_t, int64_t) override { return Refuse(); }

  [[nodiscard]] std::string name() override;
  [[nodiscard]] std::string errorText() override;
  void setFd(int) override {}
  [[nodiscard]] int fd() override { return fd_; }
  [[nodiscard]] bool atEof() override;
  // isFaking and the forwarded operations answer from the existing file.
  [[nodiscard]] ClientFile* wrapped() override { return existing_; }

 private:
  static int Refuse();

  int fd_;
  ClientFile* existing_;
};
