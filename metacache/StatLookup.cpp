// The cache's life, its settings, the stat lookup (store first, then one
// listing pass) and the request for a background refresh.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "libc/Resolver.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metacache/DirectoryUsageTracker.h"

namespace {

// The record map asks the cache where a path lies and what its bucket's
// POSIX mode is; both answers come from the per-cloud operations, which
// are only called once the cache is fully built.
class CacheLocator : public RecordMapLocator {
 public:
  explicit CacheLocator(CommonCacheMetadataHybrid* cache) : cache_(cache) {}
  std::optional<CLOUDURI> ParseUri(const std::string& path) const override {
    return cache_->GetClientManager().ParseUri(path);
  }
  Credentials::PosixMode PosixModeFor(const std::string& path) const override {
    return cache_->GetBucketOptions(path).posix_mode;
  }
  void DirectoryChangedElsewhere(const std::string& directory) const override {
    cache_->ExpireDirectoryAttributes(directory);
  }

 private:
  // Not owned: the locator is handed to the cache's own base class, so this pointer is good only
  // while the cache lives.
  CommonCacheMetadataHybrid* cache_;
};

// Without a client the bucket is taken to be one path component.
int BucketDepth(const std::shared_ptr<CloudClient>& client, const std::string& path) {
  return client ? client->BucketComponentCount(path.c_str()) : 1;
}

// The record stays null, which tells callers that flagsOrErrno holds an errno and not a flag word.
StatInfoResult ErrorResult(int error, char extended = ' ') {
  StatInfoResult r;
  r.flagsOrErrno = error;
  r.extended = extended;
  return r;
}

// The directory to refresh after a lookup whose renewal code is n: the
// path itself for a directory record renewed on its own, else the path
// cut back to its n-th "/" from the end (the parent for codes 1 and 2).
std::string RefreshDirectory(const std::string& path, int n, const CloudList::RecordPtr& record) {
  if (path.size() < 2) return {};
  if (n == 1 && record && record->kind == CloudList::kDirectory)
    return path.back() == '/' ? path : path + "/";
  size_t end = path.size() - 1;
  int moves = 0;
  do {
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    // Running out of slashes gives an empty string, which the caller takes as nothing to refresh.
    if (slash == std::string::npos) return {};
    end = slash;
    ++moves;
  } while (moves < n - 1);
  return path.substr(0, end + 1);
}

}  // namespace

CommonCacheMetadataHybrid::CommonCacheMetadataHybrid(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadataAdaptors(store, std::make_shared<CacheLocator>(this)),
      directoryTracker_(std::make_shared<DirectoryUsageTracker>()) {
  (void)name;
  (void)number;
  linkNames = StoredLinkNameBuilders();
  // The tracked-path patterns are read once per process, by its first cache.
  static const bool tracking = LoadTrackedPathPatterns();
  (void)tracking;
}

// Queued refreshes are given a bare pointer to this cache, so the tracker is let go before the
// members are destroyed.
CommonCacheMetadataHybrid::~CommonCacheMetadataHybrid() { ShutdownTracker(); }

// Returns a shared copy, so a request can go on using the tracker after the lock is released, even
// if a shutdown empties the field meanwhile. The result is null after a shutdown.
std::shared_ptr<CommonCacheMetadataHybrid::DirectoryUsageTracker> CommonCacheMetadataHybrid::Tracker() {
  std::lock_guard<std::mutex> lock(trackerMutex_);
  return directoryTracker_;
}

void CommonCacheMetadataHybrid::ShutdownTracker() {
  std::shared_ptr<DirectoryUsageTracker> tracker;
  {
    // The lock covers only the swap. The tracker's destructor joins threads, and running it under
    // the mutex would block every caller of Tracker() until they end.
    std::lock_guard<std::mutex> lock(trackerMutex_);
    tracker.swap(directoryTracker_);
  }
  // Destroyed here unless a request still holds it; then with that request.
}

void CommonCacheMetadataHybrid::ReplaceTrackerInChild() {
  std::lock_guard<std::mutex> lock(trackerMutex_);
  // Deliberately leaked: destroying it would join threads the child lacks.
  if (directoryTracker_) new std::shared_ptr<DirectoryUsageTracker>(std::move(directoryTracker_));
  // A new tracker is made even if the old one had been shut down, so the child can queue
  // refreshes.
  directoryTracker_ = std::make_shared<DirectoryUsageTracker>();
}

void CommonCacheMetadataHybrid::ReadCloudSpeedupSetting() {
  const char* value = GetEnv("TAVO_CLOUD_SPEEDUP");
  // The comparison is exact: "off" turns background listing off, while "OFF", an empty value or an
  // unset variable leaves the setting as it was.
  if (value && (!std::strcmp(value, "0") || !std::strcmp(value, "false") || !std::strcmp(value, "off")))
    backgroundListing = 0;
}

void CommonCacheMetadataHybrid::ReadCacheTimeoutSetting() {
  const char* value = GetEnv("TAVO_CACHE_TIMEOUT");
  if (!value) {
    cacheTimeoutSeconds = 60;
    return;
  }
  const int64_t seconds = std::strtoll(value, nullptr, 10);
  // Anything up to 20 becomes 20, and so does text without a leading number, which strtoll reads
  // as 0. "45" gives 45, "5" gives 20, and only an unset variable gives 60.
  cacheTimeoutSeconds = seconds <= 20 ? 20 : seconds;
}

bool CommonCacheMetadataAdaptors::InsertCopy(uint64_t transId, const std::string& from, const std::string& to,
                                             bool move, uint32_t origin) {
  // The destination's pending size is dropped only once the copy is recorded; after a failed
  // insert it still describes the record in place.
  if (!map.InsertCopy(transId, from, to, move, origin)) return false;
  map.ErasePendingSize(CommonCacheMetadataMap::RecordKey(to, "InsertCopy"));
  return true;
}

std::string BaseNameOf(const std::string& path) {
  std::string_view stripped = path;
  if (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  const size_t slash = stripped.rfind('/');
  return std::string(slash == std::string_view::npos ? stripped : stripped.substr(slash + 1));
}

std::string DirNameOf(const std::string& path) {
  std::string stripped = path;
  if (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  const size_t slash = stripped.rfind('/');
  return slash == std::string::npos ? std::string() : stripped.substr(0, slash);
}

StatInfoResult CommonCacheMetadataHybrid::GetStatInfo(const std::string& path,
                                                      const std::shared_ptr<CloudClient>& client, uint32_t flags) {
  // A path that already ends in "/" names a directory, so there is no second form to try.
  const bool tryDirForm = !path.empty() && path.back() != '/';
  return LookupStatInfo(path, tryDirForm, client, flags);
}

StatInfoResult CommonCacheMetadataHybrid::LookupStatInfo(const std::string& path, bool tryDirForm,
                                                         const std::shared_ptr<CloudClient>& client,
                                                         uint32_t flags) {
  if (!(flags & StatSkipStore)) {
    StatInfoResult result = SmartGetStatInfoCache(path, tryDirForm, BucketDepth(client, path), flags);
    // A plain EAGAIN means the store knows nothing of the path, so there is no renewal code to act
    // on. A known absence can carry one too.
    if (!(flags & StatNoBackgroundListing) && (result.record || result.flagsOrErrno != EAGAIN)) {
      // The low four bits hold the code: the character '2' (0x32) gives 2. A blank means none.
      const int n = result.extended == ' ' ? 0 : (result.extended & 0xF);
      if (n != 0) {
        const std::string directory = RefreshDirectory(path, n, result.record);
        // The request only queues work. Its outcome is ignored because the answer already found is
        // returned either way.
        if (!directory.empty()) (void)MaybeFireABackgroundRecursiveListingRequest(directory, client, 7, false);
      }
    }
    if (result.record) return result;
    const int error = result.flagsOrErrno;
    // Both errors are settled answers, so the cloud is not asked. Only EAGAIN, or another error,
    // goes on to the listing.
    if (error == ENOENT || error == ENODATA) return result;
    if (error == EAGAIN && ((flags & StatNoFetchOnAgain) || !client)) return result;
  }
  if (!client) return ErrorResult(EAGAIN);

  CloudList::RecordPtr listed = GetAndCacheListing(path, nullptr, client, 6);
  // errno is the only carrier of the listing's error, so no call may come between the two lines.
  if (!listed) return ErrorResult(errno);
  StatInfoResult fromListing;
  fromListing.record = listed;
  if (flags & StatTakeListedRecord) return fromListing;

  // The store is asked again because it may hold more than the listing shows, such as a deletion
  // or a local size. Its record or its definite absence wins over the listed record.
  StatInfoResult second = SmartGetStatInfoCache(path, tryDirForm, BucketDepth(client, path), flags);
  if (second.record) return second;
  if (second.flagsOrErrno == ENOENT || second.flagsOrErrno == ENODATA) return second;
  if (!tryDirForm) {
    const bool wantsDirectory = !path.empty() && path.back() == '/';
    if (wantsDirectory != (listed->kind == CloudList::kDirectory)) return second;
  }
  return fromListing;
}

StatInfoResult CommonCacheMetadataHybrid::SmartGetStatInfoCache(const std::string& path, bool tryDirForm,
                                                                int bucketDepth, uint32_t flags) {
  const bool returnMarkers = flags & (StatKeepDeleted | StatReportDeleted);
  // Deletion markers are asked for only when the flags say what to do with them; otherwise the map
  // leaves them out.
  MetadataRecordHandle handle = map.LookupRecord(path, tryDirForm, bucketDepth, returnMarkers);
  const SpDirRecord* stored = handle.record;
  if (!stored) {
    // A known absence is ENOENT and keeps its renewal code, so the caller can still refresh the
    // directory. An unknown path is EAGAIN.
    if (handle.knownAbsent) return ErrorResult(ENOENT, static_cast<char>(handle.extended));
    return ErrorResult(EAGAIN);
  }
  const uint32_t word = stored->Flags();
  const uint32_t deletion = word & kSpDeletionMask;
  if (deletion != 0) {
    // ENODATA sets a deletion by this system apart from other absences; ObjectLookupAnswer turns
    // it into -2. This test comes first, so reporting wins when both marker flags are given.
    if (flags & StatReportDeleted) return ErrorResult((deletion & kDeletedByAction) ? ENODATA : ENOENT);
    if (!(flags & StatKeepDeleted)) return ErrorResult(ENOENT);
  }
  // The injected bit is masked out before the comparison, as it says nothing about how complete
  // the record is. A record with too few flags counts as unknown, which lets the caller fetch a
  // listing.
  if ((flags & StatNeedDetails) && (word & ~kSpInjected) < 0xFFFF) return ErrorResult(EAGAIN);

  uint64_t size = stored->stat.size;
  const bool fromWriters = flags & StatSizeFromOpenWriters;
  // AnySizeCells comes first so that the usual lookup, with no sizes waiting, builds no key.
  // StatSizeFromOpenWriters takes effect even together with StatNoPendingSize.
  if ((fromWriters || !(flags & StatNoPendingSize)) && map.AnySizeCells()) {
    const int64_t cell = fromWriters ? map.GetOpenWriterSize(CommonCacheMetadataMap::RecordKey(path, "SmartGetStatInfoCache"))
                                     : map.GetPendingSize(CommonCacheMetadataMap::RecordKey(path, "SmartGetStatInfoCache"));
    // A negative cell means no size is kept there. Zero is a real size, for instance of a file
    // just truncated, and replaces the stored one.
    if (cell >= 0) size = static_cast<uint64_t>(cell);
  }
  if (size == 0 && stored->stat.size >= 1 && stored->stat.size <= 999999999 && IsTrackedPath(path.c_str()))
    CloudLogPrintf(LOG_DEBUG, "Tracking item %s When SmartGetStatInfoCache Size zeroed from %i\n", path.c_str(),
                   static_cast<int>(stored->stat.size));

  // Each answer below is the last use of these: moved into the record.
  std::string recordPath = stored->Path();
  std::string name = BaseNameOf(recordPath);
  CloudList::TransportStat block;
  block.mode = stored->stat.mode;
  block.uid = stored->stat.uid;
  block.gid = stored->stat.gid;
  block.size = size;
  block.atime = {stored->stat.atimeSec, stored->stat.atimeNsec};
  block.mtime = {stored->stat.mtimeSec, stored->stat.mtimeNsec};
  block.ctime = {stored->stat.ctimeSec, stored->stat.ctimeNsec};
  block.inode = stored->stat.linkKey;
  std::string etag = stored->Target();
  const char* linkTarget = stored->LinkTarget();
  std::string target = linkTarget ? linkTarget : "";

  StatInfoResult answer;
  if (word <= 0xFFFE) {
    // Such a word has no details behind it, so the record carries just path and name, with size
    // and time 0.
    answer.record = CloudList::MakeTransportRecord(CloudList::kUntyped, std::move(recordPath), std::move(name), "", 0, 0);
  } else if (word & (kSpHardlink | kSpHardOriginal)) {
    // Hard links are tested before symlinks because a record can be both; the symlink bit is
    // passed on so that it is not lost.
    answer.record = CloudList::MakeTransportRecordHardLink(std::move(recordPath), std::move(name), std::move(etag),
                                                           stored->cloudTimeMs, block, std::move(target),
                                                           word & kSpSymlink, word & kSpHardOriginal,
                                                           stored->stat.linkKey, stored->BackLinks());
  } else if (word & kSpSymlink) {
    // A link record stored without the link type has no target; an empty
    // one keeps the rest working.
    const bool hasTarget = S_ISLNK(stored->stat.mode);
    answer.record = CloudList::MakeTransportRecordSymlink(std::move(recordPath), std::move(name), std::move(etag),
                                                          stored->cloudTimeMs, block,
                                                          hasTarget ? std::move(target) : std::string());
  } else {
    const char kind = S_ISDIR(stored->stat.mode) ? CloudList::kDirectory : CloudList::kFile;
    answer.record = CloudList::MakeTransportRecordStat(kind, std::move(recordPath), std::move(name), std::move(etag),
                                                       stored->cloudTimeMs, block);
  }
  // On success this field holds the flag word, which may equal an errno by value. Callers must
  // therefore test the record before reading it as an error.
  answer.flagsOrErrno = static_cast<int32_t>(word);
  answer.extended = static_cast<char>(handle.extended);
  answer.updateTimeMs = static_cast<int64_t>(stored->updateTimeMs);
  return answer;
}

// The answer of GetObjectType and GetObjectSize: 0 with the record; 1 for
// EAGAIN (errno untouched, the caller may ask the cloud); -2 with ENOENT for
// a record this system deleted; -1 with the lookup's error otherwise.
static int ObjectLookupAnswer(const StatInfoResult& r) {
  if (r.record) return 0;
  if (r.flagsOrErrno == EAGAIN) return 1;
  if (r.flagsOrErrno == ENODATA) {
    errno = ENOENT;
    return -2;
  }
  errno = r.flagsOrErrno;
  return -1;
}

int CommonCacheMetadataHybrid::GetObjectType(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                             char* kind) {
  // Without a client nothing can be fetched, so an unknown path comes back as 1. *kind is written
  // only when a record is found.
  StatInfoResult r = GetStatInfo(path, client, client ? StatReportDeleted : StatReportDeleted | StatNoFetchOnAgain);
  if (r.record) *kind = r.record->kind;
  return ObjectLookupAnswer(r);
}

int CommonCacheMetadataHybrid::GetObjectSize(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                             uint64_t* size) {
  StatInfoResult r = GetStatInfo(path, client, client ? StatReportDeleted : StatReportDeleted | StatNoFetchOnAgain);
  if (r.record) *size = r.record->size;
  return ObjectLookupAnswer(r);
}

uint32_t CommonCacheMetadataHybrid::GetObjectFlags(const std::string& path,
                                                   const std::shared_ptr<CloudClient>& client) {
  // Looks up the path exactly as spelled, without trying the directory form. 0 can mean no record
  // or a record with none of these bits set.
  MetadataRecordHandle handle = map.LookupRecord(path, false, BucketDepth(client, path), false);
  return handle.record ? handle.record->Flags() & 0xfff0 : 0;
}

bool CommonCacheMetadataHybrid::TestObjectFlags(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                                uint32_t* mask) {
  MetadataRecordHandle handle = map.LookupRecord(path, false, BucketDepth(client, path), false);
  if (!handle.record) {
    *mask = 0;
    return false;
  }
  // A mask of 0 asks for all the bits in 0xfff0. With mask 0x30 and flags 0x10021, the caller gets
  // 0x20 back.
  const uint32_t wanted = *mask == 0 ? 0xfff0 : (*mask & 0xfff0);
  *mask = wanted & handle.record->Flags();
  // True says that a record exists, not that a bit matched: the mask may be 0 here.
  return true;
}

bool CommonCacheMetadataHybrid::MaybeFireABackgroundRecursiveListingRequest(const std::string& path,
                                                                            const std::shared_ptr<CloudClient>& client,
                                                                            uint32_t requestFlags,
                                                                            bool onlyWhenStale) {
  if (!client || client->credentials.no_background_listing || !backgroundListing || tavo::real::AllocatorMismatch) return false;
  std::string directory = path.empty() || path.back() == '/' ? path : DirNameOf(path);
  const CLOUDURI location = GetClientManager().ParseUri(directory);
  if (directory.empty() || directory.back() != '/') directory += '/';
  // A bucket's root is refused, since a recursive listing of it would walk the whole bucket.
  if ((location.prefix.empty() || location.prefix == "/") && location.name.empty()) return false;

  // The number is drawn before the record is read and the work queued, so the refresh carries a
  // transaction older than changes made while it waits or runs.
  const uint64_t transId = map.NextCacheTransId();
  SessionInst session = map.Store()->BeginReadSession();
  if (!session.HasTxn()) return false;
  const SpDirRecord* record = CommonCacheMetadataMap::RetrieveRecord(
      session, directory);  // checks the path, skips other classes and absent variants
  if (record) {
    const uint32_t word = record->Flags();
    // A directory with a create or delete under way is left alone. With onlyWhenStale, an
    // unexpired record also ends the request; a missing record never does.
    if ((word & (kSpDeleteRequested | kSpCreateRequested)) || (onlyWhenStale && !session.IsExpired(record)))
      return false;
  }
  std::shared_ptr<DirectoryUsageTracker> tracker = Tracker();
  if (!tracker) return false;
  // The tracker is asked in both cases, but its refusal counts only with onlyWhenStale.
  const bool granted = tracker->ShouldRefresh(directory);
  if (!onlyWhenStale || granted) {
    // Of the caller's flags only kFetchRefreshMissing reaches the queue. True means queued, not
    // refreshed.
    tracker->Enqueue(directory, client, this, transId, requestFlags & kFetchRefreshMissing);
    return true;
  }
  return false;
}
