// The engine side of a SharePersist: one LMDB environment on the database
// directory and the operations sessions run on it. Internal to the store.
//
// How the engine is used (LMDB in place of the original libmdbx):
// - The data file keeps its name "mdbx.dat" (MDB_NOSUBDIR); LMDB keeps its
//   reader table and locks beside it in "mdbx.dat-lock".
// - MDB_WRITEMAP: records and the master record's counters are changed in
//   place in the shared mapping. The master record is larger than half a
//   page, so it lives on its own overflow page that later writes to other
//   keys never copy: in-place counter updates cannot be lost.
// - MDB_NOTLS: reader slots belong to transactions, not threads, so a
//   thread may start a write session while it holds a read session.
// - LMDB has no non-blocking write start: every write transaction is taken
//   under a flock on the sidecar file "mdbx.dat-wlock" (LOCK_NB for the try
//   form). A forked child opens the sidecar again; the inherited descriptor
//   shares the parent's lock.
// - Geometry: LMDB has only a map size; the upper bound becomes the map
//   size (the file is sparse). The other values are kept for reporting.
// - A write into a sparse page of the shared mapping raises SIGBUS when the
//   device is full. Before each write transaction the blocks from the start
//   of the file to a margin past its last used page are reserved with
//   posix_fallocate, so a full device is a failed write session (ENOSPC)
//   instead of a dead program.
// - LMDB forbids using an environment across fork: a child abandons the
//   inherited handle without closing it (closing would clear the parent's
//   reader slots) and opens a new one.
// - The store is a cache: a file the engine cannot read (garbage in its
//   pages) is moved aside to "mdbx.dat.damaged" and the store starts
//   empty. Opening and checking take a flock shared on "mdbx.dat-open",
//   moving aside takes it exclusively, so no program is half-way into an
//   open while the files change under it (SharePersistDamage.cpp).
#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "common/SharePersist/SharePersist.h"

constexpr const char* kSpDataFile = "mdbx.dat";
constexpr const char* kSpLockFile = "mdbx.dat-lock";
constexpr const char* kSpWriteLockFile = "mdbx.dat-wlock";
constexpr const char* kSpOpenLockFile = "mdbx.dat-open";
constexpr const char* kSpDamagedSuffix = ".damaged";
constexpr unsigned kSpMaxReaders = 2000;
// Room that must be reserved past the last used page before a write
// transaction starts: more than any one transaction of the store's records
// allocates (a 10,000-entry listing is about 1 MiB).
constexpr int64_t kSpReserveMargin = 4 * 1048576;

// The six geometry values (bytes): lower, initial, upper, growth, shrink, page.
struct SpGeometry {
  int64_t v[6] = {1048576, 20971520, 17179869184LL, 524288, 0, 16384};
};
// Applies TAVO_DB_GEOMETRY's rules to text (null = unset); prints as the
// rules say. Returns the geometry to use.
[[nodiscard]] SpGeometry ParseDbGeometry(const char* text);

class SharePersistPimpl {
 public:
  SharePersistPimpl();
  ~SharePersistPimpl();
  SharePersistPimpl(const SharePersistPimpl&) = delete;
  SharePersistPimpl& operator=(const SharePersistPimpl&) = delete;

  // Opens the database in directory `dir`; throws the engine's error code.
  void Open(const std::string& dir);
  [[nodiscard]] bool Good() const { return env != nullptr && active; }

  [[nodiscard]] SpRecordBase* GetBase(const SpKey128& key, MDB_txn* txn);
  [[nodiscard]] SpRecordBase* GetBase(MDB_cursor* cursor);
  // move: 0 stay, 1 next, -1 previous. Zero key and class 0 at the end.
  [[nodiscard]] std::pair<SpKey128, uint32_t> GetCursorKey(MDB_cursor* cursor, int move, bool wrap);
  [[nodiscard]] MDB_cursor* OpenCursor(MDB_txn* txn, const SpKey128& key, bool wrap);
  bool Put(const SpKey128& key, const SpRecordBase* record, MDB_txn* txn, unsigned flags);
  bool Erase(const SpKey128& key, MDB_txn* txn);
  [[nodiscard]] int64_t EntryCount(MDB_txn* txn);

  [[nodiscard]] MDB_txn* BeginReadTxn();
  [[nodiscard]] MDB_txn* BeginWriteTxn();
  [[nodiscard]] MDB_txn* TryBeginWriteTxn();
  void CloseTxn(MDB_txn* txn, bool abort);

  // Diagnostics (SharePersistDiag.cpp).
  static void PrintMoreDiag(const SpKey128& key, MDB_txn* txn, const char* note,
                            const SpRecordBase* record, size_t storedSize);
  static void ReportDBOpenFailure(const std::string& dir, unsigned flags);
  static void ReportDBFileSystem(const std::string& path);
  static bool IsLocalFileSystemForDB(const std::string& path);

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool active = false;   // this process owns env; cleared in a forked child
  bool crowded = false;  // reader slots nearly exhausted
  int readCountdown = 100;
  std::string path;
  bool versionGood = false;
  unsigned pageSize = 4096;
  int writeLockFd = -1;        // the sidecar file
  // Set by Open when the engine could not read the data file: env is
  // closed, and the file found damaged is (dev, ino).
  bool damaged = false;
  dev_t damagedDev = 0;
  ino_t damagedIno = 0;
  MDB_txn* writeTxn = nullptr;  // the write transaction holding the sidecar lock
  int64_t reservedBytes = 0;    // blocks known to be allocated from the file's start

 private:
  void CheckReaders();
  bool LockWriter(bool wait);
  void UnlockWriter();
  // Called with the writer lock held: makes sure the next write transaction
  // lands on allocated blocks. False (errno ENOSPC or the reason) when the
  // device cannot hold them.
  bool ReserveRoomForWrite();
};

// The flock that orders opens against moving a damaged file aside: held
// shared for an open and its check, exclusively to move the files.
class SpOpenGate {
 public:
  SpOpenGate(const std::string& dir, int operation);
  ~SpOpenGate();
  SpOpenGate(const SpOpenGate&) = delete;
  SpOpenGate& operator=(const SpOpenGate&) = delete;

 private:
  int fd_ = -1;
};

// Whether the main table of an open environment cannot be walked: an
// engine error on the way (its own page checks, or an assertion it
// tripped), or a record that cannot be one of ours. A table not made yet
// is not damaged.
[[nodiscard]] bool SpTableIsDamaged(MDB_env* env);
// Whether an engine error of mdb_env_open means the file is unreadable.
[[nodiscard]] bool SpIsDamageCode(int code);
// Moves dir's data file aside and drops its lock file, when the data file
// is still (dev, ino): another program may have moved it and started a
// fresh store already. Prints the one message when this call moved it.
void SpMoveDamagedStoreAside(const std::string& dir, dev_t dev, ino_t ino);

[[nodiscard]] const char* MdbxErrorName(int code);
// The engine error's text: the system's for codes 0-999, else "(MDBX)".
[[nodiscard]] const char* SpErrorText(int code);

inline MDB_val SpKeyVal(const SpKey128& key) {
  return MDB_val{sizeof(SpKey128), const_cast<SpKey128*>(&key)};
}
