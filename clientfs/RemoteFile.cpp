#include "clientfs/RemoteFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clientfs/AZReadFile.h"
#include "clientfs/HandleClientFile.h"
#include "clientfs/GSReadFile.h"
#include "clientfs/S3ReadFile.h"

RemoteFile::RemoteFile(const std::string& path, uint64_t size, int openFlags, RemoteClientFS* owner, int cloudType,
                       uint32_t objectFlags, int reserved)
    : path_(path), size_(size), openFlags_(openFlags), cloudType_(cloudType), objectFlags_(objectFlags), owner_(owner) {
  if (cloudType == kS3)
    inner_ = std::make_unique<S3ClientReadFile>(path, size, openFlags, owner, ReadFileCloud<S3Client>::ClientFor(path),
                                                objectFlags, reserved, true);
  else if (cloudType == kGcs)
    inner_ = std::make_unique<GSClientReadFile>(path, size, openFlags, owner, ReadFileCloud<GSClient>::ClientFor(path),
                                                objectFlags, reserved, true);
  else if (cloudType == kAzure)
    inner_ = std::make_unique<AZClientReadFile>(path, size, openFlags, owner, ReadFileCloud<AZClient>::ClientFor(path),
                                                objectFlags, reserved, true);
}

RemoteFile::RemoteFile(std::unique_ptr<CachedFile> inner, int openFlags, RemoteClientFS* owner, int cloudType,
                       uint32_t objectFlags)
    : inner_(std::move(inner)),
      path_(inner_ ? inner_->name() : std::string()),
      size_(inner_ ? static_cast<uint64_t>(inner_->size()) : 0),
      openFlags_(openFlags),
      cloudType_(cloudType),
      objectFlags_(objectFlags),
      owner_(owner) {}

std::unique_ptr<RemoteFile> RemoteFile::RemoteFileReadAhead(const std::string& path, uint64_t size,
                                                            int openFlags, RemoteClientFS* owner,
                                                            int cloudType, uint32_t objectFlags,
                                                            ReadAheadPoolSlot& slot, uint64_t budget,
                                                            PrefetchGrant& grant) {
  if (cloudType != kS3) {
    return std::make_unique<RemoteFile>(path, size, openFlags, owner, cloudType, objectFlags, 0);
  }
  if (!slot.pool) slot.pool = std::make_shared<ThreadPoolWrapper>(static_cast<int>(slot.maxThreads));
  ReadAheadPlan plan;
  plan.accessHint = grant.hint;
  auto inner = std::make_unique<S3ClientReadFile>(path, size, openFlags, owner,
                                                  ReadFileCloud<S3Client>::ClientFor(path), objectFlags,
                                                  0, slot.pool, budget, plan);
  grant.bytes = static_cast<int64_t>(plan.bytes);
  grant.chunks = static_cast<int64_t>(plan.chunks);
  return std::make_unique<RemoteFile>(std::move(inner), openFlags, owner, cloudType, objectFlags);
}

void RemoteFile::applyPendingSeek() {
  int64_t pending = pendingSeek_.load();
  if (pending < 0) return;
  if (static_cast<uint64_t>(pending) != position_.load() && inner_)
    position_.store(static_cast<uint64_t>(inner_->lseek(pending, SEEK_SET)));
  pendingSeek_.store(-1);
}

ssize_t RemoteFile::read(void* buffer, size_t n) {
  if (!inner_) {
    errno = EINVAL;
    return -1;
  }
  applyPendingSeek();
  uint64_t size = static_cast<uint64_t>(inner_->size());
  size_.store(size);
  uint64_t position = position_.load();
  if (position >= size) return 0;
  if (n > size - position) n = static_cast<size_t>(size - position);
  char* out = static_cast<char*>(buffer);
  ssize_t total = 0;
  while (n > 0) {
    ssize_t got = inner_->read(out, n);
    if (got == 0) break;
    if (got < 0) {
      if (total > 0) break;
      return got;
    }
    position_.fetch_add(static_cast<uint64_t>(got));
    total += got;
    out += got;
    n -= static_cast<size_t>(got);
  }
  countTransferred(total);
  return total;
}

ssize_t RemoteFile::write(const void* buffer, size_t n) {
  if (!inner_) {
    errno = EINVAL;
    return -1;
  }
  applyPendingSeek();
  const char* in = static_cast<const char*>(buffer);
  ssize_t total = 0;
  while (n > 0) {
    ssize_t put = inner_->write(in, n);
    if (put <= 0) return total > 0 ? total : put;
    total += put;
    in += put;
    n -= static_cast<size_t>(put);
  }
  return total;
}

int64_t RemoteFile::lseek(int64_t offset, int whence) {
  if ((openFlags_ & O_ACCMODE) == O_WRONLY) return 0;
  int64_t base = 0;
  if (whence == SEEK_END) {
    base = static_cast<int64_t>(size_.load());
  } else if (whence == SEEK_CUR) {
    int64_t pending = pendingSeek_.load();
    base = pending >= 0 ? pending : static_cast<int64_t>(position_.load());
  }
  int64_t result = base + offset;
  if (result < 0) {
    errno = EINVAL;
    return -1;
  }
  pendingSeek_.store(result);
  return result;
}

ssize_t RemoteFile::pread(void* buffer, size_t n, int64_t offset) { return innerPread(false, buffer, n, offset); }

ssize_t RemoteFile::preadExact(void* buffer, size_t n, int64_t offset) {
  return innerPread(true, buffer, n, offset);
}

ssize_t RemoteFile::innerPread(bool exact, void* buffer, size_t n, int64_t offset) {
  if (!inner_) {
    errno = EINVAL;
    return -1;
  }
  ssize_t got = exact ? inner_->preadExact(buffer, n, offset) : inner_->pread(buffer, n, offset);
  countTransferred(got);
  return got;
}

int RemoteFile::close() { return inner_ ? inner_->close() : 0; }

bool RemoteFile::canShareFor(int flags) { return HandleShareRule(openFlags(), stateFlags(), flags); }

void RemoteFile::forkPrepare() {
  if (inner_) inner_->forkPrepare();
}
void RemoteFile::forkChild(std::shared_ptr<void> contextRef) {
  if (inner_) inner_->forkChild(std::move(contextRef));
}
void RemoteFile::forkParent() {
  if (inner_) inner_->forkParent();
}
void RemoteFile::ownedAgain() {
  if (inner_) inner_->ownedAgain();
}
void RemoteFile::renameBegin(const std::string& path) {
  if (inner_) inner_->renameBegin(path);
}
void RemoteFile::renameEnd(const std::string& path) {
  if (!inner_) return;
  inner_->renameEnd(path);
  path_ = inner_->name();
}

void RemoteFile::copiedFrom(int64_t n) {
  pendingSeek_.store(n);
  position_.store(static_cast<uint64_t>(n));
}

std::string RemoteFile::errorText() { return errno == 0 ? std::string() : strerror(errno); }

uint64_t RemoteFile::streamPosition() { return inner_ ? inner_->streamPosition() : 0; }
