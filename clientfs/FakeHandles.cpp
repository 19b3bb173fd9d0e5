/*
 * Gives client files a handle with a descriptor number of its own, or stands in where there is no
 * data to serve. The base class reserves the number by duplicating the /dev/null placeholder.
 * FakeHandleClientFile forwards to the file it owns and remembers the error of the last captured
 * operation for errorText. FakeWeakHandleClientFile answers data calls with a fixed errno, and the
 * last class borrows an existing file only for its name.
 */
#include "clientfs/FakeHandles.h"

#include <errno.h>
#include <fcntl.h>

#include "clientfs/PlaceholderFd.h"
#include "libc/RealFunctions.h"

// FakingHandleClientFile ---------------------------------------------------

FakingHandleClientFile::FakingHandleClientFile() {
  int placeholder = GetDevNullPlaceholderFd();
  // Each handle needs its own number, so the shared placeholder is duplicated rather than used
  // directly. If there is no placeholder or dup fails, fd_ is -1 and the destructor has nothing to
  // close.
  fd_ = placeholder < 0 ? -1 : real_dup(placeholder);
}

FakingHandleClientFile::~FakingHandleClientFile() {
  int fd = fd_;
  // keepFd_ means the number must outlive this object, so it is left open.
  if (fd != -1 && !keepFd_) real_close(fd);
}

int FakingHandleClientFile::close() {
  if (ClientFile* inner = wrapped()) return inner->close();
  errno = EBADF;
  return -1;
}

int64_t FakingHandleClientFile::size() {
  if (ClientFile* inner = wrapped()) return inner->size();
  return 0;
}

// FakeHandleClientFile -----------------------------------------------------

FakeHandleClientFile::FakeHandleClientFile(std::unique_ptr<ClientFile> file, int64_t sizeAtOpen,
                                           std::string path, int flags)
    : sizeAtOpen_(sizeAtOpen),
      name_(std::move(path)),
      file_(std::move(file)),
      flags_(flags),
      appendAtOpen_((flags & O_APPEND) != 0) {}

// The file goes first, then (in the base) the descriptor.
FakeHandleClientFile::~FakeHandleClientFile() { file_.reset(); }

// Runs op with errno cleared, so that an error it leaves can be told from an older one. With errno
// at ENOENT beforehand, a clean op leaves lastError_ at 0 and errno at ENOENT again; an op that
// sets EIO leaves EIO in both. The test is on errno and not on the result, so an op that succeeds
// but leaves errno set is recorded as well.
template <typename Op>
auto FakeHandleClientFile::Captured(Op op) {
  lastError_ = 0;
  int saved = errno;
  errno = 0;
  auto result = op();
  if (errno != 0) {
    lastError_ = errno;
  } else {
    errno = saved;
  }
  return result;
}

// Adds to Captured what reads and writes share: the direction, which atEof needs, and the transfer
// count. The direction is noted before the call, so a failed read counts as a read too.
template <typename Op>
ssize_t FakeHandleClientFile::CapturedTransfer(bool isRead, Op op) {
  lastWasRead_ = isRead;
  return Captured([&]() -> ssize_t {
    if (!file_) return errno = EBADF, -1;
    ssize_t r = op(*file_);
    // The result is passed on whatever it is, including 0 and -1.
    countTransferred(r);
    return r;
  });
}

ssize_t FakeHandleClientFile::read(void* buffer, size_t count) {
  return CapturedTransfer(true, [&](ClientFile& f) { return f.read(buffer, count); });
}

ssize_t FakeHandleClientFile::write(const void* buffer, size_t count) {
  return CapturedTransfer(false, [&](ClientFile& f) -> ssize_t {
    // O_APPEND set by F_SETFL after the open is ours to honour; a file
    // opened with it appends by itself (and may not seek at all).
    if (!appendAtOpen_ && (flags_ & O_APPEND) && f.lseek(0, SEEK_END) < 0) return -1;
    return f.write(buffer, count);
  });
}

// Only flags_ changes; appendAtOpen_ keeps the state at open. A file opened without O_APPEND that
// gets it here is moved to its end before each write().
bool FakeHandleClientFile::setStatusFlags(int flags) {
  ApplyStatusFlags(flags_, flags);
  return true;
}

ssize_t FakeHandleClientFile::pread(void* buffer, size_t count, int64_t offset) {
  return CapturedTransfer(true, [&](ClientFile& f) { return f.pread(buffer, count, offset); });
}

ssize_t FakeHandleClientFile::preadExact(void* buffer, size_t count, int64_t offset) {
  return CapturedTransfer(true, [&](ClientFile& f) { return f.preadExact(buffer, count, offset); });
}

ssize_t FakeHandleClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  return CapturedTransfer(false, [&](ClientFile& f) { return f.pwrite(buffer, count, offset); });
}

// The file object stays in place after close; it and the descriptor are released by the
// destructors.
int FakeHandleClientFile::close() {
  return Captured([&] { return file_ ? file_->close() : (errno = EBADF, -1); });
}

int FakeHandleClientFile::flush() {
  return Captured([&] { return file_ ? file_->flush() : (errno = EBADF, -1); });
}

bool FakeHandleClientFile::ftruncate(int64_t length) {
  lastWasRead_ = false;
  return Captured([&] { return file_ ? file_->ftruncate(length) : (errno = EBADF, false); });
}

int FakeHandleClientFile::sync() {
  return Captured([&] { return file_ ? file_->sync() : (errno = EBADF, -1); });
}

int FakeHandleClientFile::posix_fallocate(int64_t offset, int64_t length) {
  lastWasRead_ = false;
  // This call returns the error number itself instead of -1, so a missing file is reported as
  // EBADF in the result and errno is not touched.
  return Captured([&] { return file_ ? file_->posix_fallocate(offset, length) : EBADF; });
}

// Not captured: a failed seek sets errno but leaves lastError_ as the last captured operation left
// it. The deferred reads below work the same way.
int64_t FakeHandleClientFile::lseek(int64_t offset, int whence) {
  if (!file_) return errno = EBADF, -1;
  return file_->lseek(offset, whence);
}

int FakeHandleClientFile::deferRead(int64_t offset, int64_t length) {
  if (!file_) return errno = EBADF, -1;
  return file_->deferRead(offset, length);
}

ssize_t FakeHandleClientFile::completeDeferredRead(int ticket, void* buffer) {
  if (!file_) return errno = EBADF, -1;
  return file_->completeDeferredRead(ticket, buffer);
}

int FakeHandleClientFile::deferredReadState() {
  if (!file_) return errno = EBADF, -1;
  return file_->deferredReadState();
}

bool FakeHandleClientFile::canShareFor(int flags) {
  return file_ ? file_->canShareFor(flags) : HandleClientFile::canShareFor(flags);
}

int FakeHandleClientFile::cancelUpload() { return file_ ? file_->cancelUpload() : 0; }

// Locks, stat corrections and copy notices belong to the file; a handle in
// front of it must not swallow them.
int FakeHandleClientFile::flock(int operation) { return file_ ? file_->flock(operation) : -1; }
int FakeHandleClientFile::recordLock(int command, struct flock lock) {
  return file_ ? file_->recordLock(command, lock) : -1;
}
int FakeHandleClientFile::adjustStat(struct stat* st) { return file_ ? file_->adjustStat(st) : 0; }
void FakeHandleClientFile::copiedFrom(int64_t n) {
  if (file_) file_->copiedFrom(n);
}
void FakeHandleClientFile::copiedTo(int64_t n) {
  if (file_) file_->copiedTo(n);
}

int64_t FakeHandleClientFile::size() {
  if (fd_ == -1 || !file_) return errno = EBADF, -1;
  // A named file can report its current size; for any other the size noted at open is the answer,
  // even if the file has grown since.
  if (dynamic_cast<NamedClientFile*>(file_.get())) return file_->size();
  return sizeAtOpen_;
}

void FakeHandleClientFile::renameEnd(const std::string& path) {
  if (!file_) return;
  file_->renameEnd(path);
  auto* named = dynamic_cast<NamedClientFile*>(file_.get());
  // Read back after the file has handled the rename, so the handle shows the name the file settled
  // on. A file without a name of its own gets the path as given.
  name_ = named ? named->name() : path;
}

std::string FakeHandleClientFile::errorText() { return ErrorMessage(lastError_); }

int FakeHandleClientFile::stateFlags() {
  // The tracked mark is kept in flags_ as well, so it survives for a file that has no state of its
  // own.
  bool tracked = flags_ & kOpenMarkTracked;
  if (auto* named = dynamic_cast<NamedClientFile*>(file_.get()))
    return named->stateFlags() | (tracked ? kStateTracked : 0);
  return tracked ? kStateTracked : kStateInitial;
}

void FakeHandleClientFile::setState(int bits) {
  if (auto* named = dynamic_cast<NamedClientFile*>(file_.get())) named->setState(bits);
  if (bits & kStateTracked) flags_ |= kOpenMarkTracked;
}

// Seeking by 0 from the current position only reports it. After a write the answer is false
// without asking the file.
bool FakeHandleClientFile::atEof() { return lastWasRead_ && AtEofAt(lseek(0, SEEK_CUR)); }

// FakeWeakHandleClientFile -------------------------------------------------

FakeWeakHandleClientFile::FakeWeakHandleClientFile(ClientFS* fs, std::string path, int flags)
    : name_(std::move(path)), fs_(fs), flags_(flags) {}

// Returns -1 so that a caller can set both error places and return in one statement.
int FakeWeakHandleClientFile::Fail(int error) {
  lastError_ = error;
  errno = error;
  return -1;
}

// Chooses the error by how the handle was opened: without O_DIRECTORY it is EOPNOTSUPP, with
// O_DIRECTORY alone EISDIR, and with O_DIRECTORY and O_PATH together EBADF.
int FakeWeakHandleClientFile::NoData() {
  if (!(flags_ & O_DIRECTORY)) return Fail(EOPNOTSUPP);
  return Fail((flags_ & O_PATH) ? EBADF : EISDIR);
}

ssize_t FakeWeakHandleClientFile::read(void*, size_t) { return NoData(); }
ssize_t FakeWeakHandleClientFile::pread(void*, size_t, int64_t) { return NoData(); }
int64_t FakeWeakHandleClientFile::lseek(int64_t, int) { return NoData(); }
ssize_t FakeWeakHandleClientFile::write(const void*, size_t) { return Fail(EBADF); }
ssize_t FakeWeakHandleClientFile::pwrite(const void*, size_t, int64_t) { return Fail(EBADF); }
int FakeWeakHandleClientFile::deferRead(int64_t, int64_t) { return Fail(EOPNOTSUPP); }
ssize_t FakeWeakHandleClientFile::completeDeferredRead(int, void*) { return Fail(EOPNOTSUPP); }
int FakeWeakHandleClientFile::deferredReadState() { return Fail(EOPNOTSUPP); }
int64_t FakeWeakHandleClientFile::size() { return Fail(EOPNOTSUPP); }

// False alone would look like "more to read", so the refusal shows only in errno and errorText.
bool FakeWeakHandleClientFile::atEof() {
  Fail(EINVAL);
  return false;
}

std::string FakeWeakHandleClientFile::errorText() { return ErrorMessage(lastError_); }

// FakeDupHandleClientFileReadHandleDeletes ---------------------------------

FakeDupHandleClientFileReadHandleDeletes::FakeDupHandleClientFileReadHandleDeletes(
    int dupFd, ClientFile* existing)
    : fd_(dupFd), existing_(existing) {}

int FakeDupHandleClientFileReadHandleDeletes::Refuse() {
  errno = EFAULT;
  return -1;
}

std::string FakeDupHandleClientFileReadHandleDeletes::name() {
  // The cast gives null both for a null pointer and for a file without a name, and either way the
  // name is empty.
  auto* named = dynamic_cast<NamedClientFile*>(existing_);
  return named ? named->name() : std::string();
}

// No error is stored in this class, so the text describes errno at the moment of the call; ask
// before another call changes it.
std::string FakeDupHandleClientFileReadHandleDeletes::errorText() { return ErrorMessage(errno); }

bool FakeDupHandleClientFileReadHandleDeletes::atEof() {
  errno = EFAULT;
  return false;
}
