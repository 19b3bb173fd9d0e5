// The upload handler's chunker thread, its close and wait protocol, the
// finish and the destruction.
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "common/CloudLog.h"
#include "common/RuntimeSettings.h"
#include "metadata/SpPathKeys.h"
#include "tools/singletons/PerProcess.h"
#include "upload/CloudUploadFileHandler.h"
#include "upload/UpstreamPool.h"
#include "upload/WriteCache.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr int kPosixMetadataDelayMs = 20;
// How long a chunker thread waits for the next upload before it ends.
constexpr auto kChunkerIdle = std::chrono::seconds(1);

// Chunker threads outlive their upload for a short while, so that a writer
// of many small files hands each new upload to a waiting thread rather
// than making (and tearing down) one thread per file. A thread runs one
// chunker at a time, and every upload still gets a thread of its own.
// A forked child starts with a set of its own: its parent's threads do
// not run there, and the parent's lock and condition may be left in any
// state.
class ChunkerThreads {
 public:
  // The set of this process.
  static ChunkerThreads& Here() {
    static tavo::PerProcess<ChunkerThreads> set;
    return set.Get();
  }

  // Runs body on a waiting chunker thread or a new one; false when no
  // thread could be made.
  [[nodiscard]] bool Run(std::function<void()> body);

 private:
  void Serve(std::function<void()> body);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  size_t waiting_ = 0;                       // threads in Serve's wait; guarded by mutex_
};

bool ChunkerThreads::Run(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ > queue_.size()) {
      queue_.push_back(std::move(body));
      wake_.notify_one();
      return true;
    }
  }
  std::unique_ptr<std::thread> thread =
      StartNamedThread("s3_chunker", [this, body = std::move(body)]() mutable { Serve(std::move(body)); });
  if (!thread) return false;
  thread->detach();
  return true;
}

void ChunkerThreads::Serve(std::function<void()> body) {
  for (;;) {
    body();
    body = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    const bool handed = wake_.wait_for(lock, kChunkerIdle, [this] { return !queue_.empty(); });
    --waiting_;
    if (!handed) return;
    body = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace

std::unique_ptr<std::thread> StartNamedThread(const char* name, std::function<void()> body) {
  // The thread inherits this mask: only SIGSEGV (pointer probes) reaches it.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  std::unique_ptr<std::thread> thread;
  try {
    thread = std::make_unique<std::thread>([threadName = std::string(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
      body();
    });
  } catch (const std::system_error&) {
    thread.reset();
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread;
}

// Returns without waiting for the thread to run: the chunker finds the
// writes and a close that came before it under chunkerMutex_, and a writer
// of many small files would otherwise wait for the scheduler once a file.
int CloudUploadFileHandler::StartChunkerThread(const char* name, int registryId, std::function<void()> loop) {
  registryId_ = registryId;
  chunkerState_ = 1;
  std::lock_guard<std::mutex> lock(threadMutex_);
  auto ended = std::make_shared<std::latch>(1);
  // The thread may go on to another upload: only `ended` outlives the loop.
  const bool started = ChunkerThreads::Here().Run([this, ended, threadName = std::string(name), loop] {
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    if (loop)
      loop();
    else
      ChunkerLoop();
    ended->count_down();
  });
  chunkerEnd_ = started ? ended : nullptr;
  return started ? 0 : -1;
}

void CloudUploadFileHandler::ChunkerLoop() {
  chunkerState_ = 2;
  while (!errorHandler_->HasError()) {
    if (runningUploads_ < maxRunningUploads_) {
      UploadPart* part = IsPartReady(false);
      if (!part) break;
      if (errorHandler_->HasError()) {
        ReleasePart(part, false);
        break;
      }
      if (part->extent == 0) {
        // An empty last part: nothing to send, its number is given back.
        ReleasePart(part, false);
        std::lock_guard<std::mutex> lock(partsMutex_);
        --nextPartNumber_;
        break;
      }
      bool noSession = false;
      bool dropped = false;
      {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (part->extent == part->capacity && !multipartOpened_) {
          multipartOpened_ = true;
          uploadId_ = OpenMultipart();
          // A writer killed from now on leaves a session that the next
          // process must abort.
          if (pending_ && UploadIdNotNull()) pending_->SessionOpened(uploadId_);
        }
        noSession = multipartOpened_ && !UploadIdNotNull();
        part->singlePart = !multipartOpened_;
        // A whole-object PUT would bring a removed name back; parts of a
        // session go on, so that read-back of the open file still works,
        // and the session is aborted at the finish.
        dropped = part->singlePart && discarded_;
        if (!noSession && !dropped) {
          ++runningUploads_;
          bytesEnqueued_ += part->extent;
          part->uploadId = uploadId_;
          if (part->singlePart) singlePartSent_ = true;
        }
      }
      if (noSession) {
        // The multipart session could not be opened: no part can go, so the
        // upload has failed (the finish reports it; nothing to abort).
        errno = EIO;
        ReleasePart(part, false);
        Abort();
        break;
      }
      if (dropped) {
        ReleasePart(part, false);
        continue;
      }
      auto task = [this, part] {
        TakePartBytes(part);  // on the pool's thread: the program's writes never wait for the copy
        UploadChunk(part);
      };
      if (part->singlePart && DelaySinglePart())
        pool_->EnqueuePartDelayed(kPosixMetadataDelayMs, task);
      else
        pool_->EnqueuePart(task);
    }
    std::unique_lock<std::mutex> lock(slotMutex_);
    slotFreed_.wait_for(lock, kSlice, [this] { return runningUploads_ < maxRunningUploads_; });
  }
  EndChunker();
}

void CloudUploadFileHandler::TakePartBytes(UploadPart* part) {
  HashPartBody(part);
  CopyTakenPart(part);
  if (target_) target_->CacheWrittenBytes(uri_, part->data, part->offset, part->extent);
  // The copy on disk (or the writer's kept source) holds the part from here
  // on: sent from there, the part in flight costs a read of the file rather
  // than a buffer of the program's memory, which the writer's next part can
  // use at once.
  part->inSource = !part->inCopy && keptSource_ >= 0 && part->extent > 0 && SendsPartsFromCopy();
  if ((part->inCopy && SendsPartsFromCopy()) || part->inSource) {
    ReturnBuffer(part, true);
    WindowMoved();
  }
}

void CloudUploadFileHandler::HashPartBody(UploadPart* part) {
  if (!part->data || part->extent == 0 || !part->bodyHash.empty()) return;
  std::unique_ptr<PartDigest> digest = NewPartDigest();
  if (!digest) return;
  digest->Update(part->data, part->extent);
  part->bodyHash = digest->FinishHex();
}

void CloudUploadFileHandler::EndChunker() {
  chunkerState_ = 4;
  if (errorHandler_->HasError()) {
    CloudLogPrintf(LOG_DEBUG,
                   "Chunker finished for %s (cancelled), setting can_proceed to unblock WaitForCompletion "
                   "(uploaders_num=%d)",
                   key_.c_str(), runningUploads_.load());
    std::lock_guard<std::recursive_mutex> lock(completeMutex_);
    canProceed_ = true;
    completion_.notify_all();
  } else {
    CloudLogPrintf(LOG_DEBUG, "Chunker finished for %s, calling EnqueueFinalize(enqueue)", key_.c_str());
  }
  FinishClose(true);
}

void CloudUploadFileHandler::PartTaskDone() {
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    --runningUploads_;
    slotFreed_.notify_all();
  }
  FinishClose(false);
}

bool CloudUploadFileHandler::TakeFinish() {
  std::lock_guard<std::recursive_mutex> lock(completeMutex_);
  if (finalising_ || completed_ || runningUploads_ != 0 || chunkerState_ != 4) return false;
  finalising_ = true;
  return true;
}

void CloudUploadFileHandler::FinishClose(bool enqueue) {
  if (!TakeFinish() || !cache_) return;
  WriteCache* cache = cache_;
  int id = registryId_;
  if (enqueue) {
    // By the part-pool rule: a finish may merge and wait for the merge
    // writer's parts, and "gen_pool" may be full of such finishes.
    pool_->EnqueuePart([cache, id] { cache->CloseEntry(id); });
  } else {
    cache->CloseEntry(id);
  }
}

void CloudUploadFileHandler::Abort() {
  int expected = 0;
  (void)failureErrno_.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    errorHandler_->SetError();
  }
  WakeChunker();
  {
    std::lock_guard<std::mutex> lock(slotMutex_);
    slotFreed_.notify_all();
  }
  if (TakeFinish() && cache_) cache_->CloseEntry(registryId_);
}

void CloudUploadFileHandler::Discard(bool discard) {
  if (discard) nameRemoved_ = true;
  if (discarded_.exchange(discard) == discard) return;
  CloudLogPrintf(LOG_DEBUG, discard ? "Upload of %s discarded: the name was removed"
                                    : "Upload of %s lands for a flush of its removed file",
                 key_.c_str());
}

void CloudUploadFileHandler::RemoveLandedObject(bool landed) {
  // The removal's own delete may have run before this upload's last
  // request landed, or before an earlier flush made the object this one
  // continues; an upload that did neither made no object.
  if (!landed && !singlePartSent_ && !keepContent_) return;
  // Made anew since, here or by another process: the new object stays.
  if (cache_ && cache_->HasLaterUpload(registryId_, uri_)) return;
  if (metadataEntry_ && !metadataEntry_->WasDeletedByAction()) return;
  CloudLogPrintf(LOG_DEBUG, "Removing %s again: it was removed while its upload ran", key_.c_str());
  (void)RemoveObject(uri_);  // a failure leaves what the removal's own delete left
}

bool CloudUploadFileHandler::ShouldBlockInClose() {
  uint64_t threshold = static_cast<uint64_t>(RuntimeSettings::Instance().blockInCloseBytes);
  bool large = fileSize_ >= threshold;
  if (large)
    CloudLogPrintf(LOG_DEBUG, "%s block in close. File size [%llu MiB] >= threshold [%llu MiB]", key_.c_str(),
                   static_cast<unsigned long long>(fileSize_ / kMiB),
                   static_cast<unsigned long long>(threshold / kMiB));
  return waitInClose_ || (pool_ && pool_->BlockOnClose()) || large;
}

void CloudUploadFileHandler::WaitForCompletion() {
  CloudLogPrintf(LOG_DEBUG, "Upload of %s wait for completion started", key_.c_str());
  std::unique_lock<std::recursive_mutex> lock(completeMutex_);
  completion_.wait(lock, [this] { return canProceed_.load(); });
  CloudLogPrintf(LOG_DEBUG, "Upload of %s wait for completion finished", key_.c_str());
}

int CloudUploadFileHandler::Close(const CLOUDURI&) {
  // Before close returns: a process killed right after it still leaves a
  // whole copy behind.
  if (pending_) {
    CopyRemainingParts();
    pending_->WriterClosed(fileSize_);
  }
  if (!ShouldBlockInClose()) {
    std::lock_guard<std::recursive_mutex> lock(completeMutex_);
    if (completed_ || finalising_) {
      // The upload ended before the writer closed: close is the last
      // chance to tell the program that it failed.
      errno = errorHandler_->HasError() ? EIO : 0;
      return -1;
    }
    handedOff_ = true;
  }
  if (!closed_) {
    std::lock_guard<std::mutex> lock(chunkerMutex_);
    closed_ = true;
    chunkerWake_.notify_all();
  }
  bool waited = ShouldBlockInClose();
  if (waited) WaitForCompletion();
  errno = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(completeMutex_);
    closeDone_ = true;
    completion_.notify_all();
  }
  // A close that waited owes the program the upload's outcome.
  if (waited && errorHandler_->HasError()) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void CloudUploadFileHandler::Finalize() {
  // Read before the completion makes the object anew, unless a step that
  // replaced it earlier (a single-part PutObject, a truncation) did so first.
  if (!errorHandler_->HasError() && !discarded_ && target_ && !objectMetadata_)
    objectMetadata_ = target_->DownloadMetadata(uri_);
  bool landed = false;
  const bool failed = errorHandler_->HasError() || discarded_ || !(landed = FinalizeUpload() >= 0);
  landed_ = !failed;
  if (failed) {
    (void)CleanRemoteChunks();
    std::lock_guard<std::recursive_mutex> guard(writeMutex_);
    deltaFile_.reset();  // removed while the registry its cloud form uses surely exists
    if (metadataEntry_) NotifyAsyncCloseCompleted(*metadataEntry_);
  }
  if (discarded_) {
    RemoveLandedObject(landed);
    if (pending_) pending_->Drop();  // a removed name has nothing left to land or keep
  } else {
    SettlePending(failed);
  }
  closed_ = true;
  // An aborted upload leaves parts that will never go; their buffers go
  // back now, while the pool surely exists (the write file may hold the
  // handler past the manager's end).
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);  // no writer is inside a part
  std::list<UploadPart*> pending;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    pending = pendingParts_;
  }
  for (UploadPart* part : pending) DiscardPart(part);
}

void CloudUploadFileHandler::SettlePending(bool failed) {
  if (!pending_) return;
  if (!failed) {
    pending_->Landed();
    return;
  }
  bool unheard = pending_->Claimed();
  {
    std::lock_guard<std::recursive_mutex> lock(completeMutex_);
    unheard = unheard || handedOff_;
  }
  // A program that waited, or whose write or close failed, heard of it.
  if (unheard)
    pending_->Failed(failureErrno_.load() != 0 ? failureErrno_.load() : EIO);
  else
    pending_->Drop();
}

void CloudUploadFileHandler::AdoptPending(std::unique_ptr<PendingUpload> copy) {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  pending_ = std::move(copy);
  pendingTried_ = true;
}

void CloudUploadFileHandler::ReportCompletion() {
  {
    std::lock_guard<std::recursive_mutex> lock(completeMutex_);
    canProceed_ = true;
    completed_ = true;
    completion_.notify_all();
  }
  uint64_t ms = UploadNowMs() - startTimeMs_;
  if (ms == 0) ms = 1;
  uint64_t bytes = bytesEnqueued_;
  CloudLogPrintf(LOG_DEBUG, "Upload of %s %s. %.2f MiB in %llu.%llu seconds [%.2f MBytes/sec]", key_.c_str(),
                 errorHandler_->HasError() ? "aborted" : "completed",
                 static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kMiB)),
                 static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000),
                 static_cast<double>(static_cast<float>(bytes * 1000 / ms) / static_cast<float>(kMiB)));
  if (metadataEntry_) {
    if (changed_ && !nameRemoved_)
      (void)metadataEntry_->RegisterOpenWriter(fileEnd_);  // the stored value outlives the registration
    else
      metadataEntry_->ErasePendingSize();  // the stored size stays
    NotifyAsyncCloseCompleted(*metadataEntry_);
  }
  if (target_) target_->WrittenObjectSettled(uri_, landed_ && !errorHandler_->HasError());
}

void CloudUploadFileHandler::JoinChunker() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (chunkerEnd_) chunkerEnd_->wait();
  chunkerEnd_.reset();
}

void CloudUploadFileHandler::FreeResources() {
  if (chunkerState_ == 4) JoinChunker();
}

void CloudUploadFileHandler::StopForDestruction() {
  if (!closed_ && chunkerState_ != 0 && chunkerState_ != 4) {
    // Never closed: the upload is cancelled, not completed.
    std::lock_guard<std::mutex> lock(partsMutex_);
    errorHandler_->SetError();
  }
  WakeChunker();
  JoinChunker();
  std::unique_lock<std::mutex> lock(slotMutex_);
  slotFreed_.wait(lock, [this] { return runningUploads_ <= 0; });
}

CloudUploadFileHandler::~CloudUploadFileHandler() {
  StopForDestruction();
  if (pool_) {
    std::list<UploadPart*> pending;
    {
      std::lock_guard<std::mutex> lock(partsMutex_);
      pending = pendingParts_;
    }
    for (UploadPart* part : pending) DiscardPart(part);
  }
  for (UploadPart* part : pendingParts_) delete part;  // never attached: no buffers
  if (!completed_ && metadataEntry_) NotifyAsyncCloseCompleted(*metadataEntry_);
}
