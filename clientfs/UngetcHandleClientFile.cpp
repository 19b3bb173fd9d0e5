/*
 * Keeps pushed-back bytes as a stack in front of a wrapped handle, with the next byte to read at
 * the vector's end. The stream's position is the wrapped handle's position minus the stack's size,
 * and read, lseek and write all work from that relation. Time changes wait in the pending fields
 * until a successful write or the close uses them up. The mutex is recursive because locked
 * methods call others that lock again.
 */
#include "clientfs/UngetcHandleClientFile.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "clientfs/HandleTimes.h"

namespace {

// UTIME_NOW in tv_nsec is what asks for the current time; the seconds field is ignored.
constexpr struct timespec kNowBoth[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};

}  // namespace

UngetcHandleClientFile::UngetcHandleClientFile(std::shared_ptr<HandleClientFile> wrapped)
    : wrapped_(std::move(wrapped)) {
  // The count goes on from what the wrapped handle had already moved, so installing this handle
  // does not restart it.
  setTransferred(wrapped_->transferred());
}

void UngetcHandleClientFile::pushBack(unsigned char byte) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  pushback_.push_back(byte);
}

size_t UngetcHandleClientFile::pushedBack() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  return pushback_.size();
}

void UngetcHandleClientFile::pushBackRead(const unsigned char* bytes, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  // The bytes go in reversed: "abc" is stored as c, b, a, so back() yields a first.
  pushback_.insert(pushback_.end(), std::make_reverse_iterator(bytes + count),
                   std::make_reverse_iterator(bytes));
}

int UngetcHandleClientFile::ReadByteWithPrefetch(size_t prefetch) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  // Only an empty pushback is refilled. A new block on top of older bytes would be read before
  // them, although it comes later in the file.
  if (prefetch > 1 && pushback_.empty()) {
    std::vector<unsigned char> ahead(prefetch);
    int saved = errno;
    // Counted as transferred when the bytes are taken one by one.
    ssize_t got = wrapped_->read(ahead.data(), prefetch);
    // A failed block read is reported by the single-byte read below.
    if (got > 0) pushBackRead(ahead.data(), static_cast<size_t>(got));
    else errno = saved;
  }
  unsigned char byte;
  ssize_t r = read(&byte, 1);
  if (r == 1) return byte;
  if (r == 0) errno = 0;
  return -1;
}

size_t UngetcHandleClientFile::DropPushback() {
  size_t n = pushback_.size();
  pushback_.clear();
  return n;
}

ssize_t UngetcHandleClientFile::read(void* buffer, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (pushback_.empty()) {
    ssize_t r = wrapped_->read(buffer, count);
    countTransferred(r);
    return r;
  }
  if (count == 0) return 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t taken = 0;
  while (taken < count && !pushback_.empty()) {
    out[taken++] = pushback_.back();
    pushback_.pop_back();
  }
  // With 3 bytes pushed back and a count of 10, the wrapped handle is asked for the other 7.
  if (taken < count) {
    int saved = errno;
    ssize_t r = wrapped_->read(out + taken, count - taken);
    // The bytes already taken from the pushback are not lost to an error.
    if (r > 0) taken += static_cast<size_t>(r);
    else errno = saved;
  }
  // Counts what the caller received, so bytes read ahead are counted once, on delivery.
  countTransferred(static_cast<int64_t>(taken));
  return static_cast<ssize_t>(taken);
}

int64_t UngetcHandleClientFile::lseek(int64_t offset, int whence) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  uint64_t pushed = pushback_.size();
  // Other origins do not depend on the stream's current position, so the pushback needs no
  // correction and is simply dropped.
  if (whence != SEEK_CUR) {
    DropPushback();
    return wrapped_->lseek(offset, whence);
  }
  if (offset != 0 && static_cast<uint64_t>(offset) >= pushed) {
    // Every negative offset lands here too: it moves behind the pushback.
    DropPushback();
    // The wrapped handle is ahead by the pushed bytes, so they are subtracted. With it at 100 and
    // 10 bytes pushed back, the stream is at 90; offset 25 moves the handle by 15 to 115, and
    // offset -5 moves it by -15 to 85.
    return wrapped_->lseek(offset - static_cast<int64_t>(pushed), SEEK_CUR);
  }
  // Moving forward within the pushback drops that many pushed bytes.
  pushback_.resize(pushed - static_cast<uint64_t>(offset));
  // The wrapped handle stays where it is and is only asked for its position. At 100 with 10 bytes
  // pushed back, offset 4 leaves 6 and returns 94, while offset 0 keeps all 10 and returns 90.
  int64_t position = wrapped_->lseek(0, SEEK_CUR);
  if (position < 0) return position;
  return position - static_cast<int64_t>(pushback_.size());
}

ssize_t UngetcHandleClientFile::AfterWrite(ssize_t result) {
  if (result < 0) return result;  // a failed write leaves pending times in place
  countTransferred(result);
  ApplyPendingTimes();
  return result;
}

ssize_t UngetcHandleClientFile::write(const void* buffer, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (!pushback_.empty()) {
    int64_t back = static_cast<int64_t>(DropPushback());
    // With the wrapped handle at 4096 and 4000 bytes still unread in the pushback, this moves it
    // back to 96, where the program believes it is. If the move fails, nothing is written.
    if (wrapped_->lseek(-back, SEEK_CUR) < 0) return -1;
  }
  return AfterWrite(wrapped_->write(buffer, count));
}

ssize_t UngetcHandleClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  return AfterWrite(wrapped_->pwrite(buffer, count, offset));
}

void UngetcHandleClientFile::setPendingTimes(const struct timespec* times) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (!times) {
    pendingMode_ = kNowAtClose;
    pendingAtime_ = kNowBoth[0];
    pendingMtime_ = kNowBoth[1];
    return;
  }
  pendingMode_ = kStoredAtClose;
  // UTIME_OMIT keeps what an earlier call left pending. Setting only the access time and then,
  // with no write between, only the modification time leaves both to be applied.
  if (times[0].tv_nsec != UTIME_OMIT) pendingAtime_ = times[0];
  if (times[1].tv_nsec != UTIME_OMIT) pendingMtime_ = times[1];
}

void UngetcHandleClientFile::ApplyPendingTimes() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (pendingMode_ == kStoredAtClose) {
    // The write came after the times were set, so like a kernel write it
    // leaves the file's times at now.
    int saved = errno;
    if (GetHandleTimeSetter().setTimes(wrapped_->fd(), wrapped_->name(), kNowBoth) != 0)
      errno = saved;  // the write itself succeeded; a time failure is not its error
  }
  // kNowAtClose needs no call of its own after a write, which has already brought the file's times
  // to now. Clearing the mode also keeps close from putting older explicit times over the write.
  pendingMode_ = kNone;
}

int UngetcHandleClientFile::close() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  // Name and descriptor are read before the wrapped close, because the time setter is called with
  // them after it.
  std::string path = wrapped_->name();
  int fd = wrapped_->fd();
  int result = wrapped_->close();
  // The times are set after the wrapped close, so data that the close may still write cannot
  // replace them.
  if (pendingMode_ != kNone) {
    struct timespec stored[2] = {pendingAtime_, pendingMtime_};
    int saved = errno;
    if (GetHandleTimeSetter().setTimes(fd, path,
                                       pendingMode_ == kStoredAtClose ? stored : kNowBoth) != 0)
      errno = saved;  // close answers for the file, not for the times
    pendingMode_ = kNone;
  }
  return result;
}

int UngetcHandleClientFile::openFlags() {
  // The mask lets only bits 20 to 31 of mark_ through, so the mark cannot alter the access mode or
  // other low flags of the wrapped handle.
  return wrapped_->openFlags() | (mark_ & static_cast<int>(0xfff00000));
}

bool UngetcHandleClientFile::atEof() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  return pushback_.empty() && wrapped_->atEof();
}

int UngetcHandleClientFile::adjustStat(struct stat* st) {
  wrapped_->adjustStat(st);
  int64_t current = size();
  int access = openFlags() & O_ACCMODE;
  // For a writable file the handle's own size replaces the one in st. A negative size is a failure
  // and leaves st_size alone.
  if (current >= 0 && (access == O_WRONLY || access == O_RDWR)) st->st_size = current;
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (pendingMode_ == kNone) return 0;
  struct timespec now = {0, 0};
  // One clock reading serves both fields, so two pending "now" times come out equal.
  if (pendingAtime_.tv_nsec == UTIME_NOW || pendingMtime_.tv_nsec == UTIME_NOW)
    clock_gettime(CLOCK_REALTIME, &now);
  auto apply = [&](struct timespec& field, const struct timespec& pending) {
    if (pending.tv_nsec == UTIME_OMIT) return;
    field = pending.tv_nsec == UTIME_NOW ? now : pending;
  };
  apply(st->st_atim, pendingAtime_);
  apply(st->st_mtim, pendingMtime_);
  return 0;
}
