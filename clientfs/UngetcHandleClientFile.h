// UngetcHandleClientFile: the handle in front of a routed stream's handle
// once the program pushes bytes back (ungetc, the scanf family, fgets,
// getline). It serves the pushed-back bytes first, keeps positions
// consistent with them, and holds back a change of the file's times until
// the stream's data is written. Every file operation that is not about
// pushback or times goes to the wrapped handle, so sync, locks and
// allocation reach the real file. Installed by the interposition context
// in place of the handle it wraps; recognised by kOpenMarkUngetc in
// openFlags. Pushback and pending times are guarded by ClientFileMutex.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <vector>

#include "clientfs/HandleClientFile.h"

class UngetcHandleClientFile : public PossFakingHandleClientFile {
 public:
  explicit UngetcHandleClientFile(std::shared_ptr<HandleClientFile> wrapped);

  // ungetc: the last byte pushed is the first read.
  void pushBack(unsigned char byte);
  [[nodiscard]] size_t pushedBack();
  // Puts bytes read ahead back in front of the stream: the next read
  // returns bytes[0] first.
  void pushBackRead(const unsigned char* bytes, size_t count);
  // One byte for the line readers: 0-255, or -1 (errno 0 at end of file,
  // the read's errno on error). With prefetch above 1 and no pushback, up
  // to `prefetch` bytes are read from the wrapped handle in one call and
  // kept as pushback, so a line costs one handle read per block.
  [[nodiscard]] int ReadByteWithPrefetch(size_t prefetch);

  // The program set the times of the open path: explicit times (null:
  // the current time for both). Applied at the next successful write (as
  // "now", the write's own effect) or at close.
  void setPendingTimes(const struct timespec* times);
  // Runs after each successful write.
  void ApplyPendingTimes();

  [[nodiscard]] ssize_t read(void* buffer, size_t count) override;
  // Bytes still pushed back (read ahead by a line reader, or ungetc) are
  // dropped first and the wrapped handle is moved back over them, so the
  // data lands at the stream's position, not behind the read-ahead.
  [[nodiscard]] ssize_t write(const void* buffer, size_t count) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int flush() override { return wrapped_->flush(); }
  [[nodiscard]] int deferRead(int64_t offset, int64_t length) override {
    return wrapped_->deferRead(offset, length);
  }
  [[nodiscard]] ssize_t completeDeferredRead(int ticket, void* buffer) override {
    return wrapped_->completeDeferredRead(ticket, buffer);
  }
  [[nodiscard]] int deferredReadState() override { return wrapped_->deferredReadState(); }
  [[nodiscard]] int openFlags() override;
  [[nodiscard]] int64_t size() override { return wrapped_->size(); }
  int adjustStat(struct stat* st) override;
  // pread is the ClientFile default over this wrapper's lseek and read, so
  // it empties the pushback.
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t count, int64_t offset) override;
  int cancelUpload() override { return wrapped_->cancelUpload(); }
  [[nodiscard]] int sync() override { return wrapped_->sync(); }
  [[nodiscard]] int flock(int operation) override { return wrapped_->flock(operation); }
  [[nodiscard]] int recordLock(int command, struct flock lock) override {
    return wrapped_->recordLock(command, lock);
  }
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override {
    return wrapped_->posix_fallocate(offset, length);
  }

  [[nodiscard]] std::string name() override { return wrapped_->name(); }
  [[nodiscard]] std::string errorText() override { return wrapped_->errorText(); }
  void setFd(int fd) override { wrapped_->setFd(fd); }
  [[nodiscard]] int fd() override { return wrapped_->fd(); }
  // Never at the end while pushed-back bytes remain.
  [[nodiscard]] bool atEof() override;
  [[nodiscard]] ClientFile* wrapped() override { return wrapped_.get(); }

 private:
  enum PendingTimes { kNone = 0, kNowAtClose = 1, kStoredAtClose = 2 };

  // Empties the pushback; returns how many bytes it held.
  size_t DropPushback();
  [[nodiscard]] ssize_t AfterWrite(ssize_t result);

  std::shared_ptr<HandleClientFile> wrapped_;
  std::vector<unsigned char> pushback_;
  int mark_ = kOpenMarkUngetc;
  int pendingMode_ = kNone;
  struct timespec pendingAtime_ = {0, UTIME_OMIT};
  struct timespec pendingMtime_ = {0, UTIME_OMIT};
};
