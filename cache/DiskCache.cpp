// DiskCache's life: construction, lazy initialisation with the object's
// identity, the local file and its flock, dirty finalisation, reset,
// invalidation, destruction, and the records it leaves behind.
#include "cache/DiskCache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "cache/DiskCacheFlushQueue.h"
#include "cache/DiskCacheFolder.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/DirectIo.h"
#include "common/EnvMap.h"
#include "common/PrivateRange.h"
#include "libc/RealFunctions.h"

namespace {

constexpr const char* kInit = "void DiskCache::init_()";
constexpr const char* kInitLocalFile = "bool DiskCache::InitLocalFile(const std::string &)";
constexpr const char* kFinalize = "void DiskCache::FinalizeDirty(const std::string &)";

// Without an instance manager the identity comes back empty, which init_ treats as a failed
// lookup: it turns the disk cache off for this object.
DiskCacheIdentity IdentityOf(const std::string& uri) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  return manager ? manager->GetEtagForRemoteObject(uri) : DiskCacheIdentity{};
}

// Drops each double quote, so an ETag given as "abc" and one given as abc compare equal.
// objectEtag_ is stored in this form, and HoldsVersion puts its argument through the same step.
std::string Unquoted(const std::string& etag) {
  std::string out;
  for (char c : etag)
    if (c != '"') out += c;
  return out;
}

// Device and inode together name one file, so this tells whether a name still leads to the file
// behind an open descriptor.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Opens only the cache folder; the object's own file waits for init_. Members are initialised in
// the order of their declaration, so uri_ is ready when regionsKey_ is computed from it.
DiskCache::DiskCache(std::string cacheDir, const RemoteObjectInfo& info, bool isDirectory)
    : info_(info),
      uri_(info.UriText()),
      cacheDir_(std::move(cacheDir)),
      isDirectory_(isDirectory),
      logRegions_(GetEnv("DC_LOG_REGIONS") != nullptr),
      regionsKey_(DiskCacheRegionsKey(uri_)) {
  lastUsageFlush_ = NowNs();
  dirFd_ = OpenDiskCacheFolder(cacheDir_);
  if (dirFd_ < 0) {
    CloudLogPrintf(LOG_WARNING, "could not stat %s, not initializing disk cache for %s", cacheDir_.c_str(),
                   uri_.c_str());
    // Initialised but not valid: init_ returns at once from here on and IsValid stays false, so
    // nothing goes on to use the missing folder descriptor.
    initialised_ = true;
    return;
  }
  // The URI stands in as the identity until init_ learns the real tag. Reset goes back to the same
  // state.
  etag_ = uri_;
  key_ = DiskCacheFileKey(uri_, etag_);
  fileName_ = SpKey128HexText(key_);
}

// Writes the regions record itself instead of queueing it. After DeInit or Destroy the instance is
// no longer valid, so the records they dealt with are not written again.
DiskCache::~DiskCache() {
  CloudLogPrintf(LOG_DEBUG, "%p: disk cache for %s:%s being destroyed", static_cast<void*>(this), uri_.c_str(),
                 etag_.empty() ? "uninitialized" : etag_.c_str());
  if (IsValid()) {
    // Before the file is closed: its flock keeps other processes from
    // punching what this record claims until the record is down.
    if (!CommitRegionsRecord())
      CloudLogPrintf(LOG_WARNING, "[%s] failed to write disk cache region map record for %s",
                     "void DiskCache::flush_usage_statistics(const SpKey128 &) const", uri_.c_str());
    CloudLogPrintf(LOG_TRACE, "[%s] saved regions map for %s (%s)", "DiskCache::~DiskCache()",
                   SpKey128HexText(regionsKey_).c_str(), uri_.c_str());
    std::lock_guard<std::mutex> usage(usageMutex_);
    QueueRecordForFlush(key_, BuildUsageRecord(usage_, kBlockSize, recordState_.load()));
  }
  CloseFile();
  if (dirFd_ >= 0) real_close(dirFd_);
}

// Runs before any use that needs the identity or the file. A failure sets initialised_ as well,
// with valid_ false, so later calls return at once instead of asking for the identity again.
void DiskCache::init_() {
  while (!initialised_) {
    // The identity may ask the cloud: never under the lock.
    bool synthetic = isDirectory_ || dirty_;
    // Directories and files with local writes use the URI as their tag and need no lookup. Their
    // object ETag stays empty, so HoldsVersion matches nothing for them.
    DiskCacheIdentity identity = synthetic ? DiskCacheIdentity{uri_, ""} : IdentityOf(uri_);
    RWLockWriteGuard guard(lock_);
    if (initialised_) return;
    // If synthetic was read as false and a write set dirty_ before the lock was taken, the fetched
    // tag would name the wrong file. The next pass picks the URI instead.
    if (!isDirectory_ && synthetic != dirty_) continue;  // written meanwhile: ask again
    if (identity.tag.empty()) {
      CloudLogPrintf(LOG_WARNING, "failed getting etag for uri %s, not enabling disk cache", uri_.c_str());
      etag_.clear();
      valid_ = false;
      initialised_ = true;
      return;
    }
    etag_ = identity.tag;
    objectEtag_ = Unquoted(identity.etag);
    key_ = DiskCacheFileKey(uri_, etag_);
    fileName_ = SpKey128HexText(key_);
    bool created = false;
    if (isDirectory_) {
      CloudLogPrintf(LOG_DEBUG, "[DiskCache] Directory cache initialized for %s with synthetic ETag: %s",
                     uri_.c_str(), etag_.c_str());
    } else if (!InitLocalFile(etag_, &created)) {
      // InitLocalFile has already set valid_ to false and initialised_ to true.
      return;
    }
    {
      // Counts of earlier processes go on; a new count never restarts them.
      std::optional<DiskCacheCounts> stored = GetUsageRecord(key_);
      std::lock_guard<std::mutex> usage(usageMutex_);
      if (usage_.empty() && stored) usage_ = std::move(*stored);
    }
    DiskCacheRegionsSnapshot record;
    DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
    // A snapshot still waiting in the queue has not reached the store yet, so the queue is asked
    // first and the stored record is only the fallback.
    bool found = queue && queue->TakeQueued(fileName_, &record) != 0;
    if (!found) {
      if (std::optional<DiskCacheRegionsSnapshot> stored = ReadRegionsRecord(regionsKey_)) {
        record = std::move(*stored);
        found = true;
      }
    }
    if (!found)
      CloudLogPrintf(LOG_TRACE, "[%s] %s (%s): found no record", kInit, uri_.c_str(),
                     SpKey128HexText(regionsKey_).c_str());
    regions_.Clear();
    // The record counts only if it uses the same block size and names this very file key. A file
    // just created holds none of the recorded bytes, and one with local writes no longer matches
    // what was recorded.
    bool accept = found && record.blockSize == kBlockSize && !dirty_ && !created &&
                  SpKey128Equal(record.fileKey, key_);
    if (accept) {
      cachedState_ = record.state;
      recordState_ = record.state;
      CloudLogPrintf(LOG_TRACE, "[Pinning] Loaded valid db record for %s with cache state %s", uri_.c_str(),
                     DiskCacheCachedStateName(cachedState_));
      struct stat st {};
      // For a directory, or when the size cannot be read, the largest value lets the recorded
      // ranges pass the end check below.
      uint64_t fileSize = isDirectory_ || real_fstat(fd_, &st) != 0 ? UINT64_MAX : static_cast<uint64_t>(st.st_size);
      uint64_t bytes = 0;
      for (const auto& [start, span] : record.entries) {
        // A range past the file's end cannot hold what the record says.
        if (start + span >= fileSize) continue;
        if (regions_.Insert(interval_t{start, start + span, false})) bytes += span + 1;
      }
      CloudLogPrintf(LOG_TRACE, "[%s] %s (%s): found existing db record, loaded %llu regions (%llu bytes)", kInit,
                     uri_.c_str(), SpKey128HexText(regionsKey_).c_str(),
                     static_cast<unsigned long long>(regions_.Size()), static_cast<unsigned long long>(bytes));
    } else {
      if (found) {
        (void)Erase(regionsKey_);  // committed before any byte of the file goes
        // A different key in the record means that it describes another version's file, which is
        // deleted if no one has it open.
        if (!SpKey128Equal(record.fileKey, key_)) RemoveStaleFile(record.fileKey);
      }
      CloudLogPrintf(LOG_TRACE, "[%s] %s (%s): starting fresh", kInit, uri_.c_str(),
                     SpKey128HexText(regionsKey_).c_str());
      // Fails when another instance holds a file that is not empty. This instance then goes
      // without a disk cache rather than emptying the file under the other one.
      if (!isDirectory_ && !StartFresh()) {
        CloseFile();
        valid_ = false;
        initialised_ = true;
        return;
      }
    }
    CloudLogPrintf(LOG_TRACE, "[%s | %p] finished init on disk cache instance for remote file %s", fileName_.c_str(),
                   static_cast<void*>(this), uri_.c_str());
    // Set before initialised_, so a thread that sees initialised_ without taking the lock also
    // finds valid_ in its final state.
    valid_ = true;
    initialised_ = true;
  }
}

// Leaves fd_ open on the file named by the URI and identity, under a shared flock. On failure it
// marks the instance initialised but not valid, so callers only need to return. It needs lock_
// held for writing, since it changes key_ and fileName_.
bool DiskCache::InitLocalFile(const std::string& identity, bool* created) {
  key_ = DiskCacheFileKey(uri_, identity);
  fileName_ = SpKey128HexText(key_);
  *created = false;
  if (isDirectory_) {
    CloudLogPrintf(LOG_DEBUG, "[%s] dc init for directory (no local file needed): %s (etag: %s)", kInitLocalFile,
                   uri_.c_str(), identity.c_str());
    return true;
  }
  // The loop below runs only while fd_ is negative, so a descriptor left open here would keep the
  // previous file in use under the new name.
  CloseFile();
  const char* name = fileName_.c_str();
  // A name removed or replaced between the open and the flock is opened
  // again: the flock must sit on the file the name leads to.
  for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
    int fd = real_openat(dirFd_, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // The stored ranges are dropped by init_, which reads them first:
      // they name the file of an older version that may still lie here.
      QueueRecordForFlush(key_, BuildUsageRecord({}, kBlockSize, recordState_.load()));
      CloudLogPrintf(LOG_DEBUG, "[%s] %s (%s): clearing record, expected file not found on disk", kInitLocalFile,
                     uri_.c_str(), SpKey128HexText(regionsKey_).c_str());
      // O_EXCL makes success mean that this call made the file. If another process creates it
      // first, EEXIST leads to another pass that opens that file.
      fd = real_openat(dirFd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      *created = fd >= 0;
    }
    struct stat st {}, named {};
    // Only a regular file owned by the effective user is accepted. Anything else ends the
    // attempts, since trying again would meet the same file.
    if (fd < 0 || real_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      if (fd >= 0) real_close(fd);
      break;
    }
    (void)real_flock(fd, LOCK_SH);  // waits only for a short exclusive hold
    if (real_fstatat(dirFd_, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, named)) {
      real_close(fd);
      continue;
    }
    fd_ = MoveToPrivateRange(fd);
  }
  if (fd_ < 0) {
    CloudLogPrintf(LOG_WARNING, "[%s] dc couldn't open file '%s' for reading and writing", kInitLocalFile,
                   (cacheDir_ + "/" + fileName_).c_str());
    valid_ = false;
    initialised_ = true;
    return false;
  }
  struct statfs sf {};
  uint64_t block = real_fstatfs(fd_, &sf) == 0 ? static_cast<uint64_t>(sf.f_bsize) : 0;
  // Accepts powers of two only: 4096 & 4095 is 0 and passes, while 6000 & 5999 is not 0 and fails.
  // A failed query gives 0, which the first test rejects.
  if (block != 0 && (block & (block - 1)) == 0)
    fsBlockSize_ = block;
  else
    CloudLogPrintf(LOG_TRACE, "[%s] Failed to query filesystem block size, hole punching disabled", kInitLocalFile);
  CloudLogPrintf(LOG_DEBUG, "[%s] dc init local file: %s (etag: %s)", kInitLocalFile,
                 (cacheDir_ + "/" + fileName_).c_str(), identity.c_str());
  return true;
}

// Brings the file to zero length when no record vouches for its bytes. False means that the bytes
// are still there and the caller must not use the file.
bool DiskCache::StartFresh() {
  QueueRecordForFlush(key_, BuildUsageRecord({}, kBlockSize, recordState_.load()));
  struct stat st {};
  if (real_fstat(fd_, &st) != 0) return false;
  // An empty file needs no exclusive flock, so several instances can start on it side by side.
  if (st.st_size == 0) return true;
  // Another live instance reads this file by its own record: leave it.
  if (!LockFileExclusive()) return false;
  bool ok = real_ftruncate(fd_, 0) == 0;
  LockFileShared();
  return ok;
}

// Best effort: if the file is held elsewhere or already gone, nothing happens. The name test keeps
// an instance from deleting its own current file.
void DiskCache::RemoveStaleFile(const SpKey128& fileKey) {
  std::string name = SpKey128HexText(fileKey);
  if (name == fileName_) return;
  int fd = -1;
  if (!LockReplacedFile(name, &fd) || fd < 0) return;
  struct stat st {}, named {};
  // The name may have been given to another file between the open and the flock. Unlinking without
  // this check could remove a file that is not the locked one.
  if (real_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      real_fstatat(dirFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, named)) {
    (void)real_unlinkat(dirFd_, name.c_str(), 0);  // an older version's bytes: nobody reads them now
  }
  real_close(fd);
}

// Callers must look at both results: true with a descriptor means locked, true with -1 means there
// is no such file. The caller closes the descriptor, which also ends the flock.
bool DiskCache::LockReplacedFile(const std::string& name, int* fd) {
  *fd = real_openat(dirFd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return errno == ENOENT;
  // A flock belongs to the open file description, so another instance in this same process
  // conflicts just as another process does.
  if (real_flock(*fd, LOCK_EX | LOCK_NB) == 0) return true;
  real_close(*fd);
  *fd = -1;
  return false;
}

// Closing fd_ ends its flock, so records that claim bytes of the file must be written or handed
// over first. Calling it twice is harmless, and it also forgets a refused direct open, so the next
// file is tried afresh.
void DiskCache::CloseFile() {
  if (fd_ >= 0) ClosePrivateFd(fd_);
  fd_ = -1;
  if (directFd_ >= 0) ClosePrivateFd(directFd_);
  directFd_ = -1;
}

int DiskCache::DirectFd() {
  if (directFd_ != -1 || fd_ < 0) return directFd_ >= 0 ? directFd_ : -1;
  // Opened by name: the name leads to fd_'s file while the shared flock
  // is held (a replacement takes it exclusively), which the check confirms.
  const int fd = OpenDirectTwin(dirFd_, fileName_.c_str(), fd_, O_RDWR);
  // The value -2 remembers the refusal, so the test at the top answers -1 without another open
  // until CloseFile clears it.
  directFd_ = fd >= 0 ? fd : -2;
  return fd;
}

// Converts the shared hold this instance already has. After success the caller goes back with
// LockFileShared or closes the file; otherwise other instances stay shut out.
bool DiskCache::LockFileExclusive() {
  if (fd_ < 0) return false;
  if (real_flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  LockFileShared();  // a failed conversion may have dropped the shared hold
  return false;
}

void DiskCache::LockFileShared() {
  if (fd_ >= 0) (void)real_flock(fd_, LOCK_SH);
}

// Needs lock_ held for writing and does not close the file; callers do that. usage_ is kept, so at
// the next init_ counts in memory win over stored ones. Clearing initialised_ is what makes that
// next init_ do its work.
void DiskCache::Reset() {
  etag_ = uri_;
  objectEtag_.clear();
  key_ = DiskCacheFileKey(uri_, etag_);
  fileName_ = SpKey128HexText(key_);
  regions_.Clear();
  cachedState_ = kDcNotCached;
  recordState_ = kDcNotCached;
  valid_ = false;
  initialised_ = false;
}

DiskCacheRegionsSnapshot DiskCache::Snapshot() {
  DiskCacheRegionsSnapshot snapshot;
  // The value is the inclusive span, not the length: range 0 to 8191 is stored as 0 with 8191.
  // init_ adds it to the start to get the end back.
  for (const interval_t& r : regions_.All()) snapshot.entries.emplace(r.start, r.end - r.start);
  snapshot.blockSize = kBlockSize;
  snapshot.state = cachedState_;
  snapshot.fileKey = key_;
  return snapshot;
}

DiskCacheQueuedRecords DiskCache::QueuedRecords() {
  DiskCacheQueuedRecords records;
  records.usageKey = key_;
  {
    // Released before Snapshot reads the region map, so the two locks are not held together here.
    std::lock_guard<std::mutex> usage(usageMutex_);
    records.usage = usage_;
  }
  records.regionsKey = regionsKey_;
  records.regions = Snapshot();
  return records;
}

void DiskCache::QueueRecordsForFlush() {
  DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
  if (!recordsChanged_ || !queue) return;
  DiskCacheQueuedRecords records = QueuedRecords();
  CloudLogPrintf(LOG_TRACE, "queueing records for flush to DB: %s (%s) has cache state %s", uri_.c_str(),
                 SpKey128HexText(regionsKey_).c_str(), DiskCacheCachedStateName(cachedState_));
  queue->Enqueue(fileName_, std::move(records));
}

bool DiskCache::CommitRegionsRecord() {
  // An older snapshot still queued could otherwise be written after this record and replace it.
  if (DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst()) queue->Retire(fileName_);
  return PutRecord(regionsKey_, BuildRegionsRecord(Snapshot()));
}

uint32_t DiskCache::GetCachedState() {
  init_();
  RWLockReadGuard guard(lock_);
  // Checked again under the lock, since another thread may invalidate the instance right after
  // init_ returns.
  if (!IsValid()) return kDcInvalid;
  CloudLogPrintf(LOG_TRACE, "Returning cached state [%s] for %s", DiskCacheCachedStateName(cachedState_),
                 uri_.c_str());
  return cachedState_;
}

// Takes lock_ itself, so callers must not hold it. The regions record is not queued here, only
// marked as changed; the usage record carries the new state at once.
void DiskCache::SetCachedState(uint32_t state) {
  init_();
  SpKey128 key;
  {
    RWLockWriteGuard guard(lock_);
    if (!IsValid()) return;
    recordsChanged_ = true;
    cachedState_ = state;
    recordState_ = state;
    // Copied because lock_ is released before the record is queued, and FinalizeDirty may change
    // key_ in between.
    key = key_;
  }
  // The usage monitors of other processes read the state from the usage
  // record: it goes with the next flush.
  if (!isDirectory_) {
    std::lock_guard<std::mutex> usage(usageMutex_);
    QueueRecordForFlush(key, BuildUsageRecord(usage_, kBlockSize, state));
  }
  CloudLogPrintf(LOG_TRACE, "[Pinning] Setting cached state for %s to [%s]", info_.ObjectKey().c_str(),
                 DiskCacheCachedStateName(state));
}

// Moves the written file from its URI-only name to the name of the uploaded version, keeping
// mapped ranges and counts. The order is: lock both files, drop old records, rename, then queue
// new records under the new key.
void DiskCache::FinalizeDirty(const std::string& newIdentity, const std::string& objectEtag) {
  RWLockWriteGuard guard(lock_);
  bool expected = true;
  // Only one caller can turn the flag from true to false, so a repeated call cannot migrate the
  // file twice.
  if (!dirty_.compare_exchange_strong(expected, false)) {
    CloudLogPrintf(LOG_DEBUG, "[%s] attempted to clear dirty flag on clean disk cache instance (%s:%s)", kFinalize,
                   uri_.c_str(), newIdentity.c_str());
    return;
  }
  if (IsValid() && !newIdentity.empty() && etag_ != newIdentity) {
    std::lock_guard<std::mutex> file(fileMutex_);
    SpKey128 newKey = DiskCacheFileKey(uri_, newIdentity);
    std::string newName = SpKey128HexText(newKey);
    DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
    // The new name may lead to an earlier copy of the same identity (the
    // same bytes uploaded again), which the rename replaces: records of
    // that copy still queued here must never land on the written file.
    if (queue) queue->Retire(newName);
    // Another process on the written file would lose it under its feet, as
    // would an instance still reading the copy the rename replaces.
    int replaced = -1;
    // Either file being held elsewhere ends this instance's caching. initialised_ stays true, so
    // init_ does not bring it back.
    if (!LockFileExclusive() || !LockReplacedFile(newName, &replaced)) {
      CloseFile();
      valid_ = false;
      return;
    }
    // The stored ranges name the old file; they go (committed) first.
    if (queue) queue->Retire(fileName_);
    (void)Erase(regionsKey_);
    std::string oldName = fileName_;
    bool renamed = real_renameat(dirFd_, oldName.c_str(), dirFd_, newName.c_str()) == 0;
    // Closed only after the rename, so nobody could start using the old copy before it was
    // replaced. An opener waiting in InitLocalFile for its flock then finds that the name leads to
    // another file, and opens again.
    if (replaced >= 0) real_close(replaced);
    CloudLogPrintf(LOG_DEBUG, "[%s] dc migrating dirty %s (%s) -> %s (%s)", kFinalize,
                   (cacheDir_ + "/" + oldName).c_str(), etag_.c_str(), (cacheDir_ + "/" + newName).c_str(),
                   newIdentity.c_str());
    etag_ = newIdentity;
    objectEtag_ = Unquoted(objectEtag);
    {
      std::lock_guard<std::mutex> usage(usageMutex_);
      QueueRecordForFlush(newKey, BuildUsageRecord(usage_, kBlockSize, recordState_.load()));
    }
    if (renamed) {
      // The open file is the one the new name leads to: kept, so no other
      // process can empty it between a close and a new flock.
      key_ = newKey;
      fileName_ = newName;
      // Ends the exclusive hold, so other instances can open the file under its new name.
      LockFileShared();
    } else {
      // A vanished file: the new name holds none of the mapped bytes.
      regions_.Clear();
      bool created = false;
      if (!InitLocalFile(newIdentity, &created)) return;
    }
    // QueueRecordsForFlush returns without queueing unless this is set.
    recordsChanged_ = true;
    QueueRecordsForFlush();
  }
  CloudLogPrintf(LOG_DEBUG, "[%s] dc instance for %s marked as clean (etag: %s)", kFinalize, uri_.c_str(),
                 newIdentity.c_str());
}

// Leaves the file and the regions record in place. A later init_ with a different identity rejects
// that record by its file key and then tries to delete the old file.
void DiskCache::Invalidate() {
  CloudLogPrintf(LOG_DEBUG, "%p: invalidating disk cache for %s:%s", static_cast<void*>(this), uri_.c_str(),
                 etag_.c_str());
  RWLockWriteGuard guard(lock_);
  if (IsValid() && GetUsageRecord(key_)) (void)EraseUsageRecord(key_);
  // With initialised_ true and valid_ false, init_ does not revive this instance.
  initialised_ = true;
  valid_ = false;
}

void DiskCache::DeInit() {
  RWLockWriteGuard guard(lock_);
  DeInitLocked();
}

// Needs lock_ held for writing. Records go first, while the flock still protects the bytes they
// claim, and Reset comes last because the earlier steps use key_, fileName_ and the region map.
void DiskCache::DeInitLocked() {
  if (!IsValid()) return;
  const bool handedOver = HandOverRecords();
  if (!handedOver) (void)CommitRegionsRecord();
  {
    std::lock_guard<std::mutex> usage(usageMutex_);
    QueueRecordForFlush(key_, BuildUsageRecord(usage_, kBlockSize, recordState_.load()));
  }
  CloseFile();
  Reset();
}

// On success the descriptor and its flock belong to the queue. On refusal fd_ stays with this
// instance, and DeInitLocked commits the record before closing the file.
bool DiskCache::HandOverRecords() {
  DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
  if (!queue) return false;
  DiskCacheQueuedRecords records = QueuedRecords();
  records.file = DiskCacheHeldFile(fd_);
  if (!queue->EnqueueClosed(fileName_, records)) {
    (void)records.file.Release();
    return false;
  }
  // Keeps the CloseFile call in DeInitLocked from closing the descriptor while the queue still
  // needs it.
  fd_ = -1;  // the queue closes it once the records are down
  if (directFd_ >= 0) ClosePrivateFd(directFd_);  // holds no flock
  directFd_ = -1;
  return true;
}

void DiskCache::Destroy() {
  init_();
  if (!IsValid()) {
    CloudLogPrintf(LOG_WARNING,
                   "[Pinning] Attempted to destroy disk cache instance which failed initialization: %s (record hash: "
                   "%s)",
                   uri_.c_str(), SpKey128HexText(key_).c_str());
    return;
  }
  // Has to come before the guard, since SetCachedState takes lock_ for writing too.
  SetCachedState(kDcUnpinned);
  RWLockWriteGuard guard(lock_);
  CloudLogPrintf(LOG_TRACE, "[Pinning] Disk cache: called Destroy with local path %s for %s",
                 (cacheDir_ + "/" + fileName_).c_str(), uri_.c_str());
  // Another thread may have invalidated or closed the instance between the call above and this
  // lock, so validity is tested again.
  if (IsValid() && GetUsageRecord(key_)) (void)EraseUsageRecord(key_);
  initialised_ = true;
  valid_ = false;
  if (DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst()) queue->Retire(fileName_);
  (void)Erase(regionsKey_);
  // Reset changes fileName_ to the URI-only name, while the warning below still needs the old one.
  std::string name = fileName_;
  // If another instance holds the file it stays on disk, but its records are gone by then.
  bool removed = !isDirectory_ && LockFileExclusive() && real_unlinkat(dirFd_, name.c_str(), 0) == 0;
  Reset();
  CloseFile();
  if (!isDirectory_ && !removed)
    CloudLogPrintf(LOG_WARNING, "[%s] Failed deleting %s from disk", uri_.c_str(), (cacheDir_ + "/" + name).c_str());
}

std::string DiskCache::GetEtag() {
  RWLockReadGuard guard(lock_);
  return etag_;
}

// Does not run init_, so an instance not yet set up answers false. A file with local writes
// matches no uploaded version, and an empty stored ETag matches nothing, not even an empty
// argument.
bool DiskCache::HoldsVersion(const std::string& etag) {
  RWLockReadGuard guard(lock_);
  return IsValid() && !dirty_ && !objectEtag_.empty() && Unquoted(etag) == objectEtag_;
}

SpKey128 DiskCache::Key() {
  RWLockReadGuard guard(lock_);
  return key_;
}

uint64_t DiskCache::CachedBytes() {
  uint64_t total = 0;
  // Range ends are inclusive, so 0 to 4095 counts as 4096 bytes.
  for (const interval_t& r : regions_.All()) total += r.end - r.start + 1;
  return total;
}

DiskCacheCounts DiskCache::UsageSnapshot() {
  std::lock_guard<std::mutex> usage(usageMutex_);
  return usage_;
}

DiskCacheCounts DiskCache::RegionsSnapshot() {
  DiskCacheCounts out;
  // Gives spans as Snapshot does, one less than the byte count: 0 to 4095 gives 4095.
  for (const interval_t& r : regions_.All()) out.emplace(r.start, r.end - r.start);
  return out;
}
