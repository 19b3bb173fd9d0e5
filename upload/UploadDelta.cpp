// The upload handler's delta writes, the read-back of written data, and the
// rebuilds of an object: the merge of the delta changes and the truncate.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/CloudLog.h"
#include "metadata/SpPathKeys.h"
#include "upload/CloudUploadFileHandler.h"
#include "upload/UpstreamPool.h"
#include "upload/WriteCache.h"

namespace {

// Step of a rebuild when the handler has no sizer to give a start size.
constexpr uint64_t kDefaultChunk = 5242880;
constexpr uint64_t kMaxCopyRun = 268435456;  // 256 MiB copied by one request
constexpr uint32_t kEntryFinal = 4;

// The delta kept as an object beside the destination: written through an
// upload of its own, read back once that upload is complete.
class CloudDeltaFile final : public DeltaFile {
 public:
  // Both callbacks may run late, remove even from the destructor, so whatever they capture must
  // still be alive then.
  CloudDeltaFile(WriteCache* cache, const CLOUDURI& uri,
                 std::function<std::unique_ptr<ObjectReader>(const CLOUDURI&, uint64_t)> openReader,
                 std::function<int(const CLOUDURI&)> remove)
      : cache_(cache), uri_(uri), openReader_(std::move(openReader)), remove_(std::move(remove)) {}
  ~CloudDeltaFile() override { Remove(); }

  // Must succeed before the first Append. After a failure there is no writer id and no size, so
  // destroying the object touches nothing in the store.
  [[nodiscard]] bool Start(std::shared_ptr<CloudUploadFileHandler> writer) {
    if (!writer || !cache_) return false;
    writer_ = std::move(writer);
    writerId_ = cache_->Register(writer_, uri_);
    return writerId_ >= 0;
  }
  // Writes go strictly one after the other, and the answer is where the bytes start in the delta:
  // 100 bytes return 0, the next 50 return 100. A failed write leaves size_ alone.
  [[nodiscard]] int64_t Append(const void* buf, uint64_t len) override {
    if (!writer_ || writerId_ < 0) return -1;
    bool full = false;
    uint64_t end = 0;
    if (writer_->Write(buf, size_, len, size_, &full, &end) != static_cast<int64_t>(len)) return -1;
    uint64_t at = size_;
    size_ += len;
    return static_cast<int64_t>(at);
  }
  // Closing comes first because the object can be read only once its upload is complete. A second
  // call just reports whether the reader exists, so a failed close stays a failure.
  [[nodiscard]] bool FinishWriting() override {
    if (writerId_ >= 0) {
      int closed = cache_->Close(writerId_);
      writerId_ = -1;
      writer_.reset();
      if (closed != 0) return false;
      reader_ = openReader_(uri_, size_);
    }
    return reader_ != nullptr;
  }
  // A reader may give fewer bytes than asked, hence the loop; an end or error before len bytes is
  // a failure. Without a reader, only a zero-length read succeeds.
  [[nodiscard]] bool ReadAt(void* buf, uint64_t len, uint64_t offset) override {
    char* bytes = static_cast<char*>(buf);
    uint64_t done = 0;
    while (reader_ && done < len) {
      int64_t n = reader_->ReadAt(bytes + done, len - done, offset + done);
      if (n <= 0) return false;
      done += static_cast<uint64_t>(n);
    }
    return done == len;
  }
  // Runs once, whether called directly or by the destructor. An upload still open is aborted
  // before its Close, because Close would otherwise complete it.
  void Remove() override {
    if (removed_) return;
    removed_ = true;
    if (writerId_ >= 0) {
      writer_->Abort();  // nothing of it must reach the store
      (void)cache_->Close(writerId_);
      writerId_ = -1;
    }
    reader_.reset();
    // Nothing was ever appended when size_ is 0, so there is no object to delete.
    if (size_ > 0) (void)remove_(uri_);
  }
  [[nodiscard]] bool InCloud() const override { return true; }

 private:
  WriteCache* cache_;
  CLOUDURI uri_;
  std::function<std::unique_ptr<ObjectReader>(const CLOUDURI&, uint64_t)> openReader_;
  std::function<int(const CLOUDURI&)> remove_;
  std::shared_ptr<CloudUploadFileHandler> writer_;
  int writerId_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<ObjectReader> reader_;
  bool removed_ = false;
};

}  // namespace

// Creates the delta on first use, as a local file when tmpSizeLimit_ is set and as a cloud object
// otherwise. The caller must have put the write's file position in lastWritePos_. The result is
// the end of the data within the delta, not in the file: 100 bytes appended at 300 give 400.
int64_t CloudUploadFileHandler::WriteDelta(const void* data, uint64_t length) {
  if (!deltaFile_) {
    if (tmpSizeLimit_ != 0) {
      deltaFile_ = LocalDeltaFile::Create();
    } else {
      CLOUDURI deltaUri = uri_;
      // The random suffix keeps the delta's name apart from the destination, which must stay
      // untouched until the merge.
      deltaUri.name += RandomHexName();
      auto cloudDelta = std::make_unique<CloudDeltaFile>(
          cache_, deltaUri,
          [this](const CLOUDURI& uri, uint64_t size) { return OpenObjectReader(uri, size); },
          [this](const CLOUDURI& uri) { return RemoveObject(uri); });
      if (cloudDelta->Start(MakeRewriteWriter(deltaUri))) deltaFile_ = std::move(cloudDelta);
    }
    if (!deltaFile_) return -1;
  }
  int64_t at = deltaFile_->Append(data, length);
  if (at < 0) return -1;
  // Recorded only after the append succeeded, so each change points at bytes the delta really
  // holds.
  deltaChanges_.Add(lastWritePos_, static_cast<uint64_t>(at), length);
  return at + static_cast<int64_t>(length);
}

// A range past fileEnd_ is refused while changes exist, because the gap before a change has to
// read as zeros. With fileEnd_ 1000 and a change at 2000, a read of [900, 1100) goes through
// ReadFromPartsAndDelta.
bool CloudUploadFileHandler::CanReadFromObject(uint64_t offset, uint64_t length) {
  return keepContent_ && !CanRewriteParts() && (offset + length <= fileEnd_ || deltaChanges_.Empty()) &&
         !deltaChanges_.Overlaps(offset, length);
}

// The reader is kept for later reads; a failed open leaves it null, so the next call tries again.
ObjectReader* CloudUploadFileHandler::ExistingReader() {
  if (!existingReader_) existingReader_ = OpenObjectReader(uri_, fileEnd_);
  return existingReader_.get();
}

// Gives the bytes read, or a negative count when the object's reader fails. A 0 has two meanings,
// end of file or data that must be flushed first, and only needFlush tells them apart.
int CloudUploadFileHandler::ReadBack(void* buf, uint64_t offset, uint64_t length, uint64_t fileSize,
                                     bool* needFlush) {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  if (needFlush) *needFlush = false;
  auto flushInstead = [this, needFlush] {
    waitInClose_ = true;
    if (needFlush) *needFlush = true;
    return 0;
  };
  if (offset > fileSize) return 0;
  // Cuts the read at the end of the file: size 1000, offset 900 and length 300 leave 100 bytes.
  uint64_t n = std::min(length, fileSize - offset);
  if (n == 0) return 0;
  if (CanReadFromObject(offset, n)) {
    lastWritePos_ = offset;
    ObjectReader* reader = ExistingReader();
    if (!reader) return flushInstead();
    int64_t got = reader->ReadAt(buf, n, offset);
    if (got < 0) Abort();
    return static_cast<int>(got);
  }
  // A cloud delta has no reader until FinishWriting closes its upload, so changes in it can't be
  // read while writing goes on.
  if (deltaFile_ && deltaFile_->InCloud() && deltaChanges_.Overlaps(offset, n)) return flushInstead();
  int got = ReadFromPartsAndDelta(buf, offset, n);
  return got < 0 ? flushInstead() : got;
}

// Copies from one retained buffer at most, so the caller loops: a buffer at 100 of size 50, read
// at 120 for 100 bytes, gives 30. Returns -1 when no buffer holds pos or its memory is gone.
int64_t CloudUploadFileHandler::ReadRetainedBuffer(void* buf, uint64_t pos, uint64_t rem) {
  std::optional<BufferRecord> record;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // The loop does not stop at a match, so the last one in the list wins. The record is copied
    // out so that the wait for the buffer happens without partsMutex_.
    for (const BufferRecord& r : retainedBuffers_)
      if (r.offset <= pos && pos < r.offset + r.size) record = r;
  }
  if (!record) return -1;
  uint64_t n = std::min(record->offset + record->size - pos, rem);
  bool kept = ReadKeptBuffer(record->grant, [&](const char* data) { memcpy(buf, data + (pos - record->offset), n); });
  return kept ? static_cast<int64_t>(n) : -1;
}

// Holds the granted buffer only while read runs, then gives it back; read must not keep the
// pointer. False means the pool gave no buffer and read was not called.
bool CloudUploadFileHandler::ReadKeptBuffer(uint64_t grant, const std::function<void(const char*)>& read) {
  std::unique_ptr<GrantedBuffer> memory = pool_->WaitBuffer(grant);
  if (!memory) return false;
  read(memory->data);
  pool_->AddInFlight(memory->size);  // a release counts the buffer out of flight
  pool_->ReleaseBuffer(*memory, true);
  return true;
}

namespace {

// Past this many apart ranges in one buffer its writes are no longer noted:
// a program scattering tiny writes over a huge part gets the old overlay.
constexpr size_t kMaxWrittenRanges = 4096;

// Adds [from, to) to ranges (sorted, apart), merging what it meets or touches.
void AddRange(std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t from, uint64_t to) {
  if (!ranges.empty() && ranges.back().first <= from && ranges.back().second >= from) {
    ranges.back().second = std::max(ranges.back().second, to);  // the usual case: a write going on
    return;
  }
  // Finds the first range that ends at or after from, so touching ranges merge as well. Adding
  // [10, 20) to [0, 10) and [20, 30) swallows both and leaves [0, 30).
  auto first = std::lower_bound(ranges.begin(), ranges.end(), from,
                                [](const std::pair<uint64_t, uint64_t>& r, uint64_t at) { return r.second < at; });
  auto last = first;
  for (; last != ranges.end() && last->first <= to; ++last) {
    from = std::min(from, last->first);
    to = std::max(to, last->second);
  }
  // erase returns the place where the merged range belongs, which keeps the list sorted; when
  // nothing was met it erases nothing and this is a plain insert.
  ranges.insert(ranges.erase(first, last), {from, to});
}

}  // namespace

// from is a position in the file, not in the part. The search runs backwards, so of several
// buffers with this offset the last one takes the note; without a match nothing is noted.
void CloudUploadFileHandler::NoteWritten(uint64_t partOffset, uint64_t from, uint64_t length) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  for (auto r = retainedBuffers_.rbegin(); r != retainedBuffers_.rend(); ++r) {
    if (r->offset != partOffset) continue;
    if (r->writtenUnknown) return;
    AddRange(r->written, from, from + length);
    if (r->written.size() > kMaxWrittenRanges) {
      // This is final for the buffer: later notes return early, and OverlayOwnWrites refuses any
      // range that touches it.
      r->writtenUnknown = true;
      r->written.clear();
    }
    return;
  }
}

// Lays the bytes written here over data, which holds [offset, offset + length) from elsewhere. On
// false, data may already be partly overlaid and must not be used.
bool CloudUploadFileHandler::OverlayOwnWrites(char* data, uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  std::vector<BufferRecord> records;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    for (const BufferRecord& r : retainedBuffers_)
      if (r.offset < end && offset < r.offset + r.size) records.push_back(r);
  }
  // Every byte of the range must lie in a buffer whose writes are known:
  // one outside all of them may have been written and would be lost.
  uint64_t covered = 0;
  for (const BufferRecord& r : records) {
    if (r.writtenUnknown) return false;
    // For the range [100, 200), buffers [50, 150) and [150, 250) add 50 each, which makes the full
    // 100.
    covered += std::min(end, r.offset + r.size) - std::max(offset, r.offset);
  }
  if (covered != length) return false;
  for (const BufferRecord& r : records) {
    // Such a buffer counts as covered but has nothing to lay over, so there is no need to wait for
    // its memory.
    if (r.written.empty()) continue;
    bool kept = ReadKeptBuffer(r.grant, [&](const char* bytes) {
      for (const auto& [from, to] : r.written) {
        const uint64_t a = std::max(from, offset);
        const uint64_t b = std::min(to, end);
        if (a < b) memcpy(data + (a - offset), bytes + (a - r.offset), b - a);
      }
    });
    if (!kept) return false;
  }
  return true;
}

// Fills the range piece by piece from pending parts, retained buffers, the existing object and
// sent parts, in that order, then lays the delta over it. Success always returns n, since bytes
// past fileEnd_ read as zeros: with fileEnd_ 1000, offset 950 and n 100, the last 50 are zeros
// unless a change covers them.
int CloudUploadFileHandler::ReadFromPartsAndDelta(void* buf, uint64_t offset, uint64_t n) {
  if (offset > fileEnd_) return -1;
  uint64_t avail = std::min(fileEnd_ - offset, n);
  char* out = static_cast<char*>(buf);
  uint64_t done = 0;
  while (done < avail) {
    uint64_t pos = offset + done;
    uint64_t rem = avail - done;
    // The delta replaces all that remains, so those bytes need no source; they are zeroed below
    // and then overwritten.
    if (deltaChanges_.Covers(pos, rem)) break;
    {
      // Held through the memcpy, so the part can't leave the pending list while its data is being
      // copied.
      std::lock_guard<std::mutex> lock(partsMutex_);
      auto part = std::find_if(pendingParts_.begin(), pendingParts_.end(), [pos](const UploadPart* p) {
        return p->offset <= pos && pos < p->offset + p->extent;
      });
      if (part != pendingParts_.end()) {
        uint64_t k = std::min((*part)->offset + (*part)->extent - pos, rem);
        memcpy(out + done, (*part)->data + (pos - (*part)->offset), k);
        done += k;
        continue;
      }
    }
    int64_t k = ReadRetainedBuffer(out + done, pos, rem);
    std::optional<UploadedPartRecord> record;
    if (k <= 0) {
      std::lock_guard<std::mutex> lock(uploadedMutex_);
      for (const UploadedPartRecord& r : uploadedParts_)
        if (r.offset <= pos && pos < r.offset + r.length) record = r;
    }
    // Where a cloud rewrites parts, a sent part may stand over the old
    // object's bytes: the object shows them only where no part does.
    if (k <= 0 && keepContent_ && !(record && CanRewriteParts())) {
      ObjectReader* reader = ExistingReader();
      k = reader ? reader->ReadAt(out + done, rem, pos) : -1;
    }
    if (k <= 0) {
      // Without a sent part there is no source left. The -1 makes ReadBack ask for a flush instead
      // of failing the read.
      if (!record || errorHandler_->HasError()) return -1;
      k = ReadPartFromRemote(&*record, out + done, pos, rem);
      if (k <= 0) return -1;
    }
    done += static_cast<uint64_t>(k);
  }
  memset(out + done, 0, n - done);
  // Applied last so that changes win over every other source; false, unlike in a rebuild, because
  // the merge still needs them.
  if (deltaFile_ && deltaChanges_.Apply(buf, offset, n, false, *deltaFile_) < 0) return -1;
  return static_cast<int>(n);
}

// Sets aside the next part number for a range copied on the server and counts it as a running
// upload. Each call must be followed by one CopyPartFrom with that number.
int CloudUploadFileHandler::ReservePartCopy() {
  changed_ = true;
  copyPartsActive_ = true;
  if (pending_) pending_->Drop();  // the copied range never passes through here
  int partNumber = 0;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    // Sealing keeps later writes out of these parts: bytes after the copied range must land in a
    // higher part number than the copy.
    for (UploadPart* part : pendingParts_) part->sealed = true;
    partNumber = nextPartNumber_++;
  }
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (!multipartOpened_) {
      // Before the sealed parts go: none of them may go as a whole object.
      multipartOpened_ = true;
      uploadId_ = OpenMultipart();
    }
    // Counted before the copy is started, so the upload can't look idle between the reservation
    // and the request.
    ++runningUploads_;
  }
  WakeChunker();
  return partNumber;
}

namespace {

// One rebuild's writer, and the run of unchanged bytes not yet copied.
struct RebuildWriter {
  std::shared_ptr<CloudUploadFileHandler> handler;
  int id = -1;
  uint64_t size = 0;
  // Turned off for good when the first copy fails; the rest of the rebuild then reads and writes
  // every byte itself.
  bool copies = false;
  bool firstCopyDone = false;
  bool runOpen = false;
  // The run covers [runStart, runStart + runTotal) of the old object and holds only chunks without
  // changes.
  uint64_t runStart = 0;
  uint64_t runTotal = 0;

  // A short write counts as a failure. size is the highest end written so far and is passed to
  // Write as the file size.
  [[nodiscard]] bool WriteAll(const char* data, uint64_t n, uint64_t pos) {
    bool full = false;
    uint64_t end = 0;
    if (handler->Write(data, pos, n, size, &full, &end) != static_cast<int64_t>(n)) return false;
    size = std::max(size, pos + n);
    return true;
  }
};

}  // namespace

// Writes the object anew through a second handler on the same uri, from the first end bytes of the
// current one. Unchanged chunks gather into runs copied on the server where allowed; the others
// are read, patched and written. With withDelta, changes past end follow. True only when the
// writer closed without error.
bool CloudUploadFileHandler::RebuildObject(uint64_t end, bool withDelta, const char* what) {
  std::unique_ptr<ObjectReader> reader = OpenObjectReader(uri_, fileEnd_);
  RebuildWriter writer;
  writer.handler = MakeRewriteWriter(uri_);
  if (writer.handler && cache_) writer.id = cache_->Register(writer.handler, uri_);
  if (writer.id < 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to open writer file for merge");
    return false;
  }
  writer.copies = writer.handler->AcceptsPartCopies() && ServerCopyAllowed();
  if (writer.handler->AcceptsPartCopies())
    CloudLogPrintf(LOG_TRACE, writer.copies ? "%s %s: using RemoteCopyPart"
                                            : "%s %s: not using RemoteCopyPart since no_copy_part is declared",
                   what, key_.c_str());

  // Copies the open run on the server; false when the first copy fails, so
  // that the caller goes back and writes the run's bytes itself.
  auto flushRun = [&]() -> bool {
    writer.runOpen = false;
    int partNumber = writer.handler->ReservePartCopy();
    CloudLogPrintf(LOG_TRACE, "%s %s: remote copy part idx:%d [%llu:%llu]", what, key_.c_str(), partNumber,
                   static_cast<unsigned long long>(writer.runStart),
                   static_cast<unsigned long long>(writer.runStart + writer.runTotal - 1));
    // The first copy is waited for as a test, while its bytes can still be written by hand. Later
    // ones go to the pool, and the captured handler keeps the writer alive until they have run.
    if (writer.firstCopyDone) {
      // A later copy that fails aborts the writer: its object would miss the run.
      pool_->EnqueuePart([handler = writer.handler, source = uri_, start = writer.runStart,
                          total = writer.runTotal, partNumber] {
        (void)handler->CopyPartFrom(source, start, total, partNumber, true);
      });
      return true;
    }
    writer.firstCopyDone = true;
    int status = writer.handler->CopyPartFrom(uri_, writer.runStart, writer.runTotal, partNumber, false);
    if (status == 200) return true;
    writer.copies = false;
    CloudLogPrintf(LOG_ERROR, "Failed to copy remote part, got http response %d", status);
    return false;
  };

  uint64_t chunk = sizer_ ? sizer_->StartSize() : kDefaultChunk;
  std::vector<char> buffer(chunk);
  bool failed = false;
  uint64_t pos = 0;
  while (reader && !failed) {
    uint64_t n = std::min(end > pos ? end - pos : 0, chunk);
    if (n == 0) {
      // The last run is still open at the end. If its copy fails, copies is now off, so going back
      // to runStart makes the loop read and write those bytes.
      if (writer.runOpen && !flushRun()) {
        pos = writer.runStart;
        continue;
      }
      break;
    }
    bool changed = withDelta && deltaChanges_.Overlaps(pos, n);
    bool lastChange = !withDelta || deltaChanges_.Empty();
    // A short tail is copied only when no change is left to follow it, because S3 accepts a part
    // below 5 MiB only as the last. With 5 MiB chunks and end at 12 MiB, the final 2 MiB are
    // written instead while changes remain.
    if (writer.copies && !changed && (end - pos >= chunk || lastChange)) {
      if (!writer.runOpen) {
        writer.runOpen = true;
        writer.runStart = pos;
        writer.runTotal = 0;
      }
      writer.runTotal += n;
      pos += n;
      // Checked after adding, so a run can pass the limit by less than a chunk: 5 MiB chunks flush
      // at 260 MiB.
      if (writer.runTotal >= kMaxCopyRun && !flushRun()) pos = writer.runStart;
      continue;
    }
    int64_t got = static_cast<int64_t>(n);
    if (changed && deltaChanges_.Covers(pos, n))
      memset(buffer.data(), 0, n);  // every byte is overwritten below: nothing to read
    else
      got = reader->ReadAt(buffer.data(), n, pos);
    // The run has to take its part number before this chunk is written, to keep file order. It
    // also comes before Apply: going back after the chunk's changes were used up would lose them.
    if (writer.runOpen && !flushRun()) {
      pos = writer.runStart;
      continue;
    }
    if (got <= 0) {
      CloudLogPrintf(LOG_ERROR, "Internal issue in %s : invalid read count %d", what, static_cast<int>(got));
      failed = true;
      break;
    }
    // A short read is fine: only count bytes are patched and written, and the next round starts
    // right after them.
    uint64_t count = static_cast<uint64_t>(got);
    // Passed true so that applied changes leave the list; the append loop below ends only when the
    // list is empty.
    if (withDelta && deltaChanges_.Apply(buffer.data(), pos, count, true, *deltaFile_) < 0) {
      CloudLogPrintf(LOG_ERROR, "Internal issue in %s : failed to apply deltas", what);
      failed = true;
      break;
    }
    CloudLogPrintf(LOG_TRACE, "%s %s: writing chunk [%llu:%llu]", what, key_.c_str(),
                   static_cast<unsigned long long>(pos), static_cast<unsigned long long>(pos + count - 1));
    if (!writer.WriteAll(buffer.data(), count, pos)) {
      CloudLogPrintf(LOG_ERROR, "Internal issue in %s : failed to write to file", what);
      failed = true;
      break;
    }
    pos += count;
    failed = errorHandler_->HasError();
  }
  reader.reset();

  if (!failed && withDelta && !deltaChanges_.Empty()) {
    CloudLogPrintf(LOG_TRACE, "%s %s: appending %llu delta changes starting at %llu", what, key_.c_str(),
                   static_cast<unsigned long long>(deltaChanges_.Count()), static_cast<unsigned long long>(pos));
    // Gaps between changes past the end become zeros; the object ends
    // where the last change ends.
    while (!deltaChanges_.Empty()) {
      memset(buffer.data(), 0, chunk);
      int64_t k = deltaChanges_.Apply(buffer.data(), pos, chunk, true, *deltaFile_);
      if (k <= 0 || !writer.WriteAll(buffer.data(), static_cast<uint64_t>(k), pos)) break;
      pos += static_cast<uint64_t>(k);
    }
    // Breaking out of the loop is not itself marked as an error; a change that is left over is
    // what tells.
    failed = !deltaChanges_.Empty();
    if (failed) CloudLogPrintf(LOG_ERROR, "Internal issue in %s : failed to write append deltas", what);
  }

  // A writer that completed a half-written object would replace the
  // current one: a failed rebuild aborts it, and the object stays.
  if (failed || errorHandler_->HasError()) writer.handler->Abort();
  // Closed after an abort too, so the writer's registration does not outlive the rebuild.
  int closed = cache_->Close(writer.id);
  return !failed && closed == 0 && !errorHandler_->HasError();
}

int CloudUploadFileHandler::MergeOrAbort() {
  if (Merge()) return 0;
  CloudLogPrintf(LOG_ERROR, "Failed to merge random write upload");
  Abort();
  // Set after Abort, whose own calls could change errno.
  errno = EIO;
  return -1;
}

// Without a delta only the metadata is sent. Otherwise the delta is finished, the object rebuilt
// with it and the delta dropped on every path, so a failed merge can't be tried again.
bool CloudUploadFileHandler::Merge() {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  if (!deltaFile_) {
    if (objectMetadata_ && target_) (void)target_->UploadMetadata(uri_, *objectMetadata_);
    return true;
  }
  if (errorHandler_->HasError()) {
    deltaFile_.reset();
    return false;
  }
  if (!deltaFile_->FinishWriting()) {
    CloudLogPrintf(LOG_ERROR, "Failed to open delta file for merge");
    deltaFile_.reset();
    return false;
  }
  CloudLogPrintf(LOG_DEBUG, "Merge %llu delta changes into %s. main file size:%llu file size:%llu",
                 static_cast<unsigned long long>(deltaChanges_.Count()), key_.c_str(),
                 static_cast<unsigned long long>(fileEnd_.load()), static_cast<unsigned long long>(fileSize_.load()));
  bool merged = RebuildObject(fileEnd_, true, "Merge");
  deltaFile_.reset();  // removes it, merged or not
  if (!merged) {
    CloudLogPrintf(LOG_ERROR, "Failed to Merge with delta file : aborted or internal issue");
    return false;
  }
  if (objectMetadata_ && target_) (void)target_->UploadMetadata(uri_, *objectMetadata_);
  // The changes are now part of the object, so its end moves up to the size of the file.
  fileEnd_ = fileSize_.load();
  CloudLogPrintf(LOG_TRACE, "Merge into %s completed new filesize:%llu", key_.c_str(),
                 static_cast<unsigned long long>(fileSize_.load()));
  if (metadataEntry_) (void)metadataEntry_->UpdateSizeAndMTime(static_cast<int64_t>(fileSize_), 0, 0, kEntryFinal);
  return true;
}

bool CloudUploadFileHandler::Truncate(uint64_t size) {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  changed_ = true;
  if (pending_) pending_->Drop();  // the object is rebuilt on the server
  // Fetched before the rebuild because that replaces the object; it is sent again once the new one
  // is in place.
  if (!objectMetadata_ && target_) objectMetadata_ = target_->DownloadMetadata(uri_);
  // Nothing is read from the delta here. Cutting 12 MiB to 7 with 5 MiB chunks takes one of 5 and
  // one of 2, which go as a single 7 MiB run when server copies are allowed.
  if (!RebuildObject(std::min<uint64_t>(size, fileEnd_), false, "Truncate")) {
    // The object is as it was: never remove it for a failed truncate.
    CloudLogPrintf(LOG_ERROR, "Failed to truncate file : aborted or internal issue");
    return false;
  }
  // The sizes change only after the rebuild succeeded, so a failed truncate leaves them matching
  // the old object.
  fileEnd_ = size;
  fileSize_ = size;
  if (objectMetadata_ && target_) (void)target_->UploadMetadata(uri_, *objectMetadata_);
  CloudLogPrintf(LOG_TRACE, "Truncate of %s completed new filesize:%llu", key_.c_str(),
                 static_cast<unsigned long long>(size));
  if (metadataEntry_) (void)metadataEntry_->UpdateSizeAndMTime(static_cast<int64_t>(size), 0, 0, kEntryFinal);
  return true;
}
