// The write side of the upload handler: construction, parts and their
// buffers, the write path and the readiness rule.
#include "upload/CloudUploadFileHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "cloud/http/HttpTypes.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/SyncPoint.h"
#include "upload/UpstreamPool.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMaxZeroFill = 8388608;  // a write this far past the end is zero-filled
// Parts of one upload in flight at once before its writer waits: as many
// as keep a server's part uploads at full rate (a gateway reaches its
// limit with about 32 parallel part uploads of 8 MiB).
constexpr uint64_t kWriteWindowParts = 32;
// Of those, kHeldWindowParts may hold a buffer (kCopySentHeldParts when
// the parts are sent from the upload's copy).
// Filled parts the chunker has not taken yet: a writer runs this far
// ahead while the first part waits for the multipart session, and parts
// sent from the copy need no more buffers than that.
constexpr uint64_t kFilledAheadParts = 8;
constexpr auto kWindowRecheck = std::chrono::milliseconds(50);

// A TAVO_UPLOAD_* number: the variable's value when it is not negative.
int64_t NonNegativeEnv(const char* name, int64_t fallback) {
  // Only an unset variable or a negative number gives the fallback; 0 is a setting of its own. It
  // switches off the distance rule of IsReady or the delta limit in Write, and as a delay it lets
  // a full part go once the write position has left it.
  const char* text = GetEnv(name);
  if (!text) return fallback;
  int value = atoi(text);
  return value < 0 ? fallback : value;
}

// A part's bytes read from a file that holds them: the upload's copy, or
// the writer's kept source. read takes (buffer, length, offset in the part's
// file) and answers the bytes read or -1. A read that fails ends the body
// early: the request then fails, short of its announced length, and is
// sent again or fails the upload.
class FileRangeBody final : public tavo::http::BodySource {
 public:
  using Reader = std::function<int64_t(char* buffer, uint64_t length, uint64_t offset)>;
  FileRangeBody(Reader read, uint64_t offset, uint64_t size, std::string sha256Hex)
      : read_(std::move(read)), offset_(offset), size_(size), sha256Hex_(std::move(sha256Hex)) {}
  uint64_t Size() const override { return size_; }
  // Offsets are relative to the part, and the request is clamped to the part's end. With offset_ 8
  // MiB and size_ 8 MiB, a call for 4 MiB at 6 MiB reads 2 MiB at file offset 14 MiB.
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override {
    if (offset >= size_) return 0;
    const int64_t n = read_(dst, std::min<uint64_t>(len, size_ - offset), offset_ + offset);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::string KnownSha256Hex() const override { return sha256Hex_; }

 private:
  Reader read_;
  uint64_t offset_;
  uint64_t size_;
  std::string sha256Hex_;
};

// The range runs to the capacity, not the extent, so a write beyond the bytes filled so far still
// lands in this part. A sealed part takes no more writes.
bool Holds(const UploadPart* part, uint64_t position) {
  return !part->sealed && part->offset <= position && position < part->offset + part->capacity;
}

}  // namespace

// Wall-clock time. lastWriteMs is taken from here and IsReady compares it with a value from here,
// so both sides have to stay on this clock.
uint64_t UploadNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// end counts from the part's start and must not exceed the capacity. Bytes below extent stay as
// they are. The zeros are not added to written: from extent 100, a call with 300 clears 200 bytes,
// and the part no longer counts as fully written until later writes make up for them.
void UploadPart::ZeroGapTo(uint64_t end) {
  if (end <= extent) return;
  memset(data + extent, 0, end - extent);
  extent = end;
}

// Decides whether the chunker may take the part. The tests are ordered: busy or partly filled
// parts are refused, sealed ones go at once, and the part the writer stands in is held back before
// the remaining rules are asked. Called with partsMutex_ held, since the writer marks parts busy
// under it.
bool UploadPart::IsReady(uint64_t lastWritePos, uint64_t fileEnd, int32_t delayMs, uint64_t offsetThreshold,
                         uint64_t nowMs) const {
  if (busy.load() || (extent != capacity && !sealed)) return false;
  if (sealed) return true;
  // A sequential write that fills a part leaves lastWritePos_ on its end, which is outside the
  // range, so the part is let go right after its last byte.
  if (offset <= lastWritePos && lastWritePos < offset + extent) return false;
  auto log = [this](const char* why) {
    CloudLogPrintf(LOG_TRACE, "Part [%lu:%lu] ready for upload due to %s", static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(extent), why);
  };
  if (written >= extent) {
    log("total data written");
    return true;
  }
  // For parts with zero-filled gaps. With a threshold of 10 MiB, a full 8 MiB part at offset 0
  // goes once the file reaches 18 MiB.
  if (offsetThreshold != 0 && fileEnd >= offsetThreshold + extent + offset) {
    CloudLogPrintf(LOG_TRACE, "Part [%lu:%lu] ready for upload due to distance to file end:%lu",
                   static_cast<unsigned long>(offset), static_cast<unsigned long>(extent),
                   static_cast<unsigned long>(fileEnd));
    return true;
  }
  if (delayMs > 0 && lastWriteMs + static_cast<uint64_t>(delayMs) < nowMs) {
    CloudLogPrintf(LOG_TRACE, "Part [%lu:%lu] ready for upload due to elapsed delay",
                   static_cast<unsigned long>(offset), static_cast<unsigned long>(capacity));
    return true;
  }
  // Without a delay, a full part the writer has left goes at once; with one, it waits for a rule
  // above.
  return delayMs <= 0;
}

CloudUploadFileHandler::CloudUploadFileHandler(std::shared_ptr<SpPathKeys> metadataEntry, int openKind,
                                               const CLOUDURI& uri, std::shared_ptr<UploadTarget> target)
    : uri_(uri),
      key_(uri.prefix + uri.name),
      errorHandler_(std::make_shared<QKStreamErrorHandler>()),
      target_(std::move(target)),
      metadataEntry_(std::move(metadataEntry)),
      openKind_(openKind),
      startTimeMs_(UploadNowMs()),
      retryState_(std::make_shared<RetryExponential::SharedRetryState>()) {
  delayMs_ = static_cast<int32_t>(NonNegativeEnv("TAVO_UPLOAD_DELAY_MS", delayMs_));
  offsetThreshold_ = static_cast<uint64_t>(NonNegativeEnv("TAVO_UPLOAD_OFFSET_MB", 10)) * kMiB;
  tmpSizeLimit_ = static_cast<uint64_t>(NonNegativeEnv("TAVO_UPLOAD_TMP_SIZE_MB", 2048)) * kMiB;
  CloudLogPrintf(LOG_DEBUG, "Upload of %s started. Options: delay: %d offset: %lu\n", key_.c_str(), delayMs_,
                 static_cast<unsigned long>(offsetThreshold_));
}

// Has to run before the first part is made: NewPart, MarkInFlight and ReturnBuffer use pool_
// without a check. CacheBytesOr covers the time before.
void CloudUploadFileHandler::AttachPool(UpstreamPool* pool, WriteCache* cache, int32_t maxRunningUploads) {
  pool_ = pool;
  cache_ = cache;
  maxRunningUploads_ = maxRunningUploads > 0 ? maxRunningUploads : 1;
}

uint64_t CloudUploadFileHandler::CacheBytesOr(uint64_t fallback) const {
  return pool_ ? pool_->CacheBytes() : fallback;
}

// Without a cloud-specific override nothing can be read back. The -1 makes ReopenRemotePart give
// up, and the write goes to the delta path.
int64_t CloudUploadFileHandler::ReadPartFromRemote(UploadedPartRecord*, void*, uint64_t, uint64_t) { return -1; }

// Counts by capacity the idle parts that are sealed, or completely written and left by the writer.
// Parts that wait for the distance or delay rule are not counted. Takes partsMutex_, so the caller
// must not hold it.
uint64_t CloudUploadFileHandler::FilledPendingBytes() {
  std::lock_guard<std::mutex> lock(partsMutex_);
  const uint64_t pos = lastWritePos_;
  uint64_t bytes = 0;
  for (const UploadPart* part : pendingParts_) {
    const bool writtenThrough = part->extent == part->capacity && part->written >= part->extent &&
                                !(part->offset <= pos && pos < part->offset + part->extent);
    if (!part->busy && (part->sealed || writtenThrough)) bytes += part->capacity;
  }
  return bytes;
}

void CloudUploadFileHandler::WaitForWriteWindow() {
  if (!writeWindow_) return;
  bool waited = false;
  for (;;) {
    // Read before the window is tested: a part released between the test and the wait changes the
    // counter, and the wait below ends at once.
    const uint64_t releases = partReleases_.load();
    if (errorHandler_->HasError()) return;
    // Parts the chunker has not taken yet count too: a writer faster than
    // the chunker (which opens the session before the first part goes)
    // would otherwise fill the cache before anything is in flight.
    const uint64_t next = FilledPendingBytes() + partSize_;
    // next includes the part about to be made. With 8 MiB parts, up to 7 filled parts may be
    // waiting, and with none waiting up to 31 parts (248 MiB) may be in flight, before the writer
    // has to wait.
    if (next <= kFilledAheadParts * partSize_ && bytesInFlight_.load() + next <= kWriteWindowParts * partSize_ &&
        heldInFlight_.load() + next <= HeldWindowParts() * partSize_)
      return;
    if (!waited) tavo::SyncPoint("CloudUploadFileHandler::WaitForWriteWindow");
    waited = true;
    std::unique_lock<std::mutex> lock(slotMutex_);
    // Released parts and Abort signal slotFreed_; the slices only guard
    // against a wake-up this wait cannot see.
    slotFreed_.wait_for(lock, kWindowRecheck,
                        [&] { return partReleases_.load() != releases || errorHandler_->HasError(); });
  }
}

uint64_t CloudUploadFileHandler::HeldWindowParts() {
  // The copy or a kept source must exist as well, because PartBody can read a part without its
  // buffer from nowhere else.
  const bool fromCopy = (pending_ || keptSource_ >= 0) && SendsPartsFromCopy();
  return fromCopy ? kCopySentHeldParts : kHeldWindowParts;
}

// Returns a new pending part already marked busy, so the chunker leaves it alone until the writer
// clears the flag. nullptr means a failed upload or no buffer; Write tells the two apart by the
// error handler. The first part keeps the initial size, later ones may grow.
UploadPart* CloudUploadFileHandler::NewPart(uint64_t offset) {
  if (sizer_ && nextPartNumber_ != 1) partSize_ = sizer_->NextChunkSize(partSize_, nextPartNumber_, pool_->CacheBytes());
  // Waits before asking for a buffer, so that a stalled writer holds none, and without
  // partsMutex_, which the chunker needs to take the parts this wait depends on.
  WaitForWriteWindow();
  if (errorHandler_->HasError()) return nullptr;
  auto [grant, buffer] = pool_->GrantBuffer(partSize_, HeldWindowParts());
  if (!buffer) return nullptr;
  std::lock_guard<std::mutex> lock(partsMutex_);
  auto* part = new UploadPart;
  part->partNumber = nextPartNumber_++;
  part->capacity = partSize_;
  part->data = buffer;
  part->offset = offset;
  part->singlePart = !multipartOpened_.load();
  part->busy = true;
  // Remembers the grant beyond the part's own life: ReopenRetainedPart uses it to get the same
  // bytes back for a rewrite.
  retainedBuffers_.push_back(BufferRecord{offset, partSize_, grant, {}, false});
  pendingParts_.push_back(part);
  return part;
}

UploadPart* CloudUploadFileHandler::AcquirePendingPart(uint64_t offset) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  for (UploadPart* part : pendingParts_) {
    if (Holds(part, offset)) {
      // Set under the lock IsPartReady holds while it picks a part, so the part cannot be taken
      // between being found and being marked.
      part->busy = true;
      return part;
    }
  }
  return nullptr;
}

// Asked for offsets no pending part holds. True means that a fresh part will not do: the range
// must be reopened or go to the delta. For a new file of 100 MiB, a write at 100 MiB gets a part,
// one at 50 MiB is a rewrite, and one at 109 MiB is too far past the end. Once a delta exists,
// later writes follow it unless copyPartsActive_ is set.
bool CloudUploadFileHandler::NeedsRewritePath(uint64_t offset, uint64_t size) {
  if (keepContent_ && offset >= size) return !CanRewriteParts() && !copyPartsActive_;
  if (copyPartsActive_) return false;
  if (keepContent_ || offset < size || !deltaChanges_.Empty()) return true;
  return offset > size + kMaxZeroFill;
}

void CloudUploadFileHandler::WakeChunker() {
  // IsPartReady tests its condition under this mutex, so the notice cannot fall between its test
  // and its wait. It takes partsMutex_ inside chunkerMutex_, hence callers must not hold
  // partsMutex_ here.
  std::lock_guard<std::mutex> lock(chunkerMutex_);
  chunkerWake_.notify_all();
}

// Fills the gap through ordinary parts. With 8 MiB parts, a pending part filled to 6 MiB and a
// write at 14 MiB, it clears the last 2 MiB of that part and the first 6 MiB of a new one. Stops
// early when no part can be had.
void CloudUploadFileHandler::ZeroFill(uint64_t from, uint64_t to) {
  uint64_t pos = from;
  while (pos < to) {
    lastWritePos_ = pos;
    UploadPart* part = AcquirePendingPart(pos);
    if (!part && !(part = NewPart(pos))) break;
    uint64_t n = std::min(to - pos, part->offset + part->capacity - pos);
    part->ZeroGapTo(pos - part->offset + n);
    part->lastWriteMs = UploadNowMs();
    pos += n;
    lastWritePos_ = pos;
    fileEnd_ = std::max(fileEnd_.load(), part->offset + part->extent);
    part->busy = false;
    WakeChunker();
  }
}

// Takes effect only before the first write: with pendingTried_ set, Write begins no copy, and the
// kept source serves in its place.
void CloudUploadFileHandler::SkipPendingCopy(int keptSource) {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  pendingTried_ = true;
  keptSource_ = keptSource;
}

// Splits the data over the parts that hold it and returns the bytes taken, or -1 with errno EIO
// once the upload has failed. size is the file's size as the caller knows it. With 8 MiB parts, 10
// MiB written at 4 MiB puts 4 MiB in the first part and 6 MiB in the second.
int64_t CloudUploadFileHandler::Write(const void* data, uint64_t offset, uint64_t length, uint64_t size,
                                      bool* deltaFull, uint64_t* fileEndOut) {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  changed_ = true;
  if (deltaFull) *deltaFull = false;
  if (!NeedsRewritePath(offset, size) && !copyPartsActive_ && offset > size) {
    ZeroFill(size, offset);
    size = std::max(size, lastWritePos_.load());
  }
  // Set before a part is looked up: IsReady then refuses the part the write is about to enter.
  lastWritePos_ = offset;
  if (!pendingTried_) {
    pendingTried_ = true;
    // Tried once, and only when the upload holds the whole content itself; a copy of a file with
    // kept content or a delta would be incomplete.
    if (!keepContent_ && !copyPartsActive_ && deltaChanges_.Empty()) pending_ = PendingUpload::Begin(uri_);
  }
  int64_t taken = 0;
  const char* bytes = static_cast<const char*>(data);
  uint64_t left = length;
  while (left > 0) {
    if (errorHandler_->HasError()) {
      errno = EIO;
      return -1;
    }
    // A pending part comes first even when the write goes back in the file: its bytes are still in
    // memory, so neither a reopened part nor the delta is needed.
    UploadPart* part = AcquirePendingPart(offset);
    if (!part) {
      if (!NeedsRewritePath(offset, size))
        part = NewPart(offset);
      else if (CanRewriteParts())
        part = ReopenPart(offset);
    }
    if (!part) {
      // An upload that failed while the writer waited for a part takes
      // nothing more.
      if (errorHandler_->HasError()) {
        errno = EIO;
        return -1;
      }
      // Rewrites, far writes and writes without a buffer take the delta path.
      if (deltaChanges_.Empty())
        CloudLogPrintf(LOG_DEBUG, "%s Switched to delta writes. first write: %lu@%lu", key_.c_str(),
                       static_cast<unsigned long>(left), static_cast<unsigned long>(offset));
      if (pending_) pending_->Drop();  // the copy holds no old object to apply the delta to
      // The offset is not passed on: lastWritePos_ equals it here and moves only after the call.
      // The delta takes all that is left of this write, not just one part's share.
      int64_t deltaSize = WriteDelta(bytes, left);
      if (deltaSize < 0) {
        Abort();
        errno = EIO;
        return -1;
      }
      // Reports that the limit is reached; the data of this write has been taken all the same. A
      // limit of 0 never reports.
      if (deltaFull) *deltaFull = tmpSizeLimit_ != 0 && static_cast<uint64_t>(deltaSize) >= tmpSizeLimit_;
      lastWritePos_ = lastWritePos_ + left;
      taken += static_cast<int64_t>(left);
      left = 0;
      WakeChunker();
      break;
    }
    // ReclaimUploadedPart may move a reopened part to the range of its record. If that range
    // misses the offset, the copy below would run outside the buffer.
    if (offset < part->offset || offset - part->offset >= part->capacity) {
      part->busy = false;
      Abort();
      errno = EIO;
      return -1;
    }
    uint64_t d = offset - part->offset;
    uint64_t n = std::min(part->capacity - d, left);
    // In a reopened part the extent already covers the earlier bytes, so they survive around the
    // new ones.
    part->ZeroGapTo(d);
    memcpy(part->data + d, bytes, n);
    if (CanRewriteParts()) NoteWritten(part->offset, offset, n);
    part->extent = std::max(part->extent, d + n);
    part->written += n;
    part->lastWriteMs = UploadNowMs();
    deltaChanges_.Trim(offset, n);  // the part's bytes are newer
    offset += n;
    bytes += n;
    left -= n;
    lastWritePos_ = offset;
    fileEnd_ = std::max(fileEnd_.load(), part->offset + part->extent);
    // Cleared last: from here on the chunker may take the part and its task may free it, so the
    // part is not touched again.
    part->busy = false;
    taken += static_cast<int64_t>(n);
    WakeChunker();
  }
  if (fileEndOut) *fileEndOut = fileEnd_;
  fileSize_ = std::max(lastWritePos_.load(), size);
  return taken;
}

// The chunker's source of parts: blocks until one may go and hands it over, already counted in
// flight. nullptr means that the upload failed, or that it is closed and no pending part is left.
UploadPart* CloudUploadFileHandler::IsPartReady(bool firstOnly) {
  for (;;) {
    {
      std::unique_lock<std::mutex> wakeLock(chunkerMutex_);
      auto anyReady = [&] {
        if (closed_ || errorHandler_->HasError()) return true;
        std::lock_guard<std::mutex> lock(partsMutex_);
        uint64_t now = UploadNowMs();
        for (UploadPart* part : pendingParts_)
          if (part->IsReady(lastWritePos_, fileEnd_, delayMs_, offsetThreshold_, now)) return true;
        return false;
      };
      // The wait is cut into slices because the delay rule comes true by time alone, without a
      // notice. The locks are dropped afterwards, so readiness is tested again below.
      chunkerWake_.wait_for(wakeLock, std::chrono::milliseconds(50), anyReady);
    }
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (errorHandler_->HasError()) return nullptr;
    if (closed_ && pendingParts_.empty()) return nullptr;
    uint64_t now = UploadNowMs();
    for (auto it = pendingParts_.begin(); it != pendingParts_.end(); ++it) {
      UploadPart* part = *it;
      if (part->IsReady(lastWritePos_, fileEnd_, delayMs_, offsetThreshold_, now)) {
        pendingParts_.erase(it);
        // The part leaves pendingParts_ and enters this list under one lock, so CopyRemainingParts
        // finds it in one or the other until its copy is written.
        if (pending_) uncopiedParts_.push_back(part);
        {
          std::lock_guard<std::mutex> uploaded(uploadedMutex_);
          // Entered when the part is taken, with done still false; ReleasePart sets it. Taking
          // uploadedMutex_ inside partsMutex_ fixes the lock order for the whole class.
          uploadedParts_.push_back(UploadedPartRecord{part->partNumber, part->offset, part->extent, false});
        }
        MarkInFlight(part);
        return part;
      }
      if (firstOnly) break;
    }
    // After closing, the front part goes whatever its fill, such as a last part with 3 of 8 MiB. A
    // busy one is left until its writer is done.
    if (closed_ && !pendingParts_.empty() && !pendingParts_.front()->busy) {
      UploadPart* part = pendingParts_.front();
      pendingParts_.pop_front();
      if (pending_) uncopiedParts_.push_back(part);
      MarkInFlight(part);
      return part;
    }
  }
}

// copied means that the attempt was made, inCopy that it succeeded; an empty part is marked
// without a write. Callers hold copyMutex_, shared or exclusive.
void CloudUploadFileHandler::CopyPartLocked(UploadPart* part) {
  if (part->copied) return;
  part->copied = true;
  if (part->extent > 0) part->inCopy = pending_->Write(part->data, part->offset, part->extent, &part->copyDirect);
}

// Chooses where the request reads from: the buffer while the part has one, then the kept source,
// then the copy. Both files are laid out like the object, so the part's offset is also its place
// in them. The body covers the extent, not the capacity.
std::shared_ptr<const tavo::http::BodySource> CloudUploadFileHandler::PartBody(UploadPart* part) {
  std::string sha256Hex = part->BodySha256Hex();
  if (part->data) return std::make_shared<tavo::http::BufferBody>(part->data, part->extent, std::move(sha256Hex));
  FileRangeBody::Reader read;
  if (part->inSource) {
    read = [source = keptSource_](char* buffer, uint64_t length, uint64_t offset) {
      return PreadOf(source, buffer, length, offset);
    };
  } else {
    // Read back the way the copy wrote the part.
    const PendingUpload* copy = pending_.get();
    const bool direct = part->copyDirect;
    // Captures a plain pointer, so the body must not outlive pending_.
    read = [copy, direct](char* buffer, uint64_t length, uint64_t offset) {
      return direct ? copy->ReadDirectAt(buffer, length, offset) : copy->ReadAt(buffer, length, offset);
    };
  }
  return std::make_shared<FileRangeBody>(std::move(read), part->offset, part->extent, std::move(sha256Hex));
}

void CloudUploadFileHandler::CopyTakenPart(UploadPart* part) {
  if (!pending_) return;
  // Shared, so that several part tasks copy at once while CopyRemainingParts keeps them all out.
  // The write runs without partsMutex_, which leaves the writer and the chunker free; the part
  // stays listed until it is done.
  std::shared_lock<std::shared_mutex> copyLock(copyMutex_);
  CopyPartLocked(part);
  std::lock_guard<std::mutex> lock(partsMutex_);
  uncopiedParts_.remove(part);
}

void CloudUploadFileHandler::CopyRemainingParts() {
  if (!pending_) return;
  // Both locks: no part is taken, copied by its task or freed meanwhile.
  std::lock_guard<std::shared_mutex> copyLock(copyMutex_);
  std::lock_guard<std::mutex> lock(partsMutex_);
  // A part copied here is not copied again, so bytes written to it later would miss the copy.
  for (UploadPart* part : pendingParts_) CopyPartLocked(part);
  for (UploadPart* part : uncopiedParts_) CopyPartLocked(part);
}

// Counts the capacity, as the release does, so the sums return to zero for partly filled parts
// too. bytesInFlight_ falls when the part is released, heldInFlight_ as soon as its buffer is
// returned.
void CloudUploadFileHandler::MarkInFlight(UploadPart* part) {
  pool_->AddInFlight(part->capacity);
  bytesInFlight_ += part->capacity;
  heldInFlight_ += part->capacity;
}

void CloudUploadFileHandler::ReturnBuffer(UploadPart* part, bool keepBuffer) {
  pool_->ReleaseBuffer(GrantedBuffer{part->capacity, part->data, part->offset},
                       keepBuffer && !errorHandler_->HasError());
  // Tells PartBody to read from a file and ReleasePart not to return the buffer twice.
  part->data = nullptr;
  heldInFlight_ -= part->capacity;
}

void CloudUploadFileHandler::WindowMoved() {
  ++partReleases_;
  std::lock_guard<std::mutex> lock(slotMutex_);
  slotFreed_.notify_all();
}

// Ends the part's life: the pointer is invalid afterwards. It must have been counted by
// MarkInFlight, because the sums are lowered here.
void CloudUploadFileHandler::ReleasePart(UploadPart* part, bool keepBuffer) {
  if (pending_) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // Before the delete, or CopyRemainingParts would follow a dangling pointer.
    uncopiedParts_.remove(part);
  }
  if (part->data) ReturnBuffer(part, keepBuffer);
  bytesInFlight_ -= part->capacity;
  {
    std::lock_guard<std::mutex> lock(uploadedMutex_);
    for (UploadedPartRecord& record : uploadedParts_)
      if (record.partNumber == part->partNumber) record.done = true;
  }
  delete part;
  // Last, so that a woken writer tests the window with the lowered sums.
  WindowMoved();
}

UploadPart* CloudUploadFileHandler::ReopenRetainedPart(uint64_t offset) {
  std::optional<BufferRecord> record;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // Runs through the whole list, so the newest record covering the offset wins. It is copied
    // because the lock is dropped before the wait for the buffer.
    for (const BufferRecord& r : retainedBuffers_)
      if (r.offset <= offset && offset < r.offset + r.size) record = r;
  }
  if (!record) return nullptr;
  std::unique_ptr<GrantedBuffer> memory = pool_->WaitBuffer(record->grant);
  if (!memory) return nullptr;
  std::lock_guard<std::mutex> lock(partsMutex_);
  auto* part = new UploadPart;
  part->partNumber = nextPartNumber_++;
  part->capacity = record->size;
  part->data = memory->data;  // still holds the part's earlier bytes
  part->offset = record->offset;
  pendingParts_.push_back(part);
  return part;
}

// Reads an uploaded part back whole, since a part is replaced as a whole: a 4 KiB rewrite in an 8
// MiB part fetches all 8 MiB. The new part's capacity is the old length, so it cannot grow into
// its neighbour.
UploadPart* CloudUploadFileHandler::ReopenRemotePart(uint64_t offset) {
  std::optional<UploadedPartRecord> first;
  {
    std::lock_guard<std::mutex> lock(uploadedMutex_);
    for (const UploadedPartRecord& r : uploadedParts_)
      if (r.offset <= offset && offset < r.offset + r.length) {
        first = r;
        break;
      }
  }
  if (!first) return nullptr;
  auto [grant, buffer] = pool_->GrantBuffer(first->length);
  if (!buffer) return nullptr;
  std::optional<UploadedPartRecord> last;
  {
    std::lock_guard<std::mutex> lock(uploadedMutex_);
    // Looked up again because the records may have changed while the buffer was granted. A short
    // read counts as a failure, as the part would otherwise go out with missing bytes.
    for (const UploadedPartRecord& r : uploadedParts_)
      if (r.offset <= first->offset && first->offset < r.offset + r.length) last = r;
  }
  if (!last || errorHandler_->HasError() ||
      ReadPartFromRemote(&*last, buffer, first->offset, first->length) < static_cast<int64_t>(first->length)) {
    pool_->AddInFlight(first->length);  // a release counts the buffer out of flight
    pool_->ReleaseBuffer(GrantedBuffer{first->length, buffer, first->offset}, false);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(partsMutex_);
  // Drops older grants for this range, so the next rewrite finds the buffer just filled.
  retainedBuffers_.remove_if([offset](const BufferRecord& r) { return r.offset <= offset && offset < r.offset + r.size; });
  retainedBuffers_.push_back(BufferRecord{first->offset, first->length, grant, {}, false});
  auto* part = new UploadPart;
  part->partNumber = nextPartNumber_++;
  part->capacity = first->length;
  part->data = buffer;
  part->offset = first->offset;
  pendingParts_.push_back(part);
  return part;
}

// Withdraws the uploaded record that covers the part, so that the range is not listed twice once
// the part goes again under its new number. False when there is no such record or the upload has
// failed.
bool CloudUploadFileHandler::ReclaimUploadedPart(UploadPart* part) {
  UploadedPartRecord record;
  {
    std::lock_guard<std::mutex> lock(uploadedMutex_);
    auto found = std::find_if(uploadedParts_.begin(), uploadedParts_.end(), [part](const UploadedPartRecord& r) {
      return r.offset <= part->offset && part->offset < r.offset + r.length;
    });
    if (found == uploadedParts_.end() || errorHandler_->HasError()) return false;
    record = *found;
    uploadedParts_.erase(found);
  }
  part->offset = record.offset;
  // Marks the earlier bytes as present, which keeps Write from zeroing them.
  part->extent = record.length;
  // Outside uploadedMutex_: the cloud's RemovePart may take partsMutex_,
  // which the chunker holds while it takes uploadedMutex_.
  RemovePart(&record);
  return !errorHandler_->HasError();
}

// Tries the retained buffer first, which saves the download. On nullptr, Write falls back to the
// delta path.
UploadPart* CloudUploadFileHandler::ReopenPart(uint64_t offset) {
  UploadPart* part = ReopenRetainedPart(offset);
  if (!part) part = ReopenRemotePart(offset);
  if (!part) return nullptr;
  if (!ReclaimUploadedPart(part)) {
    DiscardPart(part);
    return nullptr;
  }
  part->busy = true;
  return part;
}

void CloudUploadFileHandler::DiscardPart(UploadPart* part) {
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // Unlisted first, so the chunker cannot take a part that is about to be deleted.
    pendingParts_.remove(part);
  }
  MarkInFlight(part);  // a release counts the part out of flight
  ReleasePart(part, false);
}

// Records a range without a part having passed through the chunker. ReopenRemotePart finds it by
// offset like any other, so it can be rewritten.
void CloudUploadFileHandler::AddUploadedPartRecord(int partNumber, uint64_t offset, uint64_t length, bool done) {
  std::lock_guard<std::mutex> lock(uploadedMutex_);
  uploadedParts_.push_back(UploadedPartRecord{partNumber, offset, length, done});
}

