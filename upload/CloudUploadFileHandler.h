// CloudUploadFileHandler: the upload engine of one cloud file open for
// writing. Written bytes go into part buffers granted by the UpstreamPool;
// the handler's chunker thread takes the parts that are ready (full and
// written, old enough, or far enough from the end) and queues them on the
// pool's part pools, where the cloud's UploadChunk sends them. The first
// full part opens the cloud's multipart session; a file that never fills
// a part goes up in one request. Close, or the end of the chunker after
// close, drives the finish: FinalizeUpload, the completion report and the
// path's metadata entry. Writes that do not fit the part model go to the
// delta path.
//
// Owned through a shared pointer by the write file and by WriteCache's
// entry; part tasks and the chunker use the plain pointer and rely on the
// entry living until WriteCache::CloseEntry has run. Program threads call
// Write, ReadBack, Truncate and Close; pool threads run UploadChunk and the
// finish. Lock order: writeMutex_ outermost; chunkerMutex_ before
// partsMutex_, partsMutex_ before uploadedMutex_; slotMutex_ and
// completeMutex_ are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/CloudUri.h"
#include "common/RetryExponential.h"
#include "read/Chunk.h"
#include "upload/DeltaFile.h"
#include "upload/PartDigest.h"
#include "upload/PendingUpload.h"
#include "upload/UploadChunkSizer.h"
#include "upload/UploadTarget.h"

class SpPathKeys;
class UpstreamPool;
class WriteCache;
namespace tavo::http {
class BodySource;
}

// One part of the object: owned by the handler while pending, then by its
// upload task until ReleasePart frees it.
struct UploadPart {
  int32_t partNumber = 0;
  uint64_t capacity = 0;  // size of the buffer
  std::string uploadId;  // the session's, copied in when the chunker takes the part
  char* data = nullptr;  // granted by the pool
  uint64_t offset = 0;   // file offset of the first byte
  bool singlePart = false;
  // Highest written position inside the part, plus one. The buffer comes
  // from the pool uncleared (a reused one holds an earlier file's bytes):
  // only [0, extent) is this file's, and extent grows through ZeroGapTo.
  uint64_t extent = 0;
  uint64_t written = 0;  // bytes the program wrote (rewrites count again, zero fill not)
  std::atomic<bool> busy{false};
  // Its bytes are in the upload's copy: changed by its own task under the
  // handler's copyMutex_ held shared, or by the writer's close holding it.
  bool copied = false;
  // The copy took [0, extent): its data file holds these bytes unchanged
  // while the handler lives (a copy given up later keeps its descriptor),
  // so the part can be sent from there once its buffer went back. Set
  // with copied.
  bool inCopy = false;
  bool copyDirect = false;  // the copy took its whole pages by direct I/O
  // Sent from the writer's kept source (its buffer went back once hashed).
  bool inSource = false;
  uint64_t lastWriteMs = 0;
  // A server-side copy follows the part: it takes no more bytes and goes
  // up as it is.
  bool sealed = false;

  // The hex SHA-256 of [0, extent), for an upload that signs its body's
  // digest: taken by the part's task from its buffer once the chunker has
  // taken it (no byte changes after that), before the buffer can go back.
  // "" when not wanted or the part held no buffer (the sender hashes the
  // body itself).
  std::string bodyHash;

  // Raises extent to end (a position inside the part), zeroing the gap
  // from the old extent first, so a hole never goes up with stale bytes.
  void ZeroGapTo(uint64_t end);
  [[nodiscard]] const std::string& BodySha256Hex() const { return bodyHash; }

  // Whether the chunker may take the part now (nowMs: wall clock).
  [[nodiscard]] bool IsReady(uint64_t lastWritePos, uint64_t fileEnd, int32_t delayMs, uint64_t offsetThreshold,
                             uint64_t nowMs) const;
};

// Reads an object as it stands in the cloud.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Up to length bytes at offset (fewer at the object's end), or -1.
  [[nodiscard]] virtual int64_t ReadAt(void* buf, uint64_t length, uint64_t offset) = 0;
};

struct BufferRecord {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t grant = 0;
  // While the upload rewrites parts of an existing object: the file ranges
  // [first, second) the program wrote into the buffer, in order and apart,
  // so that a commit over an object another writer changed meanwhile can
  // lay exactly these over it. Unknown once too many to keep.
  std::vector<std::pair<uint64_t, uint64_t>> written;
  bool writtenUnknown = false;
};

struct UploadedPartRecord {
  int32_t partNumber = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool done = false;
};

class CloudUploadFileHandler {
 public:
  virtual ~CloudUploadFileHandler();
  CloudUploadFileHandler(const CloudUploadFileHandler&) = delete;
  CloudUploadFileHandler& operator=(const CloudUploadFileHandler&) = delete;

  // Set by WriteCache::Register before the chunker starts.
  void AttachPool(UpstreamPool* pool, WriteCache* cache, int32_t maxRunningUploads);

  // Takes `length` bytes at `offset`; size is the write file's current size.
  // Returns length, or -1 with errno EIO once the upload has failed.
  // *deltaFull tells the write file to flush; *fileEndOut gets the end of
  // the data held in parts.
  [[nodiscard]] int64_t Write(const void* data, uint64_t offset, uint64_t length, uint64_t size, bool* deltaFull,
                              uint64_t* fileEndOut);
  // Reads written data back; *needFlush asks the write file to flush and
  // read the object instead.
  [[nodiscard]] int ReadBack(void* buf, uint64_t offset, uint64_t length, uint64_t fileSize, bool* needFlush);
  [[nodiscard]] bool Truncate(uint64_t size);
  [[nodiscard]] bool Merge();
  // Merge at a handler's finish: 0, or -1 with errno EIO once the failure
  // is logged and the upload aborted.
  [[nodiscard]] int MergeOrAbort();

  // The writer's close. 0 on success. -1 with errno EIO when the upload
  // failed and close waited or found it already ended; -1 with errno 0
  // when close need not wait and the upload has already finished without
  // a failure. A close that returns 0 without waiting leaves a failure
  // found later to the upload's copy (PendingUpload::Failed).
  [[nodiscard]] int Close(const CLOUDURI& uri);
  [[nodiscard]] bool ShouldBlockInClose();
  void Finalize();
  void ReportCompletion();
  void Abort();
  // The file's name was removed while this upload ran: its object is no
  // longer wanted. Writes and read-back go on as before, but nothing
  // lands: a whole-object PUT not sent yet is dropped, the multipart
  // session is aborted instead of completed, and the object is removed
  // again at the end when a request already in flight made it or when
  // this upload continues an object (one an earlier flush of the removed
  // file left). discard false takes it back: a flush that the open file
  // needs to serve its reads lands as usual. Any thread.
  void Discard(bool discard = true);
  [[nodiscard]] bool Discarded() const { return discarded_.load(); }
  // The upload's copy comes from an earlier process (a resumed upload): it
  // already holds the bytes, and a failure keeps it whoever waited.
  void AdoptPending(std::unique_ptr<PendingUpload> copy);
  // The upload's copy, or null when it has none.
  [[nodiscard]] PendingUpload* PendingCopy() const { return pending_.get(); }

  virtual int StartChunker(int registryId) = 0;
  void JoinChunker();
  void FreeResources();
  [[nodiscard]] virtual uint64_t GetMaxObjectSize() = 0;

  [[nodiscard]] bool Completed() const { return completed_.load(); }
  [[nodiscard]] bool Failed() const { return errorHandler_->HasError(); }
  [[nodiscard]] int32_t OpenKind() const { return openKind_; }
  [[nodiscard]] uint64_t FileEnd() const { return fileEnd_; }
  [[nodiscard]] uint64_t FileSize() const { return fileSize_; }
  // The writer's next close waits until every part is up (a flush).
  void SetWaitInClose() { waitInClose_ = true; }
  // Before the first write: the writer keeps the bytes itself, so the
  // upload keeps no PendingUpload copy of them. keptSource, when given, is
  // a descriptor of the file that holds them at the object's own offsets,
  // unchanged and open until the upload has ended: a cloud that sends its
  // parts from the copy sends them from there instead.
  void SkipPendingCopy(int keptSource = -1);
  [[nodiscard]] const CLOUDURI& Uri() const { return uri_; }
  [[nodiscard]] int32_t NextPartNumber() const { return nextPartNumber_; }

 protected:
  CloudUploadFileHandler(std::shared_ptr<SpPathKeys> metadataEntry, int openKind, const CLOUDURI& uri,
                         std::shared_ptr<UploadTarget> target);

  // The cloud's side.
  virtual void UploadChunk(UploadPart* part) = 0;
  [[nodiscard]] virtual std::string OpenMultipart() = 0;
  [[nodiscard]] virtual int FinalizeUpload() = 0;
  virtual int CleanRemoteChunks() = 0;
  virtual void RemovePart(UploadedPartRecord* record) { (void)record; }
  [[nodiscard]] virtual int64_t ReadPartFromRemote(UploadedPartRecord* record, void* buf, uint64_t offset,
                                                   uint64_t length);
  [[nodiscard]] virtual bool CanRewriteParts() { return false; }
  // Lays what the program wrote into [offset, offset + length) over data,
  // which holds those bytes of the object as another writer left them.
  // False when some of it is no longer kept (a part buffer the pool took
  // back, too many ranges to note, a range no buffer covers): then data
  // cannot stand for this upload's writes there.
  [[nodiscard]] bool OverlayOwnWrites(char* data, uint64_t offset, uint64_t length);
  // The GCS parallel handler records each part's temporary object.
  virtual void PartUploaded(int partNumber, const void* result) {
    (void)partNumber;
    (void)result;
  }
  // Whether single-part uploads wait 20 ms before they start (S3 buckets
  // that keep POSIX metadata on the object).
  [[nodiscard]] virtual bool DelaySinglePart() { return false; }
  // Whether UploadChunk sends a part through PartBody: then a part whose
  // bytes are in the upload's copy gives its buffer back before it is
  // sent, and more parts can be in flight than buffers are held.
  [[nodiscard]] virtual bool SendsPartsFromCopy() { return false; }
  // The part's bytes as a request body: its buffer while it holds one,
  // else the range of the upload's copy. Every read (a retry's too) gives
  // the same bytes.
  [[nodiscard]] std::shared_ptr<const tavo::http::BodySource> PartBody(UploadPart* part);
  // A SHA-256 digest for a part's body, when the requests that send parts
  // sign their body's digest; null otherwise.
  [[nodiscard]] virtual std::unique_ptr<PartDigest> NewPartDigest() { return nullptr; }

  // What merge, truncate and read-back need of the cloud. The defaults
  // stand for a cloud that offers none of it: no reader, no rewrite.
  // A reader of the object at uri, whose size is size.
  [[nodiscard]] virtual std::unique_ptr<ObjectReader> OpenObjectReader(const CLOUDURI& uri, uint64_t size) {
    (void)uri;
    (void)size;
    return nullptr;
  }
  // A new upload of the same cloud that replaces the object at uri when
  // it completes; its close waits.
  [[nodiscard]] virtual std::shared_ptr<CloudUploadFileHandler> MakeRewriteWriter(const CLOUDURI& uri) {
    (void)uri;
    return nullptr;
  }
  // The rules of a rewrite's writer, from those of this upload (a cloud's
  // Params): a new upload of uri that starts empty, waits in close and
  // leaves the path's metadata entry to this upload.
  template <class Params>
  [[nodiscard]] Params RewriteWriterParams(Params params, const CLOUDURI& uri) const {
    params.uri = uri;
    params.keepContent = false;
    params.waitInClose = true;
    params.initialSize = 0;
    params.metadataEntry = nullptr;
    params.openKind = 7;
    params.cacheBytes = CacheBytesOr(params.cacheBytes);
    return params;
  }
  // The pool's upload cache once the handler is registered, else fallback.
  [[nodiscard]] uint64_t CacheBytesOr(uint64_t fallback) const;
  // A rewrite's writer runs on a pool worker: it must not wait for the
  // write window, whose parts may need that worker.
  void RunsOnPoolWorker() { writeWindow_ = false; }
  [[nodiscard]] virtual int RemoveObject(const CLOUDURI& uri) {
    (void)uri;
    return -1;
  }
  // Whether this upload takes parts copied on the server from another
  // object, and whether the bucket allows such copies.
  [[nodiscard]] virtual bool AcceptsPartCopies() { return false; }
  [[nodiscard]] virtual bool ServerCopyAllowed() { return false; }
  // Copies [offset, offset + length) of source into part partNumber, as a
  // running upload that ReservePartCopy counted: 200 on success, else the
  // failed reply's status. abortOnFailure: a failure aborts this upload.
  [[nodiscard]] virtual int CopyPartFrom(const CLOUDURI& source, uint64_t offset, uint64_t length, int partNumber,
                                         bool abortOnFailure) {
    (void)source;
    (void)offset;
    (void)length;
    (void)partNumber;
    (void)abortOnFailure;
    PartTaskDone();
    return 501;
  }
  // Makes room for a copied part: the pending parts are sealed, the
  // multipart session opened, and one running upload counted. The part
  // number.
  [[nodiscard]] int ReservePartCopy();

  // Starts `name` running ChunkerLoop, or loop in its place; -1 when no
  // thread could be made.
  int StartChunkerThread(const char* name, int registryId, std::function<void()> loop = nullptr);
  // The body of the chunker thread.
  void ChunkerLoop();
  // The chunker's last step, on its thread: the state says finished and
  // the finish is queued (it must not run on the chunker's thread, which
  // the handler's destructor joins).
  void EndChunker();
  // A taken part's first step on the thread that sends it: its body's
  // digest is taken, its bytes go into the upload's copy and the object's
  // local cache.
  void TakePartBytes(UploadPart* part);
  // The part's bodyHash from its buffer, when the cloud wants one. Here
  // rather than as the writer fills the part: the parts of one upload are
  // then hashed side by side on their senders' threads, not one after
  // another on the writer's, which set the pace of a fast writer's upload.
  void HashPartBody(UploadPart* part);
  [[nodiscard]] UploadPart* NewPart(uint64_t offset);
  // The parts whose buffers the writer may hold at once: fewer when the
  // parts go out from the copy, which frees each buffer early. On the
  // writer's thread, under writeMutex_, where the copy may be given up.
  [[nodiscard]] uint64_t HeldWindowParts();
  // The rewrite path of clouds that can rewrite parts: a part over the
  // uploaded range that holds offset, its memory back from the pool or its
  // bytes read back, the uploaded part dropped. Null when that cannot be.
  [[nodiscard]] UploadPart* ReopenPart(uint64_t offset);
  [[nodiscard]] UploadPart* IsPartReady(bool firstOnly);
  // Counts a part out of the writer's hands: in flight until ReleasePart.
  void MarkInFlight(UploadPart* part);
  void ReleasePart(UploadPart* part, bool keepBuffer);
  // Hands a part's buffer back to the pool; the part stays in flight.
  void ReturnBuffer(UploadPart* part, bool keepBuffer);
  // Wakes a writer waiting for the window once a part or a buffer left it.
  void WindowMoved();
  // A part task's last step: one running upload less, then the finish test.
  void PartTaskDone();
  void FinishClose(bool enqueue);
  void WakeChunker();
  void AddUploadedPartRecord(int partNumber, uint64_t offset, uint64_t length, bool done);
  [[nodiscard]] bool UploadIdNotNull() const { return uploadId_ != "__null__"; }
  // Ends a handler that is destroyed without a close: cancels the upload,
  // joins the chunker and waits for the running part tasks. Idempotent;
  // every subclass calls it first in its destructor, while the chunker and
  // the part tasks may still call its overrides.
  void StopForDestruction();

  UpstreamPool* pool_ = nullptr;
  WriteCache* cache_ = nullptr;
  CLOUDURI uri_;
  std::string key_;  // prefix and name: the key of the log lines
  uint64_t partSize_ = 0;
  std::atomic<int32_t> runningUploads_{0};
  std::atomic<bool> completed_{false};
  std::atomic<bool> canProceed_{false};
  std::atomic<bool> finalising_{false};
  std::atomic<bool> closeDone_{false};
  int32_t maxRunningUploads_ = 1;
  std::atomic<uint64_t> fileEnd_{0};
  std::atomic<uint64_t> fileSize_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> landed_{false};  // set by Finalize: the completion made the object
  std::atomic<bool> multipartOpened_{false};
  std::string uploadId_;  // set under slotMutex_ before any part task reads it
  std::mutex threadMutex_;
  // Counted down by the chunker's thread once the chunker loop has
  // returned; null until a chunker started.
  std::shared_ptr<std::latch> chunkerEnd_;
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;
  std::mutex slotMutex_;
  std::condition_variable slotFreed_;
  std::condition_variable_any completion_;
  std::recursive_mutex completeMutex_;
  std::recursive_mutex writeMutex_;
  int32_t nextPartNumber_ = 1;  // guarded by partsMutex_
  std::mutex partListMutex_;    // the subclasses' own part bookkeeping
  std::atomic<int32_t> chunkerState_{0};  // 0 made, 1 starting, 2 running, 4 finished
  std::unique_ptr<UploadChunkSizer> sizer_;
  std::list<BufferRecord> retainedBuffers_;  // guarded by partsMutex_
  std::list<UploadPart*> pendingParts_;      // guarded by partsMutex_
  std::mutex chunkerMutex_;
  std::condition_variable chunkerWake_;
  std::mutex partsMutex_;
  std::mutex uploadedMutex_;
  int32_t registryId_ = -1;
  std::atomic<uint64_t> lastWritePos_{0};
  std::list<UploadedPartRecord> uploadedParts_;  // guarded by uploadedMutex_
  // The delta state, under writeMutex_.
  DeltaChanges deltaChanges_;
  std::unique_ptr<DeltaFile> deltaFile_;
  std::unique_ptr<ObjectReader> existingReader_;
  // Set on a merge's writer once parts are copied on the server: its
  // writes then never zero-fill and never go to a delta.
  std::atomic<bool> copyPartsActive_{false};
  bool keepContent_ = false;
  std::atomic<bool> waitInClose_{false};
  std::atomic<bool> discarded_{false};
  // Set by the first discard and kept: the name's record stays removed.
  std::atomic<bool> nameRemoved_{false};
  // A whole-object PUT was handed to a part task: it may land at any time.
  std::atomic<bool> singlePartSent_{false};
  // Whether the writer wrote, truncated or copied into this upload. One
  // that only read back knows no newer size than the shared store, where
  // another process may have published one since it began.
  std::atomic<bool> changed_{false};
  // Shared: an upload that goes on after the writer closed its file (and
  // the file object is gone) still reads and writes the object's metadata.
  std::shared_ptr<UploadTarget> target_;
  ObjectRemoteMetadataRef objectMetadata_;
  std::shared_ptr<SpPathKeys> metadataEntry_;
  int32_t openKind_ = 0;
  uint64_t startTimeMs_ = 0;
  std::atomic<uint64_t> bytesEnqueued_{0};
  // Bytes of this upload's parts taken for upload and not yet released.
  std::atomic<uint64_t> bytesInFlight_{0};
  // The part of bytesInFlight_ whose parts still hold their buffer.
  std::atomic<uint64_t> heldInFlight_{0};
  std::atomic<uint64_t> partReleases_{0};  // counts parts and buffers leaving the window, for its wait
  // Whether the writer waits for the write window. Off for the writer of
  // a merge or truncate: it writes on an upload pool's worker, and the
  // parts it would wait for may need that worker.
  bool writeWindow_ = true;
  std::shared_ptr<RetryExponential::SharedRetryState> retryState_;
  // The copy of the written bytes that outlives the process: made on the
  // first write of an upload that starts empty, given up as soon as a
  // write, a truncation or a server-side copy leaves the part model.
  // Changed only under writeMutex_ until the chunker takes a part.
  std::unique_ptr<PendingUpload> pending_;
  bool pendingTried_ = false;  // under writeMutex_
  int keptSource_ = -1;         // set before the first write, not owned
  // Parts the chunker took whose bytes are not in the copy yet (their
  // task writes them, or the writer's close does); under partsMutex_.
  std::list<UploadPart*> uncopiedParts_;
  // Shared by the part tasks (each copies its own part), held by the
  // writer's close; taken before partsMutex_.
  std::shared_mutex copyMutex_;
  // The errno of the first failure, for the copy's message.
  std::atomic<int> failureErrno_{0};
  // The writer closed without waiting: nobody hears of a failure but
  // through the copy. Under completeMutex_.
  bool handedOff_ = false;
  int32_t delayMs_ = 3000;
  uint64_t offsetThreshold_ = 10485760;
  uint64_t tmpSizeLimit_ = 2147483648ULL;

 private:
  [[nodiscard]] bool NeedsRewritePath(uint64_t offset, uint64_t size);
  // The writer's side of the write window: before a new part is made,
  // waits while this upload's parts in flight, with the filled parts the
  // chunker is about to take, fill the window that keeps its uploads at
  // full rate, while those of them that hold a buffer fill the smaller
  // window of memory, or while the filled parts alone reach how far a
  // writer may run ahead of the chunker, so a writer faster than the
  // uploads holds about that much memory rather than the whole upload
  // cache. Only parts sure to go count, so the wait always ends. Returns
  // at once when the upload has failed.
  void WaitForWriteWindow();
  // Bytes of pending parts that are ready at once: written through (or
  // sealed), not the writer's, not busy.
  [[nodiscard]] uint64_t FilledPendingBytes();
  [[nodiscard]] UploadPart* AcquirePendingPart(uint64_t offset);
  [[nodiscard]] UploadPart* ReopenRetainedPart(uint64_t offset);
  [[nodiscard]] UploadPart* ReopenRemotePart(uint64_t offset);
  [[nodiscard]] bool ReclaimUploadedPart(UploadPart* part);
  // Frees a part that was never handed to an upload task: unlinked from
  // the pending list first, so nothing can reach it afterwards.
  void DiscardPart(UploadPart* part);
  void ZeroFill(uint64_t from, uint64_t to);
  [[nodiscard]] int64_t WriteDelta(const void* data, uint64_t length);
  [[nodiscard]] bool CanReadFromObject(uint64_t offset, uint64_t length);
  [[nodiscard]] ObjectReader* ExistingReader();
  [[nodiscard]] int ReadFromPartsAndDelta(void* buf, uint64_t offset, uint64_t n);
  // Copies a retained part buffer holding pos into buf: the bytes copied,
  // or -1 when none holds it any more.
  [[nodiscard]] int64_t ReadRetainedBuffer(void* buf, uint64_t pos, uint64_t rem);
  // Hands read the memory of an earlier grant, still kept by the pool, and
  // leaves it kept; false when the pool no longer keeps it.
  [[nodiscard]] bool ReadKeptBuffer(uint64_t grant, const std::function<void(const char*)>& read);
  // Notes [from, from + length), just written into the part at partOffset,
  // in its buffer's record (only while the upload rewrites parts).
  void NoteWritten(uint64_t partOffset, uint64_t from, uint64_t length);
  // Writes the object anew from the current one, through a writer that
  // replaces it: bytes [0, end) of the object, with the delta changes
  // applied when withDelta (and those past end appended). Ranges no
  // change touches are copied on the server where the cloud can. False
  // leaves the current object in place.
  [[nodiscard]] bool RebuildObject(uint64_t end, bool withDelta, const char* what);
  void WaitForCompletion();
  // After a discarded upload's finish: removes the object a request that
  // was in flight at the discard, or an earlier flush, may have made,
  // unless the name was made anew since (a later upload of this process,
  // or a record that no longer stands removed in the shared store).
  void RemoveLandedObject(bool landed);
  // Writes the part into the copy unless that was done; under copyMutex_
  // (shared by the part's own task).
  void CopyPartLocked(UploadPart* part);
  // The part task's first step: the part into the copy.
  void CopyTakenPart(UploadPart* part);
  // The writer's close: every part not in the copy yet goes there now.
  void CopyRemainingParts();
  // The end of the copy once the upload has ended (failed or not).
  void SettlePending(bool failed);
  [[nodiscard]] bool TakeFinish();  // the finishing_ guard: true for exactly one caller
};

// Starts a thread named `name` that runs body, with every signal but
// SIGSEGV blocked; null when the thread library cannot make one.
[[nodiscard]] std::unique_ptr<std::thread> StartNamedThread(const char* name, std::function<void()> body);

// Wall-clock milliseconds.
[[nodiscard]] uint64_t UploadNowMs();
