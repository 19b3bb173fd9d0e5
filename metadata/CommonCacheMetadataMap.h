// CommonCacheMetadataMap: the persistent half of a cloud metadata cache.
// It keeps one directory record (class 0x100103) per known path and one
// user-metadata record (class 0x100201) per object in the shared store, so
// every process of the user sees the same stat data, listings, pending
// creates and pending deletes. Lookups apply the expiry rules; changes run
// in one named write session each, carry the transaction number taken
// before the cloud was asked (newer records win), and publish their change
// events after the commit, for local changes (origin 0) only.
//
// Threads: any thread may call anything. A handle's record is read in place
// and valid only while the handle's session is held; copy what you need and
// drop the handle. Records are changed in place only inside write sessions:
// a read session that wrote into a mapped page would lose the change when
// another process commits a copy of that page. The size tables are guarded
// by the table mutex, a leaf lock. Nothing throws to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"
#include "metadata/AttributeCacheEntry.h"
#include "metadata/ChangeEvents.h"
#include "cloud/client/TransportRecord.h"
#include "metadata/RecordMapLocator.h"

// Path forms: directory form (trailing "/" ensured), file form (one
// trailing "/" removed), the other form; any other code keeps the path.
enum : int { kFormDir = 0, kFormFile = 1, kFormAsGiven = 2, kFormSwitch = 6 };
[[nodiscard]] std::string ApplyPathForm(const std::string& path, int form);

// Origin codes, the low four bits of an operation's flags.
constexpr uint32_t kOriginLocal = 0, kOriginNotification = 2, kOriginRecursiveListing = 4, kOriginListing = 8;
// Deletion codes of the flag word.
constexpr uint32_t kDeletedByUpdate = 1, kDeletedByStat = 2, kDeletedByAction = 4;
// Options of UpdateFileEntryAdaptor.
constexpr uint32_t kUpdateTakeLock = 1, kUpdateReleaseLock = 2, kUpdateKeepSize = 0x10, kUpdateKeepFlags = 0x20;
// Request and POSIX-mode bits of the flag word.
constexpr uint32_t kRequestedBits = 0xec0;
// A file entry taken from its parent's listing.
constexpr uint32_t kSpClouddirent = 0x80000;
// Flag words below this are markers: a deletion code and request flags only.
constexpr uint32_t kPopulated = 0x10000;
// Scope codes of ClearCacheByScope: whole store, every directory record,
// the service's, the bucket's, the path's or the parent's subtree, the
// path's record, the parent's and then the path's, the parent's record.
enum : int {
  kClearWholeStore = 0, kClearAllDirs = 1, kClearService = 2, kClearBucket = 3, kClearSubtree = 4,
  kClearParentTree = 5, kClearPath = 6, kClearPathOnly = 7, kClearThisAndParent = 8, kClearParentOnly = 9,
};
// Flags of a listing merge, above the origin code.
constexpr uint32_t kInsertMkdir = 0x20, kInsertRecursive = 0x40, kInsertLongExpiry = 0x80;

// The answer of a lookup. `extended`: 0 nothing renewed, 1 the record's own
// expiry, 2 its parent's.
struct MetadataRecordHandle {
  SessionInst session;
  const SpDirRecord* record = nullptr;
  bool knownAbsent = false;
  int extended = 0;
};

// One changing operation: its write session and its event collector. The
// end commits the session first and then hands the events to the sink.
struct MapTransaction {
  // The session is named "CommonCacheMetadataMap::" + operation unless
  // sessionName is given; a non-zero origin switches the events off.
  MapTransaction(SharePersist* store, uint64_t transId, const std::string& operation, uint32_t origin,
                 bool tryOnly = false, const std::string* sessionName = nullptr);
  ~MapTransaction() { Commit(); }
  MapTransaction(const MapTransaction&) = delete;
  MapTransaction& operator=(const MapTransaction&) = delete;
  void Commit() {
    session.Finish();
    events.FlushNotifications();
  }
  [[nodiscard]] bool Open() const { return session.HasTxn(); }
  // Counts a record about to change in place and checks it ("<op>-modify").
  void NoteModify(const SpKey128& key, const SpDirRecord* record);
  // Sets the expiry from a code (transaction stamped) and checks it again.
  void SetExpiry(const SpKey128& key, SpDirRecord* record, int64_t code);
  // Checks and stores a record built apart.
  bool Put(const SpKey128& key, const SpDirRecord* record);

  ScCollectNotification events;
  WriteSession session;
  std::string operation;  // the name without the class prefix
};

using PendingSizeCell = std::shared_ptr<std::atomic<uint64_t>>;

class CommonCacheMetadataMap {
 public:
  // store: the shared store to use; null means SharePersist::Inst().
  explicit CommonCacheMetadataMap(SharePersist* store = nullptr,
                                  std::shared_ptr<const RecordMapLocator> locator = nullptr);
  CommonCacheMetadataMap(const CommonCacheMetadataMap&) = delete;
  CommonCacheMetadataMap& operator=(const CommonCacheMetadataMap&) = delete;

  [[nodiscard]] SharePersist* Store() const;
  [[nodiscard]] const RecordMapLocator& Locator() const { return *locator_; }
  // The key of a path's directory record, after the store's path check.
  [[nodiscard]] static SpKey128 RecordKey(const std::string& path, const char* caller);
  [[nodiscard]] static SpKey128 MetadataKey(const std::string& path, const char* caller);

  // ---- Lookup (MetadataMapLookup.cpp) ----
  [[nodiscard]] MetadataRecordHandle LookupRecord(const std::string& path, bool tryDirForm, int bucketDepth,
                                                  bool returnMarkers);
  [[nodiscard]] static const SpDirRecord* RetrieveRecord(SessionInst& session, const std::string& path);
  [[nodiscard]] MetadataRecordHandle GetRecordHandle(const std::string& path);
  [[nodiscard]] MetadataRecordHandle TryGetRecordHandle(const std::string& path);
  // The size in the shared store's record under key, whatever its age: what
  // the last writer of any process published. -1 without a populated,
  // undeleted record.
  [[nodiscard]] int64_t StoredSize(const SpKey128& key);
  // The parent's record when it holds a listing (not a mini listing), or
  // is exactly a bare sub-directory entry.
  [[nodiscard]] static const SpDirRecord* ParentDirRecord(SessionInst& session, const std::string& path);
  // The nearest ancestor below the bucket level whose record holds a listing.
  [[nodiscard]] static const SpDirRecord* AncestorDirRecord(SessionInst& session, const std::string& path,
                                                            int bucketDepth);
  // The children of a complete, fresh directory record; *valid false when
  // the listing must be fetched again.
  [[nodiscard]] static std::vector<CloudList::RecordPtr> ListDirectoryRecords(MetadataRecordHandle& handle,
                                                                                       bool* valid);
  [[nodiscard]] static CloudList::RecordPtr MakeTransportRecordFromRecord(const SpDirRecord* record);

  // ---- Request flags, writer lock, bucket modes (MetadataMapFlags.cpp) ----
  [[nodiscard]] uint64_t NextCacheTransId();
  // Each of the three releases what a dead holder left, in a write session
  // opened after its read session ended.
  [[nodiscard]] bool IsWriterLockedByLiveProcess(const std::string& path);
  [[nodiscard]] bool IsCreateRequestedByLiveProcess(const std::string& path);
  [[nodiscard]] bool IsDeleteRequestedByLiveProcess(const std::string& path);
  bool RemoveCreateRequestedFlag(uint64_t transId, const std::string& path);
  bool RemoveDeleteRequestedFlag(uint64_t transId, const std::string& path);
  bool SetNeedsCreateSynchronization(const std::string& path, uint64_t transId, bool set);
  bool SetNeedsDeleteSynchronization(const std::string& path, uint64_t transId, bool set, bool markDeleted);
  bool ClearCreateRequested(const std::string& path, uint64_t transId);
  bool RecursiveClearCreateRequestedFlag(uint64_t transId, const std::string& path);
  // Bucket paths are taken in directory form.
  [[nodiscard]] Credentials::PosixMode GetPosixModeForBucket(const std::string& bucket, int64_t maxAgeMs);
  // 0 when stored; non-zero when the store was busy and nothing was stored.
  int SetPosixModeForBucket(const std::string& bucket, Credentials::PosixMode mode);

  // ---- POSIX settings and default ownership (MetadataMapPosix.cpp) ----
  // Loads the POSIX switches once per map; returns the default (uid, gid).
  std::pair<uint32_t, uint32_t> LoadPosixSettings();
  [[nodiscard]] int PosixEnabled() const { return posixEnabled_.load(); }
  [[nodiscard]] bool AttrCleanup() const { return attrCleanup_; }
  [[nodiscard]] bool SgCleanup() const { return sgCleanup_; }
  // Whether POSIX attributes apply to a path, from its bucket's mode.
  [[nodiscard]] bool PosixApplies(const std::string& path);
  // Modes 2, 4, 5 and 6 apply; mode 3 follows the POSIX switch; others not.
  [[nodiscard]] bool PosixAppliesForMode(Credentials::PosixMode posixMode);
  // The POSIX decision for a credential set: always with the options' POSIX
  // override, else by its mode, mode 3 following this map's switch.
  [[nodiscard]] bool IsPosixEnabledForCredentials(const Credentials& credentials);
  void GetDefaultOwnershipAndPermissions(StatEntry& stat, uint32_t type, bool onlyLoad, bool posixApplies);
  // posixKnown, when given, is PosixApplies(path) as the caller found it
  // for the bucket (a listing asks once for all of its entries).
  bool GetOwnershipAndPermissions(const std::string& path, StatEntry& stat, const AttributeRecords* attributes,
                                  uint32_t type, bool onlyLoad, std::optional<bool> posixKnown = std::nullopt);
  static void SetBaseExpiryPeriod(uint64_t ms);
  static void SetStoreFolderList(const std::string& folders);
  static void SetStoreGcParameters(int32_t steps, int32_t keys);

  // ---- Object updates (MetadataMapUpdates.cpp) ----
  // size -1 keeps it; mtimeSec 0 gives none; mode, uid, gid -1 keep them.
  bool UpdateFileEntryAdaptor(uint64_t transId, const SpKey128& key, int64_t size, int64_t mtimeSec,
                              int64_t mtimeNsec, int changeMarker, int32_t mode, int32_t uid, int32_t gid,
                              uint32_t detailLevel, uint32_t options, uint32_t origin);
  // The attributes the adaptor leaves alone: an access time (with
  // setAtime; the change time follows where POSIX applies) and an inode
  // number to keep (0 keeps the record's). A hard link's number is its
  // names' shared one and stays. False when there is no populated record.
  bool UpdateAccessTimeAndInode(uint64_t transId, const SpKey128& key, bool setAtime, int64_t atimeSec,
                                int64_t atimeNsec, uint64_t inode);
  // An empty name does nothing; a value of length 0 removes the name.
  bool UpdateMetadata(uint64_t transId, const SpKey128& key, const std::string& name, const void* value,
                      size_t length);
  bool UpdateETag(uint64_t transId, const SpKey128& key, const std::string& etag);

  // ---- Entries and parents (MetadataMapEntries.cpp) ----
  bool AddFileEntry(uint64_t transId, const CloudList::RecordPtr& record, const AttributeRecords* attributes,
                    uint32_t origin);
  bool JustAddFileEntry(MapTransaction& t, const CloudList::TransportRecord& record,
                        const AttributeRecords* attributes, uint32_t detailLevel, uint32_t requested, uint32_t origin);
  bool AddFilePlaceHolderEntry(uint64_t transId, const std::string& path, bool creating, uint32_t origin);
  void AddFileAndOrDirEntry(uint64_t transId, const std::string& path, const CloudList::RecordPtr& file,
                            const CloudList::RecordPtr& dir,
                            const std::vector<CloudList::RecordPtr>* children,
                            const AttributeRecords* attributes, uint32_t origin);
  bool AddObjectToParentDir(MapTransaction& t, const std::string& parent, const SpKey128& child, bool mark);
  bool LinkToParent(MapTransaction& t, const std::string& path, int form, bool mark);

  // ---- Listing merge (MetadataMapListing.cpp) ----
  // Writes a directory's complete listing and links the directory into its
  // parent, in one write session; flags: origin, kInsert*.
  bool InsertDirObject(uint64_t transId, const std::string& path, const std::vector<CloudList::RecordPtr>& listing,
                       const AttributeRecords* attributes, uint32_t flags);
  // The merge inside the caller's session; own is the directory's own
  // listed record, or null. True when the directory record was written.
  bool JustInsertDirObject(MapTransaction& t, const std::string& path, const CloudList::TransportRecord* own,
                           const std::vector<CloudList::RecordPtr>& listing, const AttributeRecords* attributes,
                           uint32_t flags);

  // ---- Deletes, expiry, copies (MetadataMapDeletes.cpp) ----
  bool DeleteObject(uint64_t transId, const std::string& path, int form, uint32_t code, uint32_t origin);
  bool InjectMissing(uint64_t transId, const std::string& path, int form, uint32_t code, uint32_t origin);
  bool JustDeleteObject(MapTransaction& t, const std::string& path, uint32_t code, uint32_t origin);
  // Whether a folder's record must outlive a listing that misses it: it
  // lists a file a live process is creating or writing.
  static bool KeptByLiveWriter(MapTransaction& t, const SpDirRecord* r);
  // Whether the folder at dirPath (its "/" form) holds a file a live
  // process is creating or writing.
  bool FolderKeptByLiveWriter(uint64_t transId, const std::string& dirPath);
  bool MakeExpired(uint64_t transId, const std::string& path, int form);
  bool JustMakeExpired(MapTransaction& t, const std::string& path);
  bool InsertCopy(uint64_t transId, const std::string& source, const std::string& destination, bool move,
                  uint32_t origin);

  // ---- Hard-link records (MetadataMapHardLinks.cpp) ----
  // True when the path has a record; an original already stays as it is.
  bool ConvertEntryToHardLinkOriginal(uint64_t transId, const std::string& path, uint64_t linkKey);
  // The number of back links afterwards; 0 when the path is no original.
  int AddHardOriginalBackLink(uint64_t transId, const std::string& original, const std::string& backLink,
                              bool remove);
  // Makes newOriginal the original of the other names; refused (false)
  // when the stored back links differ from expectedBackLinks, or the
  // prefix is longer than a path. Back links and targets are relative to
  // the first prefixLength characters of oldOriginal.
  bool MoveHardlinkOriginalEntry(uint64_t transId, const std::string& oldOriginal, const std::string& newOriginal,
                                 size_t prefixLength, const std::vector<std::string>& expectedBackLinks,
                                 const std::string& linkTarget, uint64_t linkKey);

  // ---- Cache clearing (MetadataMapClear.cpp) ----
  // A scope keyword (the value of "user.lv.dircacheReset") applied to path:
  // the count of records cleared, or -1 with errno ENXIO (empty value, no
  // record), EKEYREJECTED (expiring the whole store) or EINVAL (unknown).
  int64_t ParseClearCacheScope(const char* value, size_t length, const std::string& path, int bucketDepth);
  int64_t ClearCacheByScope(int code, const std::string& path, bool expireOnly, int bucketDepth);
  // path null or empty: the whole store (wipe, or with subtree every
  // directory record); else the path's record or its subtree. 0 when the
  // store is closed.
  int64_t ClearCache(const std::string* path, bool subtree, bool expireOnly);

  // ---- Sizes of files being written (MetadataMapCore.cpp) ----
  PendingSizeCell RegisterOpenWriter(const SpKey128& key, uint64_t value);
  PendingSizeCell RegisterOpenWriterSecondary(const SpKey128& key, uint64_t value);
  [[nodiscard]] int64_t GetPendingSize(const SpKey128& key);
  // The same for the open writers' table.
  [[nodiscard]] int64_t GetOpenWriterSize(const SpKey128& key);
  void ErasePendingSize(const SpKey128& key);
  // Whether either table holds a size: a lookup finds none without one,
  // and need not make its path's key to ask.
  [[nodiscard]] bool AnySizeCells() const { return sizeCells_.load(std::memory_order_acquire) != 0; }

 private:
  MetadataRecordHandle RecordHandle(const std::string& path, bool wait);
  // The two child steps of a listing merge.
  void UpdateOrCreateChild(MapTransaction& t, const SpKey128& key, const CloudList::RecordPtr& record,
                           uint32_t flags, const StatEntry& stat, const std::string& target,
                           const std::vector<std::string>& backLinks, uint64_t slots,
                           const AttributeRecords* attributes, bool posixApplies, uint64_t* newestCreatedMs);
  void DeleteListedChild(MapTransaction& t, const SpKey128& key);

  // The expiry this process last read from one folder's record. A lookup
  // of a fresh entry reads the entry's folder only to renew the folder's
  // record once its expiry comes near, so while the expiry read last lies
  // beyond that window the folder is not read again. Other processes can
  // only have moved the expiry later (the renewal is then still not due)
  // or made the folder stale, which a skipped renewal lets expire the
  // sooner: no answer is staler for it.
  class ParentExpiryMemo {
   public:
    // Whether folder's expiry is known to lie at or after t.
    [[nodiscard]] bool LastsUntil(std::string_view folder, uint64_t t);
    void Note(std::string_view folder, uint64_t expiry);

   private:
    // Held only for a comparison or a copy; a caller that finds it held
    // does without the memo rather than wait (nor can a child of fork wait
    // for it).
    std::atomic_flag busy_;
    std::string folder_;
    uint64_t expiry_ = 0;
  };

  SharePersist* store_;
  std::shared_ptr<const RecordMapLocator> locator_;
  ParentExpiryMemo parentExpiry_;

  std::atomic<int> posixEnabled_{-1};
  bool attrCleanup_ = false;
  bool sgCleanup_ = false;
  std::once_flag posixLoaded_;
  uint32_t defaultUid_ = 0, defaultGid_ = 0;

  std::mutex tableMutex_;  // guards both tables; a leaf lock
  std::map<SpKey128, PendingSizeCell, SpKey128Less> pendingSizes_;
  std::map<SpKey128, PendingSizeCell, SpKey128Less> openWriters_;
  std::atomic<size_t> sizeCells_{0};  // both tables' entries, set under tableMutex_
};
