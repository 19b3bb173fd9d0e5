#include "twine/TwineClientFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "clientfs/ClientFS.h"
#include "clientfs/FakeHandles.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/HandledResult.h"
#include "twine/LocalDescriptors.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {
constexpr int kOpenOnlyFlags = O_CREAT | O_EXCL | O_TRUNC;
}

TwineClientFile::TwineClientFile(std::string path, int flags, mode_t mode, TTFSSynchronizerManager* manager,
                                 ClientFS* cloud)
    : path_(std::move(path)), flags_(flags), mode_(mode), manager_(manager), cloud_(cloud) {}

TwineClientFile::~TwineClientFile() = default;

int64_t TwineClientFile::PreOpen(std::string* target) {
  int saved = errno;
  auto s = manager_->GetOrAddSynchronizer(path_, true);
  TTFSSynchronizer::OpenResult r = s->AcquireOpenHandle(flags_);
  if (r.forced) r = s->AcquireOpenHandle(flags_);
  int64_t index = r.ok ? r.index : -1;
  bool migrated = !r.local && s->IsMigrated();
  CloudLogPrintf(LOG_TRACE, "TTFS: PreOpen %s returning %d %d", s->path().c_str(), static_cast<int>(index),
                 index != -1 ? 1 : 0);
  *target = migrated ? s->cloudUri() : s->path();
  if (migrated && target->empty()) *target = s->path();  // a shadow naming nothing usable: the local path fails below
  errno = saved;
  return index;
}

bool TwineClientFile::Open() {
  std::string target;
  int64_t index = PreOpen(&target);
  if (target == path_) {
    if (index == -1) {
      // A new file: the synchroniser registers only an existing one.
      localFd_ = real_open(path_.c_str(), flags_, mode_);
      if (localFd_ < 0) return false;
      index = PreOpen(&target);
    }
    if (index == -1 || target != path_) {
      int e = errno;
      CloseLocalDescriptor(localFd_);
      localFd_ = -1;
      if (index != -1) manager_->GetOrAddSynchronizer(path_, true)->RemoveHandle(index);
      errno = e != 0 ? e : EBUSY;
      return false;
    }
    if (localFd_ < 0) {
      localFd_ = real_open(path_.c_str(), flags_, mode_);
      if (localFd_ < 0) {
        int e = errno;
        manager_->GetOrAddSynchronizer(path_, true)->RemoveHandle(index);
        flags_ &= ~kOpenOnlyFlags;
        errno = e;
        return false;
      }
    }
    flags_ &= ~kOpenOnlyFlags;
    if (!manager_->RegisterFD(path_, index, localFd_, this)) {
      int e = errno;
      CloseLocalDescriptor(localFd_);
      localFd_ = -1;
      manager_->GetOrAddSynchronizer(path_, true)->RemoveHandle(index);
      errno = e != 0 ? e : EBADF;
      return false;
    }
    return true;
  }
  if (index == -1) return false;
  if (!cloud_) {
    manager_->GetOrAddSynchronizer(path_, true)->RemoveHandle(index);
    errno = EINVAL;
    return false;
  }
  std::unique_ptr<ClientFile> object =
      cloud_->open(CloudPathOf(target).c_str(), (flags_ & ~(O_ACCMODE | kOpenOnlyFlags)) | O_RDWR, mode_);
  if (!object) {
    int e = errno;
    manager_->GetOrAddSynchronizer(path_, true)->RemoveHandle(index);
    errno = e;
    return false;
  }
  ClientFile* inner = object.get();
  cloudHandle_ = std::make_unique<FakeHandleClientFile>(std::move(object), -1, path_, flags_ & ~kOpenOnlyFlags);
  flags_ &= ~kOpenOnlyFlags;
  (void)manager_->RegisterFD(path_, index, cloudHandle_->fd(), inner);  // the object serves either way
  return true;
}

void TwineClientFile::ReopenIfMigratedBack() {
  if (!cloudHandle_ || !manager_->ReopenHandles(path_)) return;
  const int number = cloudHandle_->fd();
  int fresh = real_open(path_.c_str(), flags_, mode_);
  int64_t position = cloudHandle_->lseek(0, SEEK_CUR);
  // The local file takes the program's descriptor number, which the
  // registrations already carry.
  if (fresh >= 0 && number >= 0 && fresh != number) {
    if (real_dup3(fresh, number, IsCloseOnExec(number) ? O_CLOEXEC : 0) == number) {
      // The number shares the open file description, and with it the
      // program's flocks; the close must not drop its record locks either.
      CloseLocalDescriptor(fresh, false);
      fresh = number;
      cloudHandle_->setFd(-1);  // the number is the local file's now
    }
  }
  (void)cloudHandle_->close();  // the object was only read or its writes are done
  cloudHandle_.reset();
  localFd_ = fresh;
  CloudLogPrintf(LOG_TRACE, "TTFS: reopening %s via %d flags:%o", path_.c_str(), localFd_, flags_);
  if (localFd_ < 0)
    CloudLogPrintf(LOG_WARNING, "TTFS: open %d", errno);
  else
    (void)real_lseek64(localFd_, position, SEEK_SET);
}

ssize_t TwineClientFile::read(void* buffer, size_t count) {
  ReopenIfMigratedBack();
  if (cloudHandle_) return cloudHandle_->read(buffer, count);
  lastWasRead_ = true;
  return real_read(localFd_, buffer, count);
}

ssize_t TwineClientFile::write(const void* buffer, size_t count) {
  ReopenIfMigratedBack();
  if (cloudHandle_) return cloudHandle_->write(buffer, count);
  lastWasRead_ = false;
  return real_write(localFd_, buffer, count);
}

ssize_t TwineClientFile::pread(void* buffer, size_t count, int64_t offset) {
  ReopenIfMigratedBack();
  if (cloudHandle_) return cloudHandle_->pread(buffer, count, offset);
  lastWasRead_ = true;
  return real_pread64(localFd_, buffer, count, offset);
}

ssize_t TwineClientFile::pwrite(const void* buffer, size_t count, int64_t offset) {
  ReopenIfMigratedBack();
  if (cloudHandle_) return cloudHandle_->pwrite(buffer, count, offset);
  lastWasRead_ = false;
  if (offset == kAppendOffset) return real_write(localFd_, buffer, count);
  return real_pwrite64(localFd_, buffer, count, offset);
}

bool TwineClientFile::ftruncate(int64_t length) {
  ReopenIfMigratedBack();
  if (cloudHandle_) return cloudHandle_->ftruncate(length);
  return real_ftruncate64(localFd_, length) == 0;
}

int64_t TwineClientFile::lseek(int64_t offset, int whence) {
  if (cloudHandle_) return cloudHandle_->lseek(offset, whence);
  return real_lseek64(localFd_, offset, whence);
}

int TwineClientFile::flush() {
  if (cloudHandle_) return cloudHandle_->flush();
  return real_fsync(localFd_);
}

int64_t TwineClientFile::size() {
  if (cloudHandle_) return cloudHandle_->size();
  struct stat st;
  return real_fstat(localFd_, &st) == 0 ? st.st_size : -1;
}

int TwineClientFile::close() {
  if (cloudHandle_) {
    const int64_t knownSize = cloudHandle_->size();
    const int number = cloudHandle_->fd();
    int rc = cloudHandle_->close();
    (void)manager_->Close(number, knownSize);
    return rc;
  }
  // A local file's size lives in its own inode; only a migrated file's
  // header takes the size a handle knew (-1: kept).
  int rc = localFd_ >= 0 ? real_close(localFd_) : 0;
  (void)manager_->Close(localFd_, -1);
  localFd_ = -1;
  return rc;
}

int TwineClientFile::flock(int operation) {
  if (cloudHandle_) {
    (void)manager_->Preflock(cloudHandle_->fd());  // a file that stays migrated fails below on -1
    ReopenIfMigratedBack();
    if (cloudHandle_) {
      errno = EBADF;
      return -1;
    }
  }
  return ResultOf(manager_->FlockEmulation(localFd_, operation));
}

int TwineClientFile::recordLock(int command, struct flock lock) {
  if (cloudHandle_) {
    (void)manager_->PreLock(cloudHandle_->fd(), lock);
    ReopenIfMigratedBack();
    if (cloudHandle_) {
      if (lock.l_type == F_UNLCK) return 0;  // nothing was locked on the object
      errno = EBADF;
      return -1;
    }
  }
  return ResultOf(manager_->Lock(localFd_, command, &lock));
}

int TwineClientFile::posix_fallocate(int64_t offset, int64_t length) {
  if (cloudHandle_) return cloudHandle_->posix_fallocate(offset, length);
  return real_posix_fallocate64(localFd_, offset, length);
}

std::string TwineClientFile::errorText() {
  if (cloudHandle_) return cloudHandle_->errorText();
  errno = EBADF;
  return "";
}

void TwineClientFile::setFd(int fd) {
  if (cloudHandle_)
    cloudHandle_->setFd(fd);
  else
    localFd_ = fd;
}

int TwineClientFile::fd() { return cloudHandle_ ? cloudHandle_->fd() : localFd_; }

bool TwineClientFile::atEof() {
  if (cloudHandle_) return cloudHandle_->atEof();
  if (!lastWasRead_) return false;
  return size() == real_lseek64(localFd_, 0, SEEK_CUR);
}

bool TwineClientFile::setStatusFlags(int flags) { return cloudHandle_ ? cloudHandle_->setStatusFlags(flags) : false; }

}  // namespace twine
