/*
 * Keeps a file's contents in a string and imitates the kernel's read, write and seek rules on it.
 * The public calls count themselves and then go through ReadAt or WriteAt, which leave position_
 * alone; only read, write and lseek move it.
 */
#include "clientfs/MemoryClientFile.h"

#include <errno.h>
#include <string.h>

int MemoryClientFile::calls(const std::string& op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

ssize_t MemoryClientFile::ReadAt(void* buffer, size_t count, int64_t offset) {
  // An armed failure strikes the next read or pread, whichever comes first, and is disarmed before
  // returning.
  if (failRead_) {
    errno = failRead_;
    failRead_ = 0;
    return -1;
  }
  if (offset < 0) return errno = EINVAL, -1;
  if (static_cast<uint64_t>(offset) >= data_.size()) return 0;
  // With 10 bytes held, a read of 5 at offset 8 gives 2.
  size_t n = std::min(count, data_.size() - static_cast<size_t>(offset));
  memcpy(buffer, data_.data() + offset, n);
  countTransferred(static_cast<int64_t>(n));
  return static_cast<ssize_t>(n);
}

ssize_t MemoryClientFile::WriteAt(const void* buffer, size_t count, int64_t offset) {
  if ((flags_ & O_ACCMODE) == O_RDONLY) return errno = EBADF, -1;
  if (offset == kAppendOffset) offset = static_cast<int64_t>(data_.size());
  if (offset < 0) return errno = EINVAL, -1;
  size_t end = static_cast<size_t>(offset) + count;
  // A gap is filled with zeros: writing 2 bytes at offset 5 of "abc" leaves 7 bytes, with NULs at
  // 3 and 4.
  if (end > data_.size()) data_.resize(end, '\0');
  memcpy(data_.data() + offset, buffer, count);
  countTransferred(static_cast<int64_t>(count));
  return static_cast<ssize_t>(count);
}

ssize_t MemoryClientFile::read(void* buffer, size_t count) {
  Count("read");
  ssize_t r = ReadAt(buffer, count, position_);
  if (r > 0) position_ += r;
  return r;
}

ssize_t MemoryClientFile::write(const void* buffer, size_t count) {
  Count("write");
  int64_t at = (flags_ & O_APPEND) ? static_cast<int64_t>(data_.size()) : position_;
  ssize_t r = WriteAt(buffer, count, at);
  if (r > 0) position_ = at + r;
  return r;
}

ssize_t MemoryClientFile::pread(void* buffer, size_t count, int64_t offset) {
  Count("pread");
  return ReadAt(buffer, count, offset);
}

ssize_t MemoryClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  Count("pwrite");
  return WriteAt(buffer, count, offset);
}

int64_t MemoryClientFile::lseek(int64_t offset, int whence) {
  Count("lseek");
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? position_
                 : whence == SEEK_END ? static_cast<int64_t>(data_.size())
                                      : -1;
  // An unknown whence arrives as base -1. Seeking past the end is allowed and does not grow the
  // contents.
  if (base < 0 || base + offset < 0) return errno = EINVAL, -1;
  return position_ = base + offset;
}

ssize_t MemoryClientFile::completeDeferredRead(int, void*) {
  Count("completeDeferredRead");
  errno = EOPNOTSUPP;
  return -1;
}

bool MemoryClientFile::ftruncate(int64_t length) {
  Count("ftruncate");
  if (length < 0) return errno = EINVAL, false;
  data_.resize(static_cast<size_t>(length), '\0');
  return true;
}

int MemoryClientFile::posix_fallocate(int64_t offset, int64_t length) {
  Count("posix_fallocate");
  size_t end = static_cast<size_t>(offset + length);
  // Only ever grows: offset 4 and length 3 leave 10 bytes as they are.
  if (end > data_.size()) data_.resize(end, '\0');
  return 0;
}
