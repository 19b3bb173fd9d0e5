#include "clientfs/ClientFile.h"

#include <errno.h>
#include <unistd.h>

int64_t ClientFile::copyFrom(ClientFile*, int64_t, int64_t, int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

bool ClientFile::ftruncate(int64_t) {
  errno = EINVAL;
  return false;
}

namespace {

// Save the position, seek, transfer, seek back. A failed seek back fails
// the whole call even when data moved: the caller's position is lost.
template <typename Transfer>
ssize_t Positional(ClientFile& file, std::recursive_mutex& mutex, int64_t offset,
                   Transfer transfer) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  int64_t saved = file.lseek(0, SEEK_CUR);
  if (saved < 0) return -1;
  if (offset == kAppendOffset ? file.lseek(0, SEEK_END) < 0 : file.lseek(offset, SEEK_SET) < 0)
    return -1;
  ssize_t result = transfer();
  int transferErrno = errno;
  if (file.lseek(saved, SEEK_SET) < 0) return -1;
  errno = transferErrno;
  return result;
}

}  // namespace

ssize_t ClientFile::pread(void* buffer, size_t count, int64_t offset) {
  return Positional(*this, ClientFileMutex, offset, [&] { return read(buffer, count); });
}

ssize_t ClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  return Positional(*this, ClientFileMutex, offset, [&] { return write(buffer, count); });
}
