/*
 * Wraps one kernel descriptor, where fd_ == -1 means closed. read, pread and write share the loop
 * in TransferAll, while pwrite makes a single call. Plain reads and writes move the kernel's file
 * position, and lastWasRead_ remembers which of them came last so that atEof can judge. A deferred
 * read does no input when it is requested: deferRead files the range under a ticket, and
 * completeDeferredRead later seeks there and reads it.
 */
#include "clientfs/LocalClientFile.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"

LocalClientFile::LocalClientFile(int fd, const char* path, int flags)
    : fd_(fd), name_(path ? path : "") {}

LocalClientFile::~LocalClientFile() {
  // After close, or after setFd(-1), there is nothing left to close here, so the same number is
  // not closed twice.
  if (fd_ != -1) CloseDescriptor();
}

int LocalClientFile::CloseDescriptor() {
  int fd = fd_;
  int r = ClosePrivateFd(fd);
  // Standard streams close silently.
  if (r != 0 && fd > 2)
    real_fprintf(stderr, "Warning: LocalClientFile - failed in close handle %d\n", fd);
  // Forgotten even when closing failed: a retry could hit a descriptor that has since been given
  // the same number.
  fd_ = -1;
  return r;
}

int LocalClientFile::close() {
  if (fd_ == -1) return -1;
  return CloseDescriptor();
}

int LocalClientFile::flush() { return real_fsync(fd_); }

int64_t LocalClientFile::lseek(int64_t offset, int whence) {
  if (fd_ == -1) return -1;
  return real_lseek64(fd_, offset, whence);
}

namespace {

// Repeats `step(done)` (a transfer of the rest, `done` bytes in) until
// `count` bytes moved, the end of the file, or an error, which
// `report(done)` puts on standard error. Answers the bytes moved with the
// caller's errno back in place, or, when nothing moved, the last result
// with its errno.
template <typename Step, typename Report>
ssize_t TransferAll(size_t count, Step step, Report report) {
  int saved = errno;
  size_t total = 0;
  ssize_t r = 0;
  while (total < count) {
    r = step(total);
    if (r <= 0) {
      if (r < 0) {
        // Kept aside because the report does output of its own, which may change errno.
        int error = errno;
        report(total, error);
        errno = error;
      }
      break;
    }
    total += static_cast<size_t>(r);
  }
  if (total == 0) return r;
  errno = saved;
  return static_cast<ssize_t>(total);
}

}  // namespace

ssize_t LocalClientFile::read(void* buffer, size_t count) {
  if (fd_ == -1) return -1;
  // Set even if the read then fails or moves nothing, which is what lets atEof hold after a read
  // that met the end.
  lastWasRead_ = true;
  char* at = static_cast<char*>(buffer);
  ssize_t r = TransferAll(
      count, [&](size_t done) { return real_read(fd_, at + done, count - done); },
      [&](size_t done, int error) {
        real_fprintf(stderr,
                     "ERROR: LocalClientFile::read - failed to read all the data (handle %d): "
                     "%ld/%ld: %d %s\n",
                     fd_, static_cast<long>(done), static_cast<long>(count), error,
                     strerror(error));
      });
  countTransferred(r);
  return r;
}

ssize_t LocalClientFile::pread(void* buffer, size_t count, int64_t offset) {
  // The file position and lastWasRead_ are left alone, so a positional read has no influence on
  // the next read or on atEof.
  if (fd_ == -1) return errno = EINVAL, -1;
  char* at = static_cast<char*>(buffer);
  ssize_t r = TransferAll(
      count,
      [&](size_t done) {
        return real_pread(fd_, at + done, count - done, offset + static_cast<int64_t>(done));
      },
      [&](size_t done, int error) {
        real_fprintf(stderr,
                     "ERROR: LocalClientFile::read - failed to read all the data (handle %d): "
                     "%ld/%ld: %d %s at offset %lu\n",
                     fd_, static_cast<long>(done), static_cast<long>(count), error,
                     strerror(error), static_cast<unsigned long>(offset + done));
      });
  countTransferred(r);
  return r;
}

ssize_t LocalClientFile::write(const void* buffer, size_t count) {
  if (fd_ == -1) return -1;
  lastWasRead_ = false;
  if (count == 0) {
    // A zero-byte write at a position beyond the end grows the file to that
    // position, as the cloud files do.
    int64_t position = lseek(0, SEEK_CUR);
    int64_t end = lseek(0, SEEK_END);
    // With position 10 and end 4 the position is put back and the file grows to 10. With position
    // 4 and end 10 only the position is put back, since measuring the end had moved it. When both
    // are equal it already stands where it was.
    if (position != end) {
      if (lseek(position, SEEK_SET) < 0) return -1;
      if (end < position && real_ftruncate(fd_, position) < 0) return -1;
    }
    return 0;
  }
  const char* at = static_cast<const char*>(buffer);
  ssize_t r = TransferAll(
      count, [&](size_t done) { return real_write(fd_, at + done, count - done); },
      [&](size_t done, int error) {
        // Name the file by what the descriptor really refers to now.
        char link[1024] = {0};
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        // readlink adds no terminator; the zeroed buffer and the byte held back provide it. A
        // failure here cannot spoil the message, because the write's error was saved earlier.
        if (real_readlink(proc, link, sizeof link - 1) >= 0)
          real_fprintf(stderr,
                       "ERROR: LocalClientFile::write - failed to write all the data "
                       "(handle/file %d/%s): %ld/%ld: %s\n",
                       fd_, link, static_cast<long>(done), static_cast<long>(count),
                       strerror(error));
        else
          real_fprintf(stderr,
                       "ERROR: LocalClientFile::write - failed to write all the data "
                       "(handle %d): %ld/%ld: %s\n",
                       fd_, static_cast<long>(done), static_cast<long>(count), strerror(error));
      });
  countTransferred(r);
  return r;
}

ssize_t LocalClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  if (fd_ == -1) return errno = EINVAL, -1;
  // The marker is not a real position and must be replaced by the current size before it reaches
  // the kernel.
  if (offset == kAppendOffset) {
    // An appending descriptor that shares this file writes at its end.
    struct stat st;
    if (real_fstat(fd_, &st) != 0) return -1;
    offset = st.st_size;
  }
  ssize_t r = real_pwrite(fd_, buffer, count, offset);
  countTransferred(r);
  return r;
}

bool LocalClientFile::ftruncate(int64_t length) {
  // After a change of length an earlier read says nothing about the end any more; atEof stays
  // false until the next read.
  lastWasRead_ = false;
  return real_ftruncate(fd_, length) != -1;
}

int64_t LocalClientFile::size() {
  // Finding the end moves the file position, so it is noted first and restored afterwards;
  // otherwise the next read would start at the end.
  int64_t position = real_lseek64(fd_, 0, SEEK_CUR);
  int64_t end = real_lseek64(fd_, 0, SEEK_END);
  real_lseek64(fd_, position, SEEK_SET);
  return end;
}

bool LocalClientFile::atEof() { return lastWasRead_ && AtEofAt(lseek(0, SEEK_CUR)); }

std::string LocalClientFile::errorText() { return ErrorMessage(errno); }

int64_t LocalClientFile::copyFrom(ClientFile* source, int64_t count, int64_t sourceOffset,
                                  int64_t expectedPosition) {
  if (!source) return errno = EINVAL, -1;
  auto* local = dynamic_cast<LocalClientFile*>(source);
  if (!local) return errno = EXDEV, -1;
  // The data lands at this file's current position, so a caller that counts on a certain position
  // can have it checked before anything is written.
  if (expectedPosition != -1 && lseek(0, SEEK_CUR) != expectedPosition)
    return errno = EOPNOTSUPP, -1;
  // A negative count means up to the end of the source; the loop then stops when sendfile returns
  // 0.
  if (count < 0) count = INT64_MAX;
  off_t offset = sourceOffset;
  // Without an offset sendfile reads from the source's own position and moves it. With one it
  // advances the local variable instead, and the source's position stays put.
  off_t* offsetArg = sourceOffset == -1 ? nullptr : &offset;
  int64_t total = 0;
  while (count > 0) {
    ssize_t r = real_sendfile(fd_, local->fd_, offsetArg, static_cast<size_t>(count));
    // Bytes already copied count more than the error: -1 is given only if nothing was moved.
    if (r < 0) return total > 0 ? total : -1;
    if (r == 0) break;
    total += r;
    count -= r;
  }
  return total;
}

int LocalClientFile::deferRead(int64_t offset, int64_t length) {
  if (fd_ == -1) return -1;
  int ticket = lastTicket_;
  // Tickets run from 1 to INT_MAX and then start at 1 again, passing over those still pending, so
  // a ticket is never confused with the -1 of a failure. The first one is 1, since lastTicket_
  // starts at 0.
  do {
    ticket = ticket < 1 || ticket == INT_MAX ? 1 : ticket + 1;
  } while (deferred_.count(ticket));
  deferred_[ticket] = {offset, length};
  lastTicket_ = ticket;
  return ticket;
}

ssize_t LocalClientFile::completeDeferredRead(int ticket, void* buffer) {
  if (fd_ == -1) return -1;
  auto it = deferred_.find(ticket);
  if (it == deferred_.end()) return -1;
  // Copied out first, because erasing the entry invalidates the iterator. The ticket is spent even
  // if the seek below fails.
  DeferredRead request = it->second;
  deferred_.erase(it);  // each ticket is used at most once
  if (lseek(request.offset, SEEK_SET) < 0) return -1;
  // The file position ends up behind the bytes read, not where it was before.
  return read(buffer, static_cast<size_t>(request.length));
}
