// CommonCacheMetadataHybrid: the metadata cache in front of a cloud file
// system. It answers what lies at a path (GetStatInfo) and in a directory
// (ListDirectory) from the shared store's persistent records, so every
// process of the user shares what one of them learnt; when the store
// cannot answer it lists the cloud around the path in one pass (up to
// eight listings on "dir_list" threads), stores the result and reads the
// store again. Directories in use are refreshed in the background by the
// cache's DirectoryUsageTracker ("dir_tracker" threads).
//
// A listing that fails is reported (errno EIO, EACCES, or ENOENT for a
// missing bucket) and stores nothing: a transient fault never becomes a
// "missing" record or a complete listing.
//
// Threads: every operation may be called from any thread at once. No lock
// of the cache is held while a cloud request runs. The per-cloud classes
// (S3CachedMetadata and its siblings) fill in the four listing operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/CloudClient.h"
#include "cloud/client/CloudClientManager.h"
#include "common/CloudUri.h"
#include "cloud/client/Credentials.h"
#include "cloud/client/TransportRecord.h"
#include "metacache/AbsentFileForms.h"
#include "metadata/AttributeCacheEntry.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/MetadataHelpers.h"

// Lookup flags of GetStatInfo and LookupStatInfo.
inline constexpr uint32_t StatSizeFromOpenWriters = 0x1;   // a writer's size from openWriters
inline constexpr uint32_t StatNoPendingSize = 0x2;         // no size from pendingSizes (ignored with 0x1)
inline constexpr uint32_t StatSkipStore = 0x10;            // straight to the cloud
inline constexpr uint32_t StatNoFetchOnAgain = 0x20;       // answer EAGAIN instead of listing
inline constexpr uint32_t StatTakeListedRecord = 0x40;     // answer the listing's own record
inline constexpr uint32_t StatKeepDeleted = 0x100;         // a deleted record answers like a live one
inline constexpr uint32_t StatReportDeleted = 0x200;       // a deleted record: ENODATA for deletedByAction, else ENOENT
inline constexpr uint32_t StatNeedDetails = 0x1000;        // a record without stat data answers EAGAIN
inline constexpr uint32_t StatNoBackgroundListing = 0x2000;

// Request flags of GetAndCacheListing.
inline constexpr uint32_t kFetchStoreEmptyListing = 0x1;  // an empty directory is stored as listed and empty
inline constexpr uint32_t kFetchParallel = 0x4;           // jobs on threads; refresh a stale directory
inline constexpr uint32_t kFetchRefreshMissing = 0x8;     // refresh a missing, incomplete or expired directory

// Reader flags of GetDirEntriesWithFetch and CachedDirEntries.
inline constexpr uint32_t kReadSkipCache = 0x10;
inline constexpr uint32_t kReadNeverFetch = 0x20;
inline constexpr uint32_t kReadTakeFetched = 0x40;
inline constexpr uint32_t kReadDeletionMarkers = 0x100;
inline constexpr uint32_t kReadReportDeleted = 0x200;  // with 0x100: ENODATA for deletedByAction
inline constexpr uint32_t kReadFetchMode8 = 0x4000;

// The listing flags of the fetch jobs: the file probe, a directory, a
// hidden folder; X is added when the jobs run in line.
inline constexpr uint32_t kJobFileProbe = 0x101;
inline constexpr uint32_t kJobDirectory = 0x11;
inline constexpr uint32_t kJobHiddenFolder = 0x12;
inline constexpr uint32_t kJobInline = 0x1000;

// The answer of a stat lookup. With a record: the stored flag word (0 when
// the record came straight from a listing), the renewal code and the
// record's update time. Without: the error number (ENOENT, EAGAIN, ENODATA,
// or the listing's error).
struct StatInfoResult {
  CloudList::RecordPtr record;
  int32_t flagsOrErrno = 0;
  char extended = ' ';  // '\0', '\1', '\2' from the store; ' ' otherwise
  int64_t updateTimeMs = 0;
};

// A directory's record and entries, or an error: ENOENT, EAGAIN, ENODATA,
// a deletion marker's flag word, or -1 when listing the cloud failed.
struct DirEntriesResult {
  CloudList::RecordPtr dirRecord;
  CloudList::RecordList entries;
  int32_t err = 0;
  int32_t listingErrno = 0;  // with err -1: why the listing failed
};

// One page of a paged listing: status 0, or -1 when the page failed (errno
// says why); next is empty after the last page.
struct ListingPage {
  int status = 0;
  std::string next;
};

// The directory tree of a recursive listing, by directory path.
struct DirGroup {
  CloudList::RecordPtr dirRecord;  // may be null: a group that only holds children
  std::set<CloudList::RecordPtr, ListingRecordOrder> children;
};
using TreeGroups = std::map<std::string, DirGroup>;
// The records found inside each directory's hidden folder, by directory.
using HiddenRecords = std::map<std::string, CloudList::RecordList>;

// The attributes of one local change: -1 marks an owner, group or mode
// that is not recorded. Only the low 12 bits of the mode are filed; its
// type bits tell a directory apart.
struct AttributeChange {
  int32_t uid = -1;
  int32_t gid = -1;
  int64_t atimeSec = 0, atimeNsec = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;
  int32_t mode = -1;
  uint64_t inode = 0;  // a kept inode number; 0: none
};

// The attributes of one hidden metadata folder's entries.
struct AttributeDirTable {
  AttributeRecords entries;
  uint64_t unpersisted = 0;  // entries changed locally and not yet settled
  int64_t refreshedNs = 0;   // last fill from a listing, ns since the epoch
  int64_t settledNs = 0;     // last time an entry of this process settled as written
  uint8_t tracked = 0;       // a tracked path was filed here
};

// The names of link objects, one builder per stored form: an entry's
// attribute objects (kind flags 1 symbolic link, 2 or 3 hard-link name,
// 6 or 7 original; deletion records with `deletion`) and the side file
// that ties a name to its original. Empty when the limits are exceeded.
struct LinkNameBuilders {
  std::function<std::vector<std::string>(const std::string& objectKey, const std::string* target,
                                         const AttributeCacheEntry& entry, int splitAt, int maxPathSize,
                                         bool deletion, int kindFlags, uint64_t linkKey)>
      attributeObjects;
  std::function<std::vector<std::string>(const std::string& originalKey, const std::string& nameSlashKey,
                                         bool deletion, int splitAt, int maxPathSize)>
      originalSideFile;
};
// The builders of the stored formats.
[[nodiscard]] LinkNameBuilders StoredLinkNameBuilders();

// Reads TAVO_TRACK_DIR_OBJECT (only while TAVO_CLOUD_DEBUG is set) into
// patterns split at ":", keeping a scheme's "://" whole.
[[nodiscard]] std::vector<std::string> ParseTrackedPathPatterns(const std::string& text);

// The key of a hidden folder's attribute table: [account "/"] bucket
// ["/" unless the prefix is "/"] prefix name; the scheme is not part of it.
[[nodiscard]] std::string AttributeTableKey(const CLOUDURI& hiddenFolder);

// Removes one trailing "/"; the text after the last "/", or all of it.
[[nodiscard]] std::string BaseNameOf(const std::string& path);
// Removes one trailing "/"; the text before the last "/", or empty.
[[nodiscard]] std::string DirNameOf(const std::string& path);
// The bucket text before the first "/" from position 5 on, the key after
// it (the path first made to end in "/"), and a copy without repeated "/".
[[nodiscard]] std::string BucketPartOf(std::string path);
[[nodiscard]] std::string KeyPartOf(std::string path);
[[nodiscard]] std::string CollapseSlashes(std::string path);

// Holds the record map: the persistent half of every cache.
class CommonCacheMetadataCache {
 public:
  CommonCacheMetadataCache(SharePersist* store, std::shared_ptr<const RecordMapLocator> locator)
      : map(store, std::move(locator)) {}
  CommonCacheMetadataCache(const CommonCacheMetadataCache&) = delete;
  CommonCacheMetadataCache& operator=(const CommonCacheMetadataCache&) = delete;
  virtual ~CommonCacheMetadataCache() = default;

  CommonCacheMetadataMap map;
};

class CommonCacheMetadataSmartCache : public CommonCacheMetadataCache {
 public:
  using CommonCacheMetadataCache::CommonCacheMetadataCache;
  ~CommonCacheMetadataSmartCache() override = default;
};

// What the file systems call beside the lookups.
class CommonCacheMetadataAdaptors : public CommonCacheMetadataSmartCache {
 public:
  using CommonCacheMetadataSmartCache::CommonCacheMetadataSmartCache;
  ~CommonCacheMetadataAdaptors() override = default;

  // Records a copy (or, with move, a rename) of an object; on success the
  // destination's pending asynchronous-close size is dropped, since the
  // copy now decides its size.
  bool InsertCopy(uint64_t transId, const std::string& from, const std::string& to, bool move, uint32_t origin);
};

// The per-cloud operations.
class CommonCacheMetadataClient {
 public:
  virtual ~CommonCacheMetadataClient() = default;
  // Appends every record of the directory the location names: 0, or -1
  // with errno when the listing failed (the records are then incomplete).
  [[nodiscard]] virtual int FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                            CloudList::RecordList& records, uint32_t flags) = 0;
  // Appends one page from the token (empty: from the start).
  [[nodiscard]] virtual ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client,
                                                       const CLOUDURI& location, CloudList::RecordList& records,
                                                       const std::string& token,
                                                       const std::shared_ptr<void>& cancellation,
                                                       uint32_t flags) = 0;
  [[nodiscard]] virtual CloudClientManager& GetClientManager() = 0;
  // The configuration of the client serving the path's bucket, or the
  // defaults; never fails. This body asks the cloud's client manager.
  [[nodiscard]] virtual Credentials GetBucketOptions(const std::string& path);
};

class CommonCacheMetadataHybrid : public CommonCacheMetadataClient, public CommonCacheMetadataAdaptors {
 public:
  class DirectoryUsageTracker;

  // name and number are not used. store: null means SharePersist::Inst().
  CommonCacheMetadataHybrid(const std::string& name, int number, SharePersist* store = nullptr);
  ~CommonCacheMetadataHybrid() override;

  // ---- Stat lookup (StatLookup.cpp) ----
  [[nodiscard]] StatInfoResult GetStatInfo(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                           uint32_t flags);
  [[nodiscard]] StatInfoResult LookupStatInfo(const std::string& path, bool tryDirForm,
                                              const std::shared_ptr<CloudClient>& client, uint32_t flags);
  // The store part alone.
  [[nodiscard]] StatInfoResult SmartGetStatInfoCache(const std::string& path, bool tryDirForm, int bucketDepth,
                                                     uint32_t flags);
  // 0 with the kind; 1 for EAGAIN (errno untouched); -2 with ENOENT for
  // ENODATA; -1 with errno otherwise.
  [[nodiscard]] int GetObjectType(const std::string& path, const std::shared_ptr<CloudClient>& client, char* kind);
  [[nodiscard]] int GetObjectSize(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                  uint64_t* size);
  // The record's request and state bits (flag word & 0xfff0), 0 without one.
  [[nodiscard]] uint32_t GetObjectFlags(const std::string& path, const std::shared_ptr<CloudClient>& client);
  // Whether the path has a record; *mask becomes (mask & 0xfff0, or 0xfff0
  // for 0) & the flag word, or 0 without a record.
  bool TestObjectFlags(const std::string& path, const std::shared_ptr<CloudClient>& client, uint32_t* mask);
  // True when a background refresh of the path's directory was queued.
  bool MaybeFireABackgroundRecursiveListingRequest(const std::string& path, const std::shared_ptr<CloudClient>& client,
                                                   uint32_t requestFlags, bool onlyWhenStale);
  void ReadCloudSpeedupSetting();
  void ReadCacheTimeoutSetting();

  // ---- Listing fetch (ListingFetch.cpp) ----
  struct ListingJob {
    CLOUDURI location;
    uint32_t listingFlags = 0;  // 0: unused
    CloudList::RecordList records;
    int status = 0;  // FetchListing's answer
    int error = 0;   // its errno when it failed
    std::thread thread;
  };
  using JobTable = ListingJob[8];

  // The record of the path (the file when there is one, else the
  // directory), or null with errno: ENOENT when the path does not exist,
  // else the failed listing's error. out receives the directory's entries,
  // or the file record when there are none.
  [[nodiscard]] virtual CloudList::RecordPtr GetAndCacheListing(const std::string& path, CloudList::RecordList* out,
                                                                const std::shared_ptr<CloudClient>& client,
                                                                uint32_t requestFlags);
  virtual void PerformGetAndCacheListings(const std::shared_ptr<CloudClient>& client, JobTable& jobs,
                                          uint32_t requestFlags);
  void SelectGetAndCacheListers(const std::string& path, AttributeRecords& attributes, JobTable& jobs,
                                uint32_t requestFlags, bool invalidDirDetection);
  // One job's listing: the buckets for an empty bucket, else FetchDirListing.
  [[nodiscard]] int FetchListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, uint32_t flags);
  [[nodiscard]] virtual CloudList::RecordPtr MakeCacheRecord(const CloudList::RecordPtr& record);
  // A copy of the attribute table (with `only`, of just those entry keys
  // it holds) and whether it is fresh (under 60 s old).
  [[nodiscard]] std::pair<AttributeRecords, bool> GetFreshAttributeTable(
      const std::string& key, const std::vector<std::string>* only = nullptr);
  // What this process knows of a directory's entries beyond its hidden
  // folder in a listing that began at listedNs: the whole table while it
  // is fresh or when one of its writes settled after the listing began
  // (the listing may predate the write), else only the changes not yet
  // written (none without a table).
  [[nodiscard]] AttributeRecords AttributesKnownHere(const std::string& directory, int64_t listedNs);
  // The key of the table of a directory's own hidden folder.
  [[nodiscard]] std::string DirectoryTableKey(const std::string& directory);

  // ---- Tree refresh and directory readers (TreeRefresh.cpp, DirEntries.cpp) ----
  // Refreshes the directory's whole tree; done is set when it was written
  // (or was empty), and stays false when the listing was given up or failed.
  virtual void ApplyListing(const std::shared_ptr<CloudClient>& client, const std::string& path,
                            const std::shared_ptr<std::atomic<bool>>& wanted, std::atomic<bool>& done,
                            uint64_t transId, bool longExpiry);
  // Pages through the recursive listing into groups; false when it was
  // given up (page budget, no client, shut-down, not wanted) or a page failed.
  [[nodiscard]] bool ListTreeIntoGroups(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri, int budget,
                                        const std::string& path, TreeGroups& groups, HiddenRecords& hidden,
                                        const std::shared_ptr<std::atomic<bool>>& wanted);
  static void AddListedRecordToTree(TreeGroups& groups, const std::string& bucketText, const std::string& rel,
                                    const std::string& prefix, const CloudList::RecordPtr& record,
                                    HiddenRecords& hidden);
  static void AddToParentGroup(TreeGroups& groups, const CloudList::RecordPtr& record, const std::string& path);
  [[nodiscard]] AttributeRecords MergeHiddenFolderRecords(TreeGroups& groups, const HiddenRecords& hidden,
                                                          int64_t listedNs);
  void RecursiveUpdate(const TreeGroups& groups, const AttributeRecords& attributes, const std::string& base,
                       uint64_t transId, bool longExpiry);

  // Merges link records into a listing, both sorted by path: a link
  // record of a listed path replaces it by the callback's choice; one of
  // kind 'f' that falls between listed records is dropped.
  using MergeChoice = CloudList::RecordPtr (*)(const CloudList::RecordPtr& listed, const CloudList::RecordPtr& link);
  static void MergeSortedRecordLists(CloudList::RecordList& listing, const CloudList::RecordList& links,
                                     MergeChoice choose);
  // A hard-link original ('s', 'f') is kept with the listed size and time;
  // any other link record gives way to the listed record.
  [[nodiscard]] static CloudList::RecordPtr PreferHardLinkOriginal(const CloudList::RecordPtr& listed,
                                                                   const CloudList::RecordPtr& link);

  [[nodiscard]] DirEntriesResult CachedDirEntries(const std::string& path, int bucketDepth, uint32_t flags);
  [[nodiscard]] DirEntriesResult GetDirEntriesWithFetch(const std::string& path,
                                                        const std::shared_ptr<CloudClient>& client, uint32_t flags);
  // The number of entries, or -1 with errno; flag true fetches in mode 8.
  // EntryList is the file systems' list of owned entries (DirEntryList);
  // it is a parameter because that type belongs to the layer above.
  template <typename EntryList>
  int ListDirectory(const std::string& path, EntryList* list, const std::shared_ptr<CloudClient>& client, bool flag) {
    DirEntriesResult r = GetDirEntriesWithFetch(path, client, flag ? kReadFetchMode8 : 0);
    if (!r.dirRecord) return FailListDirectory(r);
    if (list) CopyDirEntries(*list, r.entries);
    return static_cast<int>(r.entries.size());
  }
  // Appends one entry per record: inode number and cookie from SortKey,
  // type 2 for 'D', 5 for 'S', 1 otherwise, and the size (not for 'D').
  template <typename EntryList>
  static void CopyDirEntries(EntryList& list, const CloudList::RecordList& records) {
    using Entry = typename EntryList::value_type::element_type;
    using Attributes = typename decltype(Entry::attributes)::element_type;
    for (const auto& record : records) {
      auto entry = std::make_unique<Entry>();
      entry->fileid = record->SortKey();
      entry->cookie = entry->fileid;
      entry->name = record->name;
      entry->attributes = std::make_unique<Attributes>();
      entry->attributes->type = EntryTypeOf(record->kind);
      if (record->kind != CloudList::kDirectory) entry->attributes->size = record->size;
      list.push_back(std::move(entry));
    }
  }
  // The NFS version 3 file type of a record kind.
  [[nodiscard]] static uint32_t EntryTypeOf(char kind);

  // ---- Single-attribute objects (SingleAttributeObjects.cpp) ----
  // Writes a deletion record for an entry that has single-attribute
  // objects; create makes the empty object (0 on success). False when
  // enabled is 0, the entry has none, or the record cannot be named.
  using CreateObject = std::function<int(const std::shared_ptr<CloudClient>&, const CLOUDURI&)>;
  bool ProcessSingleAttributeObjects(const CLOUDURI& uri, const std::shared_ptr<CloudClient>& client, int enabled,
                                     const CreateObject& create);
  // The link records that the single-attribute objects in the directory's
  // own hidden folder still describe.
  [[nodiscard]] CloudList::RecordList CollectAttributeObjectsOfPath(const std::shared_ptr<CloudClient>& client,
                                                                    const std::string& directory);

  // ---- Background refresh ----
  // The tracker, shared so that a request racing the shut-down keeps it
  // alive until its call returns; null after the shut-down.
  [[nodiscard]] std::shared_ptr<DirectoryUsageTracker> Tracker();
  // The file system's shut-down: takes the tracker out and destroys it
  // (here, or with the last request still holding it). Every per-cloud
  // destructor calls it first: a running refresh uses its listings.
  void ShutdownTracker();
  // In a forked child: a new tracker. The inherited one is abandoned, not
  // destroyed, because its pool's threads do not exist in the child.
  void ReplaceTrackerInChild();

  // ---- Attribute tables (AttributeTables.cpp) ----
  // Fills or refreshes a hidden folder's table from its listing; local
  // changes (write states 0, 1, 2) win over the listed entries.
  void UpdateAttributeCache(const std::string& key, const AttributeRecords& records);
  // The next listing of the directory reads its attribute table from the
  // bucket again; changes not yet written stay.
  void ExpireDirectoryAttributes(const std::string& directory);
  // The single listing's form: refreshes the table as UpdateAttributeCache
  // does and hands the table's unsettled changes back in records, in place
  // of what the listing read for those names. The records a listing builds
  // serve the next lookups (and, through the shared store, the next
  // process): built from the bucket alone they would show the defaults for
  // every change not written yet, and the next change or move would file
  // those defaults as the name's attributes. The writes of this process
  // that settled after the listing began at listedNs stay as well.
  void RefreshAttributeCache(const std::string& key, AttributeRecords& records, int64_t listedNs);
  // The recursive listing's form: merges both ways, so that on return the
  // records also hold the table's entries and its unsettled changes, and
  // the writes of this process that settled after the listing began at
  // listedNs.
  void MergeAttributeCache(const std::string& key, AttributeRecords& records, int64_t listedNs);
  // Registers a directory mkdir has just created; InsertDirObject's result.
  bool InsertCreatedDirectory(const std::string& path);
  // Lists below the path and the path's own hidden folder; true when the
  // first listing gave records (else errno says why, or 0).
  bool FetchAttributeRecords(const std::string& path, CloudList::RecordList& listing, CloudList::RecordList& hidden,
                             const std::shared_ptr<CloudClient>& client, bool skipPosixCheck);
  // The number of tables (for the writers' and tests' checks).
  [[nodiscard]] size_t AttributeTableCount();
  // A copy of one table, or none.
  [[nodiscard]] std::optional<AttributeDirTable> CopyAttributeTable(const std::string& key);

  // ---- Attribute write-back (AttributeWriteBack.cpp) ----
  // Files a change (deletedKey empty) or a deletion; a deletedKey naming
  // a table (a removed directory's own) drops that table.
  void InsertAttributeEntry(const std::string& pathText, const CLOUDURI& uri, const AttributeChange& change,
                            const std::string& deletedKey, const std::string& aclHash,
                            const std::string& defaultAclHash);
  // Files the path's current attributes; an unknown path files nothing.
  void UpdateAttributesForPath(const std::string& path, const std::shared_ptr<CloudClient>& client,
                               const std::string& deletedKey, const std::string& aclHash,
                               const std::string& defaultAclHash);
  // One writer pass: copies of the entries at least limitMs old that were
  // not handed out yet; settles and drops quiet tables.
  [[nodiscard]] std::vector<AttributeCacheEntry> GetAttributesToWrite(uint32_t limitMs);
  // A writer that failed to store a handed-out entry gives it back: it is
  // handed out again by the next pass unless it changed meanwhile.
  void RequeueAttributeEntry(const AttributeCacheEntry& failed);
  // The object's entry for an upload that carries it in its metadata.
  bool GetAttributeToWriteAndMarkAsCloudMetadataWritten(const CLOUDURI& uri, const std::string& pathText,
                                                        AttributeCacheEntry& out);
  // Drops the table of the directory the location names.
  void RemoveCachedAttributesKey(const CLOUDURI& uri);
  void AddPendingAttributeObject(const std::string& directory, const std::string& key, const void* payload,
                                 size_t length);
  // The object paths of every pending object; empties the pending table.
  [[nodiscard]] std::vector<std::string> CollectPendingAttributePaths();
  // Hands the TAVO_TRACK_DIR_OBJECT patterns to the tracked-path check;
  // whether there are any.
  static bool LoadTrackedPathPatterns();
  // The key of the table that holds the location's entry.
  [[nodiscard]] static std::string EntryTableKey(const CLOUDURI& uri);

  // ---- Links (LinkEntries.cpp) ----
  // create makes one empty object (-1 on failure); remove deletes one.
  using RemoveObject = std::function<int(const std::shared_ptr<CloudClient>&, const CLOUDURI&)>;
  bool CreateSymlinkEntry(const CLOUDURI& uri, const std::string& pathText, const std::string& target,
                          const std::shared_ptr<CloudClient>& client, const CloudList::TransportStat* stat,
                          const CreateObject& create, const RemoveObject& remove);
  bool CreateHardLinkEntry(const CLOUDURI& newUri, const std::string& newPathText, const CLOUDURI& existingUri,
                           const std::string& existingPathText, const std::shared_ptr<CloudClient>& client,
                           const CreateObject& create, const RemoveObject& remove);
  bool RemoveHardLinkName(const CLOUDURI& nameUri, const std::string& namePathText,
                          const std::string& originalSlashKey, const std::shared_ptr<CloudClient>& client,
                          const CreateObject& create, const RemoveObject& remove);
  bool RenameLinkEntry(const CLOUDURI& oldUri, const std::string& oldPathText, const std::string& originalSlashKey,
                       const std::string& newPathText, const std::shared_ptr<CloudClient>& client,
                       const CreateObject& create, const RemoveObject& remove);
  // The data destination (a regular-file original's new key, else empty)
  // and 0, or an error number with nothing changed.
  [[nodiscard]] std::pair<std::string, int> MoveHardLinkOriginal(const CLOUDURI& originalUri,
                                                                 const std::string& originalPathText,
                                                                 const std::shared_ptr<CloudClient>& client,
                                                                 const std::string& destinationSlashKey,
                                                                 const CreateObject& create,
                                                                 const RemoveObject& remove);
  // Creates the keys in order as objects of the location's bucket; on a
  // failure (with rollback) removes those made before it; errno EPERM.
  static bool WriteLinkObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                               const std::vector<std::string>& keys, const CreateObject& create,
                               const RemoveObject& remove, bool rollback);
  // Writes the removal marker of the entry at `uri`: every process that
  // reads the bucket takes the entry's older link records there as
  // removed. False when the marker cannot be named or made.
  bool WriteRemovalMarker(const CLOUDURI& uri, const std::shared_ptr<CloudClient>& client, const CreateObject& create);
  // A hard-link name's attribute objects and side files; empty with
  // errno EACCES when they cannot be named.
  [[nodiscard]] std::vector<std::string> BuildHardLinkNameObjects(const CLOUDURI& nameUri, const CLOUDURI& originalUri,
                                                                  uint64_t linkKey, int splitAt, int maxPathSize,
                                                                  bool originalIsSymlink, bool deletion);
  // 0 object key, 1 slash key, 2 [account "/"] bucket + slash key, 3 scheme "://" + form 2.
  [[nodiscard]] static std::string ComposeUriText(const CLOUDURI& uri, int form);

  std::atomic<uint8_t> backgroundListing{1};
  int64_t cacheTimeoutSeconds = 60;
  // Guards attributeTables and pendingAttributeObjects, for in-memory work
  // only: no cloud request and no store session runs under it.
  std::mutex attributeMutex;
  std::map<std::string, AttributeDirTable> attributeTables;
  std::map<std::string, std::pair<std::string, std::string>> pendingAttributeObjects;
  // The system clock in nanoseconds (microsecond resolution); tests set
  // their own.
  std::function<int64_t()> clockNs;
  LinkNameBuilders linkNames;
  // File forms a listing probed and found absent beside a folder of the
  // same name (GetAndCacheListing notes them).
  AbsentFileForms absentFileForms;

 protected:
  // Whether POSIX attributes apply to a bucket with these options.
  [[nodiscard]] bool PosixAppliesFor(const Credentials& options);
  // clockNs, else the system clock.
  [[nodiscard]] int64_t NowNs() const;

 private:
  // A listing begun at listedNs into the table (local changes, and writes
  // that settled since it began, stay); the table. attributeMutex held.
  AttributeDirTable& RefreshTableLocked(const std::string& key, const AttributeRecords& records,
                                        int64_t listedNs = INT64_MAX);
  // Erases old settled tables when there are more than 1000, at most once
  // a second per fill form; under attributeMutex.
  void PruneAttributeTables(std::atomic<int64_t>& nextPruneNs);
  // Sets errno from a reader's error; -1.
  static int FailListDirectory(const DirEntriesResult& r);
  // The error a failed listing job reports to the caller.
  static int ListingErrno(int error);

  std::mutex trackerMutex_;  // guards directoryTracker_; a leaf lock
  std::shared_ptr<DirectoryUsageTracker> directoryTracker_;
};

// The same shared logic under the name the per-cloud classes derive from.
class CommonCacheMetadata : public CommonCacheMetadataHybrid {
 public:
  using CommonCacheMetadataHybrid::CommonCacheMetadataHybrid;
};
