/*
 * Keeps the table of open uploads that writers reach by id, and the life of the one manager per
 * process. Register takes an open-upload slot from the pool, enters the handler and starts its
 * chunker; Write, Read and Truncate look the entry up under the registry mutex and call the
 * handler after letting it go. An upload ends on two paths, the writer's Close and the handler's
 * CloseEntry, which meet in RemoveEntry: the later one erases the entry and gives the slot back.
 */
#include "upload/WriteCache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cloud/client/CloudGlobalMutex.h"
#include "cloud/client/UpstreamManager.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "metadata/SpPathKeys.h"
#include "upload/CloudUploadFileHandler.h"

namespace {

// The process's manager. Read and written atomically; created under both
// the instance mutex and the cloud mutex.
std::atomic<WriteCache*> instance{nullptr};
std::mutex instanceMutex;

// Exit gives up on an upload that has not moved for two of the transport's
// 60 s tries: a server that accepts and never answers would otherwise hold
// it for an hour, and what is left has its copy for the next process. An
// upload that moves (a large file on a slow line) is waited for.
std::atomic<int64_t> exitWaitMs{120000};

// Distinct bits, so NotifyAsyncCloseCompleted can pass both at once as 18.
constexpr uint32_t kClearWriterMark = 2;
constexpr uint32_t kKeepStoredSize = 16;
constexpr useconds_t kSynchronizePollUs = 10000;

}  // namespace

WriteCache::WriteCache(const UpstreamSettings& settings, SharedGeneralPool general)
    : pool_(std::make_unique<UpstreamPool>(settings, general)) {
  entries_.max_load_factor(1.0f);
}

// An upload that CloseAll skips still holds its slot, so the wait lasts until its owner closes it.
WriteCache::~WriteCache() {
  CloseAll();
  pool_->WaitTransfers();
  {
    // RemoveEntry calls FileClosed with this mutex held, so taking it here also waits for the
    // thread whose call ended WaitTransfers to let go.
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    for (auto& [id, entry] : entries_) entry->handler->JoinChunker();
  }
  // Done by hand because registryMutex_ is declared after pool_ and would be destroyed before it;
  // tasks the pool still runs while stopping must find the mutex alive.
  pool_.reset();
}

// Works on a copy because Close erases from entries_ and runs the handler without the mutex. An
// entry that someone else closes meanwhile is harmless, since Close then returns 0.
void WriteCache::CloseAll() {
  std::vector<std::pair<int32_t, Entry>> copied;
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    copied.assign(entries_.begin(), entries_.end());
  }
  for (auto& [id, entry] : copied) {
    // Uploads with open-kind bit 4 belong to someone who closes them later.
    if (entry && entry->handler && (entry->handler->OpenKind() & 4) == 0) (void)Close(id);
  }
}

bool WriteCache::Drain(std::chrono::milliseconds quiet) {
  CloseAll();
  if (pool_->WaitTransfersWhileMoving(quiet)) return true;
  ReportUnfinished();
  return false;
}

void WriteCache::ReportUnfinished() {
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  for (auto& [id, entry] : entries_) {
    if (entry->handler->Completed()) continue;
    std::string uri = CloudUriToString(entry->uri);
    if (PendingUpload* copy = entry->handler->PendingCopy()) {
      copy->Interrupted(ETIMEDOUT);
    } else {
      real_fprintf(stderr, "tavo: upload of %s failed: %s\n", uri.c_str(), strerror(ETIMEDOUT));
      CloudLogPrintf(LOG_ERROR, "upload of %s failed: %s", uri.c_str(), strerror(ETIMEDOUT));
    }
  }
}

WriteCache* WriteCache::Instance() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  if (WriteCache* existing = instance.load()) return existing;
  // Before the cloud mutex, which making the general pool's owner takes.
  UpstreamManager& upstream = UpstreamManager::Instance();
  // Taken second, after the instance mutex. Code that holds the cloud mutex and then calls
  // Instance would deadlock.
  std::lock_guard<std::mutex> cloudGuard(GetCloudGlobalMutex());
  if (WriteCache* existing = instance.load()) return existing;
  auto* created = new WriteCache(UpstreamSettings::FromSystem(),
                                 SharedGeneralPool{&upstream.GeneralPool(), &upstream.QueueMutex()});
  instance.store(created);
  return created;
}

WriteCache* WriteCache::Existing() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  return instance.load();
}

void WriteCache::Destroy() {
  WriteCache* existing = nullptr;
  {
    std::lock_guard<std::mutex> guard(instanceMutex);
    existing = instance.load();
  }
  if (!existing) return;
  // Outside the instance mutex: finishing uploads may ask for the manager.
  if (!existing->Drain(std::chrono::milliseconds(exitWaitMs.load()))) {
    // Its threads still run: the manager lives to the process's end.
    instance.store(nullptr);
    // Deleting would enter the destructor's WaitTransfers, which has no time limit. A later
    // Instance call builds a new manager.
    return;
  }
  delete existing;
  instance.store(nullptr);
}

void WriteCache::SetExitWaitForTesting(std::chrono::milliseconds quiet) { exitWaitMs.store(quiet.count()); }

void WriteCache::Forget() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  instance.store(nullptr);
}

int32_t WriteCache::Register(std::shared_ptr<CloudUploadFileHandler> handler, const CLOUDURI& uri) {
  handler->AttachPool(pool_.get(), this, static_cast<int32_t>(pool_->Settings().threads));
  // Must come before the registry mutex is taken: this may block until a slot is free, and
  // RemoveEntry needs that mutex to free one.
  pool_->AcquireFileSlot(!handler->ShouldBlockInClose());
  int32_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    id = static_cast<int32_t>(nextId_++);
    // Entered before the chunker starts, because the chunker is given the id and CloseEntry finds
    // the upload only through this table.
    entries_[id] = std::make_shared<VirtualFileHandler>(VirtualFileHandler{handler, uri, true});
  }
  if (handler->StartChunker(id) >= 0) return id;
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    // After a failed start every registered handler, this one included, is asked to free
    // resources, then the start is tried once more.
    for (auto& [otherId, entry] : entries_) entry->handler->FreeResources();
  }
  if (handler->StartChunker(id) >= 0) return id;
  // Without a chunker nothing would ever complete the upload: refuse it.
  CloudLogPrintf(LOG_ERROR, "Upload of %s not started: no chunker thread", CloudUriToString(uri).c_str());
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  entries_.erase(id);
  // Returns the slot taken above; without it each refused upload would lower the limit for good.
  pool_->FileClosed();
  return -1;
}

// Returns a counted reference, so the entry outlives an erase by another thread while the caller
// uses it.
WriteCache::Entry WriteCache::Find(int id) {
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

int64_t WriteCache::Write(int id, const void* data, uint64_t offset, uint64_t length, uint64_t size,
                          bool* deltaFull, uint64_t* fileEndOut) {
  Entry entry = Find(id);
  if (!entry) return -1;
  return entry->handler->Write(data, offset, length, size, deltaFull, fileEndOut);
}

int64_t WriteCache::Read(int id, void* buf, uint64_t offset, uint64_t length, uint64_t fileSize,
                         bool* needFlush) {
  if (needFlush) *needFlush = false;
  Entry entry = Find(id);
  if (!entry) return -1;
  return entry->handler->ReadBack(buf, offset, length, fileSize, needFlush);
}

bool WriteCache::Truncate(int id, uint64_t size) {
  Entry entry = Find(id);
  if (!entry) return true;
  return entry->handler->Truncate(size);
}

int WriteCache::Close(int id) {
  std::unique_lock<std::recursive_mutex> lock(registryMutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return 0;
  Entry entry = found->second;
  if (!entry->open) return 0;
  // Cleared before the handler runs, so a second Close returns 0 at once, even while the first is
  // still working.
  entry->open = false;
  // The handler's Close may take long, and CloseEntry on another thread needs this mutex to finish
  // the upload.
  lock.unlock();
  int result = entry->handler->Close(entry->uri);
  // Saved because the locking and removal below may change the errno that belongs to result.
  int savedErrno = errno;
  lock.lock();
  if (entries_.count(id)) RemoveEntry(id, true);
  errno = savedErrno;
  return result;
}

void WriteCache::CloseEntry(int id) {
  Entry entry = Find(id);
  if (!entry) return;
  entry->handler->Finalize();
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  // Report and removal share one hold of the mutex, so a concurrent Close sees both done or
  // neither.
  entry->handler->ReportCompletion();
  RemoveEntry(id, false);
}

void WriteCache::RemoveEntry(int id, bool force) {
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (force)
    found->second->open = false;
  else if (found->second->open)
    return;  // the writer's Close removes it
  if (!found->second->handler->Completed()) return;  // CloseEntry removes it
  entries_.erase(found);
  pool_->FileClosed();
}

void WriteCache::DiscardUploads(const CLOUDURI& uri) {
  const std::string name = CLOUDURI::ToUri(uri);
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  for (auto& [id, entry] : entries_)
    if (CLOUDURI::ToUri(entry->uri) == name) entry->handler->Discard();
}

// Relies on ids rising with each Register. With uploads 3 and 5 of one name, id 3 gets true unless
// 5 was discarded or has left the table; id 5 gets false.
bool WriteCache::HasLaterUpload(int id, const CLOUDURI& uri) {
  const std::string name = CLOUDURI::ToUri(uri);
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  for (auto& [other, entry] : entries_)
    if (other > id && !entry->handler->Discarded() && CLOUDURI::ToUri(entry->uri) == name) return true;
  return false;
}

size_t WriteCache::EntryCount() {
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  return entries_.size();
}

void WriteCache::SynchronizeWait(const CLOUDURI& uri, SpPathKeys keys) {
  for (int n = 0; keys.IsWriterLockedByLiveProcess(); ++n) {
    usleep(kSynchronizePollUs);
    // Logs after the first 10 ms sleep, then about once a second (100 sleeps of 10 ms).
    if (n % 100 == 0)
      CloudLogPrintf(LOG_TRACE, "Synchronize sleeping for ... %s %s %s", uri.bucket.c_str(), uri.prefix.c_str(),
                     uri.name.c_str());
  }
}

// A negative pending size means none is recorded: -1 passes size 0 with flags 18, keeping the
// stored size, while 4096 passes 4096 with flags 2. The pending size is erased last, so it is not
// lost before the update has run.
void NotifyAsyncCloseCompleted(SpPathKeys& entry) {
  int64_t size = entry.GetPendingSize();
  (void)entry.UpdateSizeAndMTime(size < 0 ? 0 : size, 0, 0,
                                 size < 0 ? kClearWriterMark | kKeepStoredSize : kClearWriterMark);
  entry.ErasePendingSize();
  CloudLogPrintf(LOG_TRACE, "Notified that an asynchronous close completed for %s size:%ld", entry.Path().c_str(),
                 static_cast<long>(size));
}
