// SharePersist: a key/record store in one database directory, shared by all
// processes of one user that open that directory. Records are SpRecordBase
// blocks under SpKey128 keys, read in place (a returned pointer is valid
// until its session ends) and written as byte copies.
//
// Threads: any number of read and write sessions may run at once; write
// transactions of one process are serialised by the store's write mutex and
// across processes by the engine. Sessions hold the store's lock shared;
// open, close and clear hold it exclusively. Nothing throws to the caller
// except a read of a short (corrupt) record, which throws SpCorruptRecord.
// A forked child must run pthread_atfork_child before using the store.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/RWLock.h"
#include "common/SharePersist/SpRecord.h"

typedef struct MDB_txn MDB_txn;
typedef struct MDB_cursor MDB_cursor;

// The store's lock, and its shared and exclusive holds. A failed
// acquisition is reported by the lock; the store then goes on, since it
// throws nothing to its callers.
using SpStoreLock = RWLock;
inline void SpLockShared(SpStoreLock* lock) { (void)lock->ReadLock(); }
inline void SpLockExclusive(SpStoreLock* lock) { (void)lock->WriteLock(); }

class SharePersistPimpl;
class WriteSession;
class ForAllDbRdWr;
struct SpDirRecord;

// The master record under the all-zero key: version check, the store-wide
// transaction counter and the collector's fields, all changed in place with
// atomic operations (never rewritten after creation).
struct SpStaticEngineRecord {
  SpRecordBase base;        // class 1; base.expiry holds the marker 0xbaadf00d
  uint64_t transCounter;    // starts at 100
  uint64_t gcResumeFirst;   // `first` half where the last scan stopped; 0 stored as all ones
  int32_t gcPid;            // collecting process; 0 or -1 when none
  uint32_t zero44;
  uint64_t gcLastStartMs;   // when the last collection started
  uint64_t databaseId;      // 0 until EnsureDatabaseId assigns it
  uint64_t marker2;         // 0xdeadbeef
  char version[256];        // "tavo - 1.3.5 - ALIGN=16", zero-padded

  // Gives the store its database identifier: a random non-zero 64-bit
  // number drawn from randomSource the first time any process asks, then
  // the same for every process (published by compare-and-exchange from 0,
  // so the first published draw wins). Call it with a read session held.
  // Throws std::system_error when the source cannot be read; the
  // identifier then stays 0.
  void EnsureDatabaseId(const char* randomSource = "/dev/urandom");
};
static_assert(sizeof(SpStaticEngineRecord) == 328);

// Thrown by GetBase when a stored block is shorter than its record claims.
class SpCorruptRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Status codes written into the creator's int.
enum : int {
  DB_NOTSTARTED = -1,
  DB_WORKING = 0,
  DB_START_FAILED = 4,
  DB_RESTART_FAILED = 5,
  DB_SHUTDOWN_FINAL = 8,
  DB_SWAP_CLEARCACHE = 9,
  DB_SWAP_FORK = 10,
};
[[nodiscard]] const char* DBStatusName(int code);

class SharePersist;
// The notes on a store that is not usable, each written at most once per
// SpStateNotes: "in bad state" while the store still has its engine
// ("bad" when it is marked open, else "proc-changed"), else "has been
// closed" with status and its name. launcherTid names the thread that
// created the store.
struct SpStateNotes {
  std::atomic<bool> bad{false};
  std::atomic<bool> closed{false};
};
void NoteUnusableStore(const SharePersist& store, int status, long launcherTid, SpStateNotes& notes);

// The last state change of any store in this process, for diagnostics.
[[nodiscard]] const char* SpStateChangeText();
void SetSpStateChangeText(const char* text);

// The shared hold of the store's lock for one session; released exactly once.
class scoped_shared_lock {
 public:
  scoped_shared_lock() = default;
  explicit scoped_shared_lock(SpStoreLock* lock);
  scoped_shared_lock(scoped_shared_lock&& other) noexcept;
  scoped_shared_lock& operator=(scoped_shared_lock&& other) noexcept;
  ~scoped_shared_lock() { unlock(); }
  void unlock();
  bool owns_lock() const { return owns_; }
  bool assigned() const { return lock_ != nullptr; }
  SpStoreLock* get() const { return lock_; }

 private:
  SpStoreLock* lock_ = nullptr;
  bool owns_ = false;
};

// A read session: the store's shared lock and a read transaction. An empty
// session (no transaction) answers null, false or 0 to everything.
class SessionInst {
 public:
  SessionInst() = default;
  static SessionInst InitEmpty() { return SessionInst(); }
  SessionInst(SessionInst&& other) noexcept;
  SessionInst& operator=(SessionInst&& other) noexcept;
  ~SessionInst() { End(false); }

  [[nodiscard]] bool HasTxn() const { return txn_ != nullptr; }
  [[nodiscard]] SpRecordBase* GetBase(const SpKey128& key);
  [[nodiscard]] SpStaticEngineRecord* GetMasterRecord();
  [[nodiscard]] SpRecordBase* GetCollectable(const SpKey128& key);
  [[nodiscard]] SpRecordBase* GetCollectable(MDB_cursor* cursor);

  // The session's "now", taken on first use and then fixed.
  [[nodiscard]] uint64_t NowMs();
  void AdvanceNow(int64_t ms);
  void AdvanceNowBy(int64_t code);
  void RewindNowBy(int64_t code);
  [[nodiscard]] bool IsExpired(const SpRecordBase* record);
  [[nodiscard]] int Pid();
  [[nodiscard]] int64_t EntryCount();
  // Ends the transaction with an abort (writes of a write session are lost).
  void Abort() { End(true); }
  // Runs a read-only visitor over every record; returns how often it said true.
  int64_t ForAll(const std::function<bool(const SpKey128&, const SpRecordBase*)>& visitor);

  [[nodiscard]] SharePersistPimpl* pimpl() const { return pimpl_; }
  [[nodiscard]] MDB_txn* txn() const { return txn_; }

 protected:
  friend class SharePersist;
  SessionInst(SharePersistPimpl* pimpl, MDB_txn* txn, scoped_shared_lock lock);
  void End(bool abort);

  SharePersistPimpl* pimpl_ = nullptr;
  MDB_txn* txn_ = nullptr;
  scoped_shared_lock lock_;
  uint64_t now_ = 0;
  int pid_ = 0;
};

// Diagnostic counters of one write session.
struct WriteSessionStats {
  uint32_t newPuts = 0, rePuts = 0, erased = 0, replacedBytes = 0, writtenBytes = 0;
  uint32_t removedBytes = 0;
  uint32_t handlerRecords = 0, handlerBytes = 0;
};

// One entry of a write session's touched-key table (at most 32 keys).
struct SpTouchedKey {
  uint32_t objectClass = 0;
  std::string description;  // the path of a directory record, else "SpRecordBase-Size <n>"
  uint32_t size = 0;
  uint32_t access = 0;      // 1 first access read, 2 written, 8 read again
};

// A write session (printed as SpReadWriteSession): a read session plus the
// write mutex and a write transaction. Its end commits and, when it carries
// a transaction id other than 1, runs a garbage-collection attempt.
class WriteSession : public SessionInst {
 public:
  WriteSession() = default;
  WriteSession(WriteSession&& other) noexcept;
  WriteSession& operator=(WriteSession&& other) noexcept;
  ~WriteSession() { Finish(); }

  bool Put(const SpKey128& key, const SpRecordBase* record);
  bool Erase(const SpKey128& key);
  void SetExpiryMs(SpRecordBase* record, int64_t ms);
  void SetExpiry(SpRecordBase* record, int64_t code);
  [[nodiscard]] bool NotNewerThanSession(const SpRecordBase* record) const;
  [[nodiscard]] bool IsStale(const SpRecordBase* record);
  // Visits every record with write access; -1 when the table is empty.
  int64_t ForAllRecRdWr(ForAllDbRdWr& visitor);

  // Record glue with statistics and tracking.
  bool PutVerified(const SpKey128& key, const SpRecordBase* record);
  bool PutCounted(const SpKey128& key, const SpRecordBase* record);
  [[nodiscard]] SpRecordBase* GetTracked(const SpKey128& key);
  // The live directory record of the key for change in place within this
  // session, or null (missing, another class, or variant 3). Each record
  // handed out is noted in the touched-key table and dumped when tracked.
  [[nodiscard]] SpDirRecord* GetRecord(const SpKey128& key);
  // The same for a record of any class: the live record for change in
  // place within this session, or null. firstTouch (when given) becomes
  // true when this call entered the key in the touched-key table.
  [[nodiscard]] SpRecordBase* GetForChange(const SpKey128& key, uint32_t objectClass,
                                           bool* firstTouch = nullptr);

  [[nodiscard]] uint64_t TransId() const { return transId_; }
  [[nodiscard]] const std::string& Reason() const { return reason_; }
  WriteSessionStats& Stats() { return stats_; }
  [[nodiscard]] const std::map<SpKey128, SpTouchedKey, SpKey128Less>& Touched() const { return touched_; }
  // Ends the session now (as the destructor would).
  void Finish();

 private:
  friend class SharePersist;
  // The write-session part of a move (the SessionInst part moves on its own).
  void TakeWriteState(WriteSession& other);
  void Touch(const SpKey128& key, uint32_t bit, const SpRecordBase* record, const char* op);

  pthread_mutex_t* mutex_ = nullptr;
  bool ownsMutex_ = false;
  WriteSessionStats stats_;
  SpKey128 lastObjectKey_{};
  bool haveLastObject_ = false;
  uint32_t lastObjectSize_ = 0;
  uint64_t transId_ = 1;
  std::string reason_;
  std::map<SpKey128, SpTouchedKey, SpKey128Less> touched_;
};

struct SpRecordRef {
  SessionInst session;
  SpRecordBase* record = nullptr;
};
struct SpMasterRef {
  SessionInst session;
  SpStaticEngineRecord* record = nullptr;
};

class SharePersist {
 public:
  // Opens (or creates) the database in the directory `path`; status gets
  // the codes above. Never throws; a failure leaves the store closed.
  SharePersist(const std::string& path, int* status);
  ~SharePersist();
  SharePersist(const SharePersist&) = delete;
  SharePersist& operator=(const SharePersist&) = delete;

  // The metadata store of this process (created on first use; MetadataStore.cpp).
  static SharePersist* Inst();

  [[nodiscard]] bool Good() const;
  [[nodiscard]] bool IsActive() const;
  [[nodiscard]] bool IsWriteBusy();
  [[nodiscard]] static const char* VersionText() { return "tavo - 1.3.5 - ALIGN=16"; }
  [[nodiscard]] const std::string& Path() const { return path_; }

  void Close();
  // Deletes the database files and reopens empty; true when usable.
  bool ClearAll();

  [[nodiscard]] SessionInst BeginReadSession();
  [[nodiscard]] SessionInst TryBeginReadSession();
  [[nodiscard]] WriteSession BeginWriteSession(uint64_t transId, const char* reason);
  [[nodiscard]] WriteSession TryBeginWriteSession(uint64_t transId, const char* reason);

  [[nodiscard]] SpRecordRef GetRecord(const SpKey128& key);
  [[nodiscard]] SpMasterRef GetMasterRecord();
  [[nodiscard]] uint64_t NextTransID();
  [[nodiscard]] std::pair<uint64_t, bool> BumpSharedChangeCounter();
  bool PutBase(uint64_t transId, const SpKey128& key, const SpRecordBase* record);
  bool TryPutBase(uint64_t transId, const SpKey128& key, const SpRecordBase* record);

  // Garbage collection (SharePersistGC.cpp): records deleted, or -1 no
  // cursor, -2 another live collector, -3 too soon, -4 nothing expired,
  // -10 missing arguments, -11 no master record.
  static int CollectGarbage(SharePersistPimpl* pimpl, SpStoreLock* lock, pthread_mutex_t* writeMutex,
                            int64_t steps, int64_t keys, int64_t code);
  static std::optional<uint64_t> AcquireCollector(SpStaticEngineRecord* master, uint64_t now);
  static void ReleaseCollector(SpStaticEngineRecord* master, uint64_t position);

  // Fork steps (SharePersistFork.cpp).
  static void pthread_atfork_prepare(SharePersist* store);
  static void pthread_atfork_parent(SharePersist* store);
  static void pthread_atfork_child(SharePersist* store);

  [[nodiscard]] SharePersistPimpl* pimpl() const { return pimpl_; }
  [[nodiscard]] SpStoreLock* lock() const { return lock_.load(); }
  [[nodiscard]] pthread_mutex_t* writeMutex() { return &writeMutex_; }

 private:
  void OpenDBAtInLock(const std::string& path);  // throws the engine's code
  bool RestartInLock();
  void SetStatus(int code) {
    if (status_) *status_ = code;
  }
  WriteSession MakeWriteSession(uint64_t transId, const char* reason, bool tryOnly);

  SharePersistPimpl* pimpl_ = nullptr;
  pthread_mutex_t writeMutex_;
  std::atomic<SpStoreLock*> lock_{nullptr};
  int* status_ = nullptr;
  std::string path_;
};

// Process-wide settings from the runtime settings.
void SetCollectionLimits(int32_t steps, int32_t keys);
[[nodiscard]] int64_t CollectionStepLimit();
[[nodiscard]] int64_t CollectionKeyLimit();

// Collection handlers veto deletions per class: true allows the deletion.
using SpCollectionHandler = bool (*)(const SpKey128& key, SpRecordBase* record, WriteSession& session);
void RegisterCollectionHandler(uint32_t objectClass, SpCollectionHandler handler);
