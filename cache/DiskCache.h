// DiskCache: the local disk tier of one cloud object (or, for pinning, of
// one directory): one sparse file in the disk cache folder named by the
// object's file key (its URI and its identity, the version tag, or the URI
// alone while it has local writes not yet uploaded), the map of the byte
// ranges that file holds, access counts per 8 MiB block, and the object's
// cached state. Ranges, state and counts reach the disk cache's store, so
// another process, or a later one, serves the same bytes.
//
// Crash rule: a stored record claims only bytes already written in full,
// and a range leaves the stored record (committed) before its bytes are
// punched, truncated, deleted or renamed. Each instance holds a shared
// flock on its file; those four take it exclusively without waiting, and
// skip (or give no disk cache for this open) while another holder is live.
// A closed instance's flock lasts until its last records are committed.
//
// Held by shared ownership (DiskCacheInstanceManager registers it); any
// thread. Locks: `lock_`, then `fileMutex_`, then the region map's mutex
// or `usageMutex_`; the pending-record and flush-queue locks come last.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/DiskCachePinSource.h"
#include "cache/DiskCacheRecords.h"
#include "cache/DiskCacheRegionMap.h"
#include "common/RWLock.h"
#include "read/RemoteObjectInfo.h"

class WriteSession;
struct DiskCacheQueuedRecords;

class DiskCache {
 public:
  static constexpr uint64_t kBlockSize = kDiskCacheBlockSize;

  // isDirectory: a directory being pinned (no file, no data).
  DiskCache(std::string cacheDir, const RemoteObjectInfo& info, bool isDirectory);
  ~DiskCache();
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

  // Data path (DiskCacheDataPath.cpp). Read: bytes of [offset, offset +
  // length) that the range holding offset has, 0 when none or not valid,
  // -1 on a read error. Insert: stores and records the bytes; a dirty
  // insert (the program's own writes) always writes, also over cached
  // bytes. The pieces form of Insert stores bytes held in several places
  // (a download ring's blocks) as one range starting at offset, without
  // gathering them first. Evict: drops the range (inclusive); false when
  // nothing cached overlapped it or another process has the file open.
  [[nodiscard]] int64_t Read(char* buffer, uint64_t offset, uint64_t length);
  [[nodiscard]] bool Insert(const char* bytes, uint64_t offset, uint64_t length, bool dirty);
  [[nodiscard]] bool Insert(const std::vector<iovec>& pieces, uint64_t offset, bool dirty);
  [[nodiscard]] bool Evict(interval_t range);
  // Whether the whole range is cached (a hint: it may change right after).
  [[nodiscard]] bool Holds(uint64_t offset, uint64_t length);

  [[nodiscard]] uint32_t GetCachedState();
  void SetCachedState(uint32_t state);
  // After the upload of the written bytes: the file moves to the name of
  // the object's new identity (its version tag after the upload, made of
  // objectEtag).
  void FinalizeDirty(const std::string& newIdentity, const std::string& objectEtag = "");
  // The object was rewritten: the instance serves nothing any more.
  void Invalidate();
  // Hands the records to the flush queue (with the file, held until they
  // are written) or writes them, and forgets everything; the next use
  // starts again.
  void DeInit();
  // Unpinning: records and file go; the next use starts empty.
  void Destroy();

  // Background fetches of pinning (DiskCacheBackgroundFetch.cpp), under
  // the instance's fetch mutex. Start reads the whole object through file
  // on the pin pool, then sets targetState (5 or 6); a null file ends at
  // once as not completed.
  [[nodiscard]] bool HasBackgroundFetch();
  void CancelBackgroundFetch();
  void StartBackgroundFetch(std::unique_ptr<DiskCachePinFile> file, uint32_t targetState);
  // Counts the fetches started on this instance: a completion applies its
  // state only while its fetch is still the latest.
  [[nodiscard]] uint64_t FetchGeneration() const { return fetchGeneration_.load(); }
  [[nodiscard]] uint64_t NextFetchGeneration() { return ++fetchGeneration_; }

  [[nodiscard]] std::string GetEtag();
  // Whether bytes fetched under this ETag are of the version the file holds.
  [[nodiscard]] bool HoldsVersion(const std::string& etag);
  [[nodiscard]] const std::string& Uri() const { return uri_; }
  [[nodiscard]] SpKey128 Key();
  [[nodiscard]] bool IsValid() const { return initialised_ && valid_; }
  [[nodiscard]] bool IsDirty() const { return dirty_; }
  // False in a fork child for an instance of its parent, which it must not
  // use: a lock of it may be held by a thread the child does not have.
  [[nodiscard]] bool OwnedByThisProcess() const { return creator_ == getpid(); }
  [[nodiscard]] uint64_t CachedBytes();
  [[nodiscard]] DiskCacheCounts UsageSnapshot();
  [[nodiscard]] DiskCacheCounts RegionsSnapshot();

  // Records (DiskCacheStore.cpp). Usage records are kept pending per key
  // and written at most once a second across the process; the rest open
  // their own session. All answer false or nothing when the store is not
  // usable.
  static void QueueRecordForFlush(const SpKey128& key, DiskCacheRecordBytes record);
  static void FlushAllRecords();
  [[nodiscard]] static std::optional<DiskCacheCounts> GetUsageRecord(const SpKey128& key);
  static bool EraseUsageRecord(const SpKey128& key);
  // The usage record's counts and the state it carries.
  [[nodiscard]] static std::optional<std::pair<DiskCacheCounts, uint32_t>> GetUsageRecordAndState(
      const SpKey128& key);
  [[nodiscard]] static bool StageUsageRecord(WriteSession& session, const SpKey128& key,
                                             DiskCacheRecordBytes record);
  [[nodiscard]] static std::optional<DiskCacheRegionsSnapshot> ReadRegionsRecord(const SpKey128& key);
  [[nodiscard]] static bool PutRecord(const SpKey128& key, const DiskCacheRecordBytes& record);
  static bool Erase(const SpKey128& key);
  static bool EraseRecordIfPresent(const SpKey128& key);

 private:
  // Lifecycle (DiskCache.cpp).
  void init_();
  bool InitLocalFile(const std::string& identity, bool* created);
  bool StartFresh();
  // Deletes an older version's file of this object when nobody has it open.
  void RemoveStaleFile(const SpKey128& fileKey);
  // Opens the file of name that is to be replaced or removed and flocks it
  // exclusively without waiting (*fd: -1 when there is none); false while
  // another instance holds it, or it cannot be opened as ours.
  bool LockReplacedFile(const std::string& name, int* fd);
  void DeInitLocked();
  // The closing instance's last records go to the flush queue with its
  // file's descriptor, so the close waits for no commit; false when the
  // queue cannot take them (the caller commits them).
  bool HandOverRecords();
  void CloseFile();
  void Reset();
  [[nodiscard]] DiskCacheRegionsSnapshot Snapshot();
  // The usage counts and the regions snapshot, as the flush queue keeps them.
  [[nodiscard]] DiskCacheQueuedRecords QueuedRecords();
  void QueueRecordsForFlush();
  // Puts the regions record now, past any older snapshot still queued.
  bool CommitRegionsRecord();
  // Exclusive flock on the file without waiting; false while another
  // instance (of any process) holds it. Unlock returns to shared.
  bool LockFileExclusive();
  void LockFileShared();

  // Data path internals (DiskCacheDataPath.cpp), under fileMutex_.
  bool WriteRegion(std::vector<iovec> pieces, uint64_t offset, uint64_t length, bool dirty);
  // The file opened a second time with O_DIRECT, or -1 when the folder's
  // file system refuses it (then never asked again).
  int DirectFd();
  void MergeNeighbours(interval_t& q);
  void RecordUsage(uint64_t offset, uint64_t length);
  void evict_regions_map(uint64_t offset, uint64_t length);
  void QueueUsageIfDue();
  [[nodiscard]] static int64_t NowNs();

  const RemoteObjectInfo info_;
  const std::string uri_;
  const std::string cacheDir_;
  const bool isDirectory_;
  const bool logRegions_;
  const SpKey128 regionsKey_;
  const pid_t creator_ = getpid();

  RWLock lock_;
  std::string etag_;        // identity; guarded by lock_
  std::string objectEtag_;  // the ETag the identity was made of, unquoted; guarded by lock_
  std::string fileName_;  // key text of key_; guarded by lock_
  SpKey128 key_;          // guarded by lock_
  uint32_t cachedState_ = kDcNotCached;
  std::atomic<bool> recordsChanged_{false};
  std::atomic<bool> valid_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> dirty_{false};

  std::mutex fetchMutex_;  // before the list and manager mutexes of the fetch manager
  std::atomic<uint64_t> fetchGeneration_{0};
  // The state as the usage record carries it, for the usage monitors of
  // every process (a mirror of cachedState_).
  std::atomic<uint32_t> recordState_{kDcNotCached};

  std::mutex fileMutex_;
  int dirFd_ = -1;  // the cache folder; set under lock_ held for writing
  int fd_ = -1;     // the local file, shared-flocked while open
  // fd_'s file past the page cache: -1 not opened yet, -2 refused. Opened
  // under fileMutex_ with lock_ read, closed with lock_ written.
  int directFd_ = -1;
  uint64_t fsBlockSize_ = 0;

  DiskCacheRegionMap regions_;
  std::mutex usageMutex_;
  DiskCacheCounts usage_;       // guarded by usageMutex_
  int64_t lastUsageFlush_ = 0;  // guarded by usageMutex_
};
