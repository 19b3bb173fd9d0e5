#include "clientfs/CloudClientWriteFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clientfs/FileAttrib.h"
#include "common/CloudLog.h"
#include "libc/ProcessId.h"
#include "libc/RealFunctions.h"
#include "upload/WriteCache.h"

namespace {
// Entry flags of the metadata entry's size updates.
constexpr uint32_t kEntryPendingExtension = 1;
constexpr uint32_t kEntryCopied = 2;
constexpr uint32_t kEntryFinal = 4;
constexpr uint32_t kEntryHandedOver = 36;
constexpr uint32_t kEntryFirstHandOver = 37;
constexpr uint32_t kEntryFlushing = 32;
constexpr uint32_t kEntryRefused = 50;

constexpr int kStateShift = 44;

// Objects have no holes: a gap left past the end is uploaded and stored as
// zeros. From a quarter GiB on that costs seconds of upload on a fast link
// (minutes on a slow one) and the space, so the program is told. Writers
// that only work out of order leave gaps of a part or a few (parts are at
// most 200 MiB), well below it; holes made on purpose (truncate -s, dd
// seek=, disk images) are far above it.
constexpr uint64_t kLargeGap = 256ull << 20;
}  // namespace

ObjectRemoteMetadataRef FileSystemUploadTarget::DownloadMetadata(const CLOUDURI&) {
  return owner_ ? owner_->DownloadMetadata(path_.c_str()) : nullptr;
}

int FileSystemUploadTarget::UploadMetadata(const CLOUDURI&, const ObjectRemoteMetadata& metadata) {
  return owner_ ? owner_->UploadMetadata(path_.c_str(), metadata) : 0;
}

CloudClientWriteFile::CloudClientWriteFile(const std::string& path, uint64_t size,
                                           std::unique_ptr<WriteFileCloud> cloud, int openFlags,
                                           RemoteClientFS* owner, uint32_t uploadOptions,
                                           std::shared_ptr<SpPathKeys> keys, int writeOptions, WriteCache* cache)
    : UnCachedReaderWriterFile(path, size),
      mode_(static_cast<uint32_t>(openFlags)),
      uploadOptions_(uploadOptions),
      cloud_(std::move(cloud)),
      owner_(owner),
      keys_(keys ? std::move(keys) : std::make_shared<SpPathKeys>(nullptr, path)),
      target_(std::make_shared<FileSystemUploadTarget>(owner, path)),
      writeOptions_(writeOptions & ~RemoteClientFS::kOpenSourceKept),
      sourceKept_((writeOptions & RemoteClientFS::kOpenSourceKept) != 0),
      seenSize_(size),
      committedSize_(size),
      cache_(cache ? cache : WriteCache::Instance()) {
  CloudLogPrintf(LOG_TRACE, "%s CloudClientWriteFile construct", path_.c_str());
  if (openFlags & O_TRUNC) {
    size_ = 0;
    // Emptying an empty file (as creating one does) changes nothing: it
    // must not keep this file from taking the size another process's
    // writes gave the object since.
    ownChanges_ = size != 0;
  }
  if (size == 0) uploadOptions_ |= kStartEmpty;
  if (writeOptions_ != kNoRegistrations) {
    liveSize_ = keys_->RegisterOpenWriter(size_);
    committedSizeCell_ = keys_->RegisterOpenWriterSecondary(size_);
  }
}

CloudClientWriteFile::~CloudClientWriteFile() { (void)close(); }

int64_t CloudClientWriteFile::maxObjectSize() {
  if (maxObjectSize_ < 0) {
    maxObjectSize_ = static_cast<int64_t>(cloud_->MaxObjectSize());
    CloudLogPrintf(LOG_TRACE, "%s max object size = %llu", path_.c_str(),
                   static_cast<unsigned long long>(maxObjectSize_));
  }
  return maxObjectSize_;
}

void CloudClientWriteFile::SendPartsFrom(int source) {
  if (sourceKept_ && (uploadOptions_ & kSynchronous) && uploadId_ == kNoUpload) keptSource_ = source;
}

// On failure errno is EIO: what went wrong underneath (a thread that could
// not be made, say) is no answer a writer of a regular file expects.
bool CloudClientWriteFile::startUpload() {
  if (!cache_) {
    errno = EIO;
    return false;
  }
  UploadStart start;
  start.uri = cloud_->Parse(path_);
  start.target = target_;
  start.keepContent = (uploadOptions_ & kStartEmpty) == 0;
  start.synchronous = (uploadOptions_ & kSynchronous) != 0;
  start.size = size_;
  start.keys = keys_;
  handler_ = cloud_->MakeHandler(start);
  if (!handler_) {
    errno = EIO;
    return false;
  }
  if (sourceKept_) handler_->SkipPendingCopy(keptSource_);
  uploadId_ = cache_->Register(handler_, cloud_->Parse(path_));
  // Writes to a file whose name was removed are the program's alone.
  if (stateFlags() & kStateUnlinked) handler_->Discard();
  uploadClosed_ = false;
  // A new upload has not been handed over yet: its first close must mark
  // it running, or readers take the object an earlier flush stored.
  handedOver_ = false;
  if (uploadId_ == kNoUpload) {
    errno = EIO;
    return false;
  }
  return true;
}

bool CloudClientWriteFile::processCheck() {
  pid_t me = tavo::real::CurrentProcessId();
  if (writerPid_ == -1) writerPid_ = me;
  if (writerPid_ != me) {
    errno = EALREADY;
    return false;
  }
  return true;
}

void CloudClientWriteFile::updateEntry(uint64_t size, uint32_t flags, bool setTime) {
  // A removed name's record stays removed, whatever the open file does.
  if (writeOptions_ == kNoRegistrations || (stateFlags() & kStateUnlinked)) return;
  seenSize_ = size;
  std::pair<int64_t, int64_t> when = programTime_.value_or(std::pair<int64_t, int64_t>{0, 0});
  when = keys_->UpdateSizeAndMTime(static_cast<int64_t>(size), when.first, when.second, flags);
  if (setTime && owner_ && written_ && cloud_->PosixEnabled(*keys_)) {
    NFSSetAttrib times;
    times.mtimeSeconds = when.first;
    times.mtimeNanoseconds = static_cast<uint32_t>(when.second);
    (void)owner_->setAttr(path_.c_str(), times);  // the stored time is a courtesy; the data is what counts
  }
}

void CloudClientWriteFile::adoptPublishedSize() {
  if (ownChanges_ || extension_ != 0 || writeOptions_ == kNoRegistrations || (stateFlags() & kStateForeign)) return;
  int64_t stored = keys_->GetStoredSize();
  if (stored < 0 || static_cast<uint64_t>(stored) == seenSize_) return;
  CloudLogPrintf(LOG_TRACE, "%s takes the published size %lld (had %llu)", path_.c_str(),
                 static_cast<long long>(stored), static_cast<unsigned long long>(size_));
  if (uploadId_ >= 0) {
    (void)cache_->Close(uploadId_);  // it only read: closing it sends nothing
    handler_.reset();
  }
  // Nothing is left to send, not even the empty object a creating open
  // would leave at close: it would replace what the other process wrote.
  if (uploadId_ >= 0 || uploadId_ == kNoUpload) uploadId_ = kFlushed;
  seenSize_ = size_ = committedSize_ = static_cast<uint64_t>(stored);
  uploadOptions_ &= ~kStartEmpty;  // the object's content now counts
  publishSizes();
}

void CloudClientWriteFile::publishSizes() {
  if (writeOptions_ == kNoRegistrations) return;
  if (liveSize_) liveSize_->store(size_);
  if (committedSizeCell_) committedSizeCell_->store(committedSize_);
}

bool CloudClientWriteFile::prepareWrite(size_t& n, uint64_t offset) {
  int saved = errno;
  if (stateFlags() & kStateForeign) {
    errno = EALREADY;
    return false;
  }
  if (!processCheck()) return false;
  adoptPublishedSize();
  uint64_t limit = static_cast<uint64_t>(maxObjectSize());
  if (offset >= limit) {
    errno = EFBIG;
    return false;
  }
  if (n > limit - offset) n = static_cast<size_t>(limit - offset);
  if (uploadId_ < 0 && (n != 0 || offset != 0)) {
    if (uploadOptions_ & kStartEmpty) size_ = committedSize_ = 0;
    if (!startUpload()) return false;
  }
  if (n != 0) warnOfLargeGap(offset, offset + n);
  errno = saved;
  return true;
}

void CloudClientWriteFile::warnOfLargeGap(uint64_t offset, uint64_t newEnd) {
  if (gapWarned_ || offset < currentEnd() || offset - currentEnd() < kLargeGap) return;
  gapWarned_ = true;  // once per file: the first such gap says what the program needs to know
  real_fprintf(stderr, "WARNING: writing at offset %lld of %s makes the object %lld bytes\n",
               static_cast<long long>(offset), path_.c_str(), static_cast<long long>(newEnd));
}

ssize_t CloudClientWriteFile::writeData(const void* buffer, size_t n, uint64_t& offset) {
  int64_t result = 0;
  if (uploadId_ >= 0) {
    bool finishFirst = false;
    if (n > 0) ownChanges_ = true;
    result = cache_->Write(uploadId_, buffer, offset, n, size_, &finishFirst, &committedSize_);
    if (result > 0) offset += static_cast<uint64_t>(result);
    if (finishFirst && !finishUpload() && result > 0) {
      errno = EIO;
      result = -1;
    }
    if (offset > size_) size_ = offset;
  }
  publishSizes();
  // An empty write changes nothing: an O_TRUNC file that only saw one must
  // still become an empty object at close, or the old content would stay.
  if (n > 0) {
    written_ = true;
    programTime_.reset();  // the write is the file's latest change
  }
  countTransferred(result);
  return static_cast<ssize_t>(result);
}

ssize_t CloudClientWriteFile::readData(void* buffer, size_t n, uint64_t& offset) {
  adoptPublishedSize();
  if (extension_ != 0 && size_ <= offset && offset < extension_) {
    size_t zeros = static_cast<size_t>(std::min<uint64_t>(extension_ - offset, n));
    memset(buffer, 0, zeros);
    offset += zeros;
    return static_cast<ssize_t>(zeros);
  }
  bool startedHere = false;
  if (uploadId_ < 0) {
    if (uploadOptions_ & kStartEmpty) size_ = 0;
    if (!startUpload()) return -1;
    startedHere = true;
  }
  bool finishFirst = false;
  int64_t result = cache_->Read(uploadId_, buffer, offset, n, size_, &finishFirst);
  if (finishFirst) {
    if (!startedHere) {
      if (!finishUpload()) {
        errno = EIO;
        return -1;
      }
      return readData(buffer, n, offset);
    }
    CloudLogPrintf(LOG_WARNING,
                   "do_read_at fd %d, file %s , %zu @ %lu. Read went wrong, we just created the handle and the "
                   "read didn't work where it should have",
                   uploadId_, path_.c_str(), n, static_cast<unsigned long>(offset));
    uploadId_ = kReadFailed;
    return -1;
  }
  if (result > 0) offset += static_cast<uint64_t>(result);
  // A read that reaches the written end goes on into a pending extension,
  // which reads as zeros: stopping there would be a short read inside the
  // file.
  if (result >= 0 && offset == size_ && extension_ > size_ && static_cast<uint64_t>(result) < n) {
    size_t zeros = static_cast<size_t>(std::min<uint64_t>(extension_ - size_, n - static_cast<uint64_t>(result)));
    memset(static_cast<char*>(buffer) + result, 0, zeros);
    offset += zeros;
    result += static_cast<int64_t>(zeros);
  }
  return static_cast<ssize_t>(result);
}

ssize_t CloudClientWriteFile::read(void* buffer, size_t n) {
  CloudLogPrintf(LOG_ACCESS, "%s [%d] read() %zu @ %lu", path_.c_str(), uploadId_, n,
                 static_cast<unsigned long>(position_));
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  return readData(buffer, n, position_);
}

ssize_t CloudClientWriteFile::pread(void* buffer, size_t n, int64_t offset) {
  CloudLogPrintf(LOG_ACCESS, "%s [%d] pread() %zu @ %lu", path_.c_str(), uploadId_, n,
                 static_cast<unsigned long>(offset));
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  uint64_t at = static_cast<uint64_t>(offset);
  return readData(buffer, n, at);
}

ssize_t CloudClientWriteFile::write(const void* buffer, size_t n) {
  CloudLogPrintf(LOG_ACCESS, "%s write() %zu @ %lu", path_.c_str(), n, static_cast<unsigned long>(position_));
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (openFlags() & O_APPEND) position_ = currentEnd();
  if (!prepareWrite(n, position_)) return -1;
  ssize_t result = writeData(buffer, n, position_);
  if (result == 0) errno = 0;
  return result;
}

ssize_t CloudClientWriteFile::pwrite(const void* buffer, size_t n, int64_t offset) {
  CloudLogPrintf(LOG_ACCESS, "%s pwrite() %zu @ %lu", path_.c_str(), n, static_cast<unsigned long>(offset));
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  uint64_t at = offset == kAppendOffset ? currentEnd() : static_cast<uint64_t>(offset);
  if (!prepareWrite(n, at)) return -1;
  if (n == 0) return 0;
  return writeData(buffer, n, at);
}

int64_t CloudClientWriteFile::lseek(int64_t offset, int whence) {
  int saved = errno;
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  int64_t result = static_cast<int64_t>(position_);
  if (whence == SEEK_END) {
    adoptPublishedSize();
    result = static_cast<int64_t>(currentEnd()) + offset;
  } else if (whence == SEEK_CUR) {
    result += offset;
  } else if (whence == SEEK_SET) {
    result = offset;
  }
  if (result < 0) {
    errno = EINVAL;
    return -1;
  }
  position_ = static_cast<uint64_t>(result);
  CloudLogPrintf(LOG_ACCESS, "%s lseek() @ %lu [%lu %d]", path_.c_str(), static_cast<unsigned long>(position_),
                 static_cast<unsigned long>(offset), whence);
  errno = saved;
  return result;
}

int64_t CloudClientWriteFile::size() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  adoptPublishedSize();
  return static_cast<int64_t>(currentEnd());
}

bool CloudClientWriteFile::finishUpload() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  // A removed file that must flush (to read back, to merge its changes,
  // at fsync) keeps its bytes in an object until its close deletes it.
  if ((stateFlags() & kStateUnlinked) && handler_ && uploadId_ >= 0) {
    if (owner_) owner_->SettleQueuedDelete(path_.c_str());
    handler_->Discard(false);
    landedUnlinked_ = true;
  }
  if (uploadId_ == kNoUpload || uploadId_ == kFlushed) return finishClose() == 0;
  if (uploadId_ < 0 && !startUpload()) return false;
  uint32_t before = uploadOptions_;
  uploadOptions_ = (uploadOptions_ | kSynchronous | kFlushing) & ~kStartEmpty;
  if (handler_) handler_->SetWaitInClose();
  int closed = finishClose();
  uploadOptions_ = before & ~kStartEmpty;
  if (writeOptions_ != kNoRegistrations) {
    if (liveSize_) liveSize_->store(size_);
    if (committedSizeCell_) committedSizeCell_->store(size_);
  }
  if ((stateFlags() & kStateForeign) == 0) {
    if (handler_) committedSize_ = handler_->FileSize();
    updateEntry(committedSize_, kEntryFinal);
    uploadId_ = kFlushed;
    if (closed == 0) ownChanges_ = false;
  }
  return closed == 0;
}

int CloudClientWriteFile::finishClose() {
  std::unique_lock<std::recursive_mutex> lock(ClientFileMutex);
  int saved = errno;
  if (writerPid_ != -1 && writerPid_ != tavo::real::CurrentProcessId()) {
    errno = EALREADY;
    return -1;
  }
  int result = 0;
  int failure = 0;
  if (writerPid_ == -1 && forked_) {
    errno = saved;
    return 0;
  }
  if (uploadId_ == kNoUpload && (openFlags() & O_TRUNC) && !written_) {
    if ((stateFlags() & kStateForeign) == 0) {
      updateEntry(0, kEntryFinal);
      // A program that created an empty file must learn when the object is missing.
      if (cloud_->CreateEmptyFile(cloud_->Parse(path_)) != 0) {
        CloudLogPrintf(LOG_ERROR, "Failed to create empty file: %s", path_.c_str());
        result = -1;
        failure = EIO;
      }
    }
    uploadId_ = kClosedEmpty;
  } else if (uploadId_ >= 0) {
    if (!uploadClosed_) {
      uint32_t flags = (uploadOptions_ & kSynchronous) ? kEntryFinal : (handedOver_ ? kEntryHandedOver : kEntryFirstHandOver);
      if (uploadOptions_ & kFlushing) flags += kEntryFlushing;
      committedSize_ = size_;
      updateEntry(committedSize_, flags, writeOptions_ != kNoRunningMTime);
    }
    int id = uploadId_;
    lock.unlock();
    errno = 0;
    int closed = cache_->Close(id);
    int closeError = errno;
    lock.lock();
    if (closed != 0) {
      CloudLogPrintf(LOG_TRACE,
                     "Closing fd %d returned negative value, must be already closed due to cancel, resetting sync "
                     "counter",
                     id);
      updateEntry(committedSize_, kEntryRefused);
      // A close that waited for the upload reports its failure.
      if (closeError == EIO) {
        result = -1;
        failure = EIO;
      }
    }
    uploadClosed_ = true;
    handedOver_ = true;
  }
  // A file that another process took over (a program this one started,
  // writing through the descriptor it was given) has the size that process
  // gave it: ours is stale.
  if ((uploadId_ == kNoUpload || uploadId_ == kFlushed) && (stateFlags() & kStateForeign) == 0) {
    updateEntry(committedSize_, kEntryFinal);
  }
  errno = result == 0 ? saved : failure;
  return result;
}

int CloudClientWriteFile::close() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  CloudLogPrintf(LOG_TRACE, "%s CloudClientWriteFile close() fd = %d , type = %d, options : %d", path_.c_str(),
                 uploadId_, writeOptions_, uploadOptions_);
  adoptPublishedSize();
  if (size_ < extension_) {
    updateEntry(committedSize_, kEntryPendingExtension);
    struct stat st;
    int saved = errno;
    if (owner_ && owner_->stat(path_.c_str(), &st, true, nullptr) != 0) {
      CloudLogPrintf(LOG_TRACE, "%s skipping truncate in close fd=%d, stat rv=%d stat errno=%d", path_.c_str(),
                     uploadId_, -1, errno);
      errno = saved;
    } else {
      CloudLogPrintf(LOG_TRACE, "%s truncating in close fd=%d", path_.c_str(), uploadId_);
      if (!writeOutExtension() || flush() != 0) {
        extension_ = 0;
        errno = EIO;
        return -1;
      }
    }
    extension_ = 0;
    updateEntry(committedSize_, kEntryCopied);
  }
  // What a flush of the removed file left goes with the last close: an
  // upload that continues the object is discarded, and so removes it.
  if ((stateFlags() & kStateUnlinked) && landedUnlinked_ && uploadId_ == kFlushed) (void)startUpload();
  return finishClose();
}

bool CloudClientWriteFile::writeOutExtension() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  if (extension_ <= size_) {
    extension_ = 0;
    return true;
  }
  // One zero at the last byte: the upload fills the gap before it.
  char zero = 0;
  uint64_t end = extension_;
  extension_ = 0;
  if (pwrite(&zero, 1, static_cast<int64_t>(end - 1)) == 1) return true;
  extension_ = end;
  return false;
}

int CloudClientWriteFile::flush() {
  CloudLogPrintf(LOG_ACCESS, "%s flush() fd = %d", path_.c_str(), uploadId_);
  return finishUpload() ? 0 : -1;
}

int CloudClientWriteFile::sync() {
  CloudLogPrintf(LOG_ACCESS, "%s fsync() fd = %d", path_.c_str(), uploadId_);
  // The size the program gave the file is part of what a sync stores: the
  // upload alone would end at the last written byte, and the entry it
  // publishes would take the extension back.
  if (!writeOutExtension()) {
    errno = EIO;
    return -1;
  }
  return finishUpload() ? 0 : -1;
}

bool CloudClientWriteFile::holdsUnstoredChanges() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  return ownChanges_ || extension_ != 0;
}

bool CloudClientWriteFile::ftruncate(int64_t length) {
  CloudLogPrintf(LOG_TRACE, "%s truncate() trunc size = %zu filesize = %lu", path_.c_str(),
                 static_cast<size_t>(length), static_cast<unsigned long>(size_));
  int saved = errno;
  if (!processCheck()) return false;
  if (length < 0) {
    errno = EINVAL;
    return false;
  }
  if (length > maxObjectSize()) {
    errno = EFBIG;
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  adoptPublishedSize();
  uint64_t wanted = static_cast<uint64_t>(length);
  bool result = true;
  if (wanted != size_) {
    programTime_.reset();
    ownChanges_ = true;
  }
  if (wanted == size_) {
    extension_ = 0;
  } else if (wanted > size_) {
    // The zero that close writes at the last byte is what makes the object this long.
    warnOfLargeGap(wanted - 1, wanted);
    extension_ = wanted;
    updateEntry(wanted, kEntryFinal);
  } else if (wanted > 0) {
    if (!finishUpload() || !startUpload()) return false;
    if (cache_->Truncate(uploadId_, wanted)) {
      size_ = committedSize_ = wanted;
      extension_ = 0;
      result = finishUpload();
    } else {
      result = false;
    }
  } else {
    if (handler_) {
      CloudLogPrintf(LOG_DEBUG, "Truncate to zero - cancelling upload of %s", path_.c_str());
      handler_->Abort();
    }
    (void)finishUpload();  // the aborted upload's outcome no longer matters: the object is replaced
    ObjectRemoteMetadataRef metadata = owner_ ? owner_->DownloadMetadata(path_.c_str()) : nullptr;
    result = cloud_->CreateEmptyFile(cloud_->Parse(path_)) == 0;
    if (result) {
      if (metadata && owner_) (void)owner_->UploadMetadata(path_.c_str(), *metadata);
      size_ = committedSize_ = extension_ = 0;
      uploadId_ = kFlushed;
      uploadOptions_ |= kStartEmpty;
      publishSizes();
      updateEntry(0, kEntryFinal);
      (void)finishClose();
      ownChanges_ = false;
    } else {
      errno = EIO;
      return false;
    }
  }
  if (result) errno = saved;
  return result;
}

int CloudClientWriteFile::posix_fallocate(int64_t offset, int64_t length) {
  CloudLogPrintf(LOG_ACCESS, "%s posix_fallocate() offset = %jd length = %jd", path_.c_str(),
                 static_cast<intmax_t>(offset), static_cast<intmax_t>(length));
  if (offset < 0 || length <= 0) return EINVAL;
  int64_t end = offset + length;
  if (end > maxObjectSize()) return EFBIG;
  if (!processCheck()) return EALREADY;
  if (end <= size()) return 0;
  int saved = errno;
  if (ftruncate(end)) return 0;
  int error = errno != 0 ? errno : EIO;
  errno = saved;
  return error;
}

int CloudClientWriteFile::cancelUpload() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  extension_ = 0;
  if (handler_) {
    CloudLogPrintf(LOG_DEBUG, "cancelling upload of %s", path_.c_str());
    handler_->Abort();
  }
  return 0;
}

void CloudClientWriteFile::forkChild(std::shared_ptr<void>) {
  uploadId_ = kNoUpload;
  handler_.reset();
  forked_ = false;
}

void CloudClientWriteFile::forkParent() {
  forked_ = true;
  // The child may take the file over from now on: ownership is asked again
  // even when it was confirmed before.
  mode_.fetch_and(~(static_cast<uint64_t>(kStateOwn) << kStateShift));
  setState(kStateForked);
}

void CloudClientWriteFile::ownedAgain() {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  // The export before the program started finished our upload; one still
  // running would hold bytes the program never saw, and stays as it is.
  if (uploadId_ >= 0 || !owner_) return;
  int saved = errno;
  struct stat st;
  if (owner_->stat(path_.c_str(), &st, true, nullptr) == 0 && st.st_size >= 0) {
    // The next write starts an upload that continues the object the
    // program left, behind its bytes.
    size_ = committedSize_ = position_ = static_cast<uint64_t>(st.st_size);
    extension_ = 0;
    uploadOptions_ &= ~kStartEmpty;
    publishSizes();
    CloudLogPrintf(LOG_TRACE, "%s owned again at %lu", path_.c_str(), static_cast<unsigned long>(size_));
  }
  errno = saved;
}

void CloudClientWriteFile::renameBegin(const std::string&) {
  renameMutex_.lock();
  (void)finishUpload();  // a failed upload stays failed; the rename goes on with the object as it is
}

void CloudClientWriteFile::renameEnd(const std::string& path) {
  if (path != path_) {
    std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
    path_ = path;
    target_ = std::make_shared<FileSystemUploadTarget>(owner_, path);
    keys_->MoveTo(path);  // the records the file updates are the new path's
  }
  renameMutex_.unlock();
}

void CloudClientWriteFile::copiedTo(int64_t n) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  uint64_t size = n > 0 ? static_cast<uint64_t>(n) : 0;
  size_ = committedSize_ = position_ = size;
  ownChanges_ = true;
  setTransferred(n);
  if (liveSize_) liveSize_->store(size);
  if (committedSizeCell_) committedSizeCell_->store(size);
  updateEntry(size, kEntryCopied);
  if (n > 0) {
    written_ = true;
    uploadOptions_ &= ~kStartEmpty;
  }
}

void CloudClientWriteFile::timesSet(int64_t mtimeSeconds, uint32_t mtimeNanoseconds) {
  std::lock_guard<std::recursive_mutex> lock(ClientFileMutex);
  programTime_.emplace(mtimeSeconds, static_cast<int64_t>(mtimeNanoseconds));
}

void CloudClientWriteFile::setState(int bits) {
  mode_.fetch_or(static_cast<uint64_t>(bits & 0x3f) << kStateShift);
}

uint64_t UploadCacheBytes(WriteCache* cache, uint64_t fallback) { return cache ? cache->Pool().CacheBytes() : fallback; }
