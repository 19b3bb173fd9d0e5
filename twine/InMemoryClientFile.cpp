#include "twine/InMemoryClientFile.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace twine {

InMemoryClientFile::InMemoryClientFile(std::string name, std::string content)
    : name_(std::move(name)), content_(std::move(content)) {}

ssize_t InMemoryClientFile::CopyAt(void* buffer, size_t count, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  lastWasRead_ = true;
  const auto length = static_cast<int64_t>(content_.size());
  if (offset >= length) return 0;
  size_t n = std::min(count, static_cast<size_t>(length - offset));
  memcpy(buffer, content_.data() + offset, n);
  return static_cast<ssize_t>(n);
}

ssize_t InMemoryClientFile::read(void* buffer, size_t count) {
  ssize_t n = CopyAt(buffer, count, position_);
  if (n > 0) position_ += n;
  return n;
}

ssize_t InMemoryClientFile::pread(void* buffer, size_t count, int64_t offset) { return CopyAt(buffer, count, offset); }

ssize_t InMemoryClientFile::write(const void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t InMemoryClientFile::pwrite(const void*, size_t, int64_t) {
  errno = EINVAL;
  return -1;
}

bool InMemoryClientFile::ftruncate(int64_t) {
  errno = EINVAL;
  return false;
}

int64_t InMemoryClientFile::lseek(int64_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
      position_ = offset;
      break;
    case SEEK_CUR:
      position_ += offset;
      break;
    case SEEK_END:
      position_ = static_cast<int64_t>(content_.size()) + offset;
      break;
    default:
      errno = EOPNOTSUPP;
      return -1;
  }
  return position_;
}

}  // namespace twine
