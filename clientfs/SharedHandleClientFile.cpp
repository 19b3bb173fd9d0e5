#include "clientfs/SharedHandleClientFile.h"

#include <errno.h>

#include "clientfs/FakeHandles.h"
#include "libc/RealFunctions.h"

SharedHandleClientFile::SharedHandleClientFile(std::shared_ptr<HandleClientFile> wrapped)
    : wrapped_(std::move(wrapped)),
      position_(wrapped_->lseek(0, SEEK_CUR)),
      fd_(wrapped_->fd()),
      passThrough_(true),
      flags_(wrapped_->openFlags()),
      ownsFd_(false),
      shares_(std::make_shared<std::atomic<int64_t>>(1)) {
  // The first FakeHandleClientFile down the chain of wrappers hands its
  // descriptor over: it must stay open until the last share closes.
  ClientFile* at = wrapped_.get();
  while (auto* faking = dynamic_cast<PossFakingHandleClientFile*>(at)) {
    if (auto* fake = dynamic_cast<FakeHandleClientFile*>(faking)) {
      fake->releaseFd();
      ownsFd_ = true;
      break;
    }
    at = faking->wrapped();
  }
}

SharedHandleClientFile::SharedHandleClientFile(std::shared_ptr<HandleClientFile> wrapped,
                                               std::shared_ptr<std::atomic<int64_t>> shares,
                                               int fd, int flags)
    : wrapped_(std::move(wrapped)),
      fd_(fd),
      passThrough_(false),
      flags_(flags),
      ownsFd_(true),
      shares_(std::move(shares)) {}

std::unique_ptr<SharedHandleClientFile> SharedHandleClientFile::Clone(int newFd, int newFlags) {
  if (newFd == -1) return nullptr;
  shares_->fetch_add(1);
  int flags = newFlags | (flags_ & static_cast<int>(0xfff00000));
  return std::unique_ptr<SharedHandleClientFile>(
      new SharedHandleClientFile(wrapped_, shares_, newFd, flags));
}

bool SharedHandleClientFile::MayRead() const {
  if ((flags_ & O_ACCMODE) != O_WRONLY) return true;
  errno = EBADF;
  return false;
}

bool SharedHandleClientFile::MayWrite() const {
  if ((flags_ & O_ACCMODE) != O_RDONLY) return true;
  errno = EBADF;
  return false;
}

ssize_t SharedHandleClientFile::read(void* buffer, size_t count) {
  if (!MayRead()) return -1;
  lastWasRead_ = true;
  if (passThrough_) return wrapped_->read(buffer, count);
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  ssize_t r = wrapped_->pread(buffer, count, position_);
  if (r > 0) position_ += r;
  return r;
}

bool SharedHandleClientFile::setStatusFlags(int flags) {
  ApplyStatusFlags(flags_, flags);
  return passThrough_ ? wrapped_->setStatusFlags(flags) : true;
}

ssize_t SharedHandleClientFile::write(const void* buffer, size_t count) {
  if (!MayWrite()) return -1;
  lastWasRead_ = false;
  if (passThrough_) return wrapped_->write(buffer, count);
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  bool append = flags_ & O_APPEND;
  ssize_t r = wrapped_->pwrite(buffer, count, append ? kAppendOffset : position_);
  if (r > 0) {
    if (append) {
      int64_t end = wrapped_->size();
      if (end >= 0) position_ = end;
    } else {
      position_ += r;
    }
  }
  return r;
}

int64_t SharedHandleClientFile::lseek(int64_t offset, int whence) {
  if (passThrough_) return wrapped_->lseek(offset, whence);
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END:
      base = wrapped_->size();
      if (base < 0) return -1;
      break;
    default: return position_;
  }
  // A position before the start is refused, as lseek(2) refuses it.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
    return errno = EINVAL, -1;
  position_ = base + offset;
  return position_;
}

ssize_t SharedHandleClientFile::pread(void* buffer, size_t count, int64_t offset) {
  if (!MayRead()) return -1;
  lastWasRead_ = true;
  return wrapped_->pread(buffer, count, offset);
}

ssize_t SharedHandleClientFile::preadExact(void* buffer, size_t count, int64_t offset) {
  if (!MayRead()) return -1;
  lastWasRead_ = true;
  return wrapped_->preadExact(buffer, count, offset);
}

ssize_t SharedHandleClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  if (!MayWrite()) return -1;
  lastWasRead_ = false;
  return wrapped_->pwrite(buffer, count, offset);
}

bool SharedHandleClientFile::ftruncate(int64_t length) {
  if (!MayWrite()) return false;
  lastWasRead_ = false;
  return wrapped_->ftruncate(length);
}

int SharedHandleClientFile::posix_fallocate(int64_t offset, int64_t length) {
  if ((flags_ & O_ACCMODE) == O_RDONLY) return EBADF;  // an error number, errno untouched
  lastWasRead_ = false;
  return wrapped_->posix_fallocate(offset, length);
}

ssize_t SharedHandleClientFile::completeDeferredRead(int, void*) {
  errno = EOPNOTSUPP;
  return -1;
}

bool SharedHandleClientFile::atEof() {
  if (!lastWasRead_) return false;
  return size() == (passThrough_ ? wrapped_->lseek(0, SEEK_CUR) : position_);
}

int SharedHandleClientFile::close() {
  // A second close of the same handle must not count against the others.
  if (closed_.exchange(true)) return 0;
  int fd = fd_.exchange(-1);
  if (ownsFd_ && fd != -1) real_close(fd);
  if (shares_->fetch_sub(1) == 1) return wrapped_->close();
  return 0;
}
