// Record access on the engine: reads in place, reserved writes, cursors,
// transactions, the writer lock and the reader-slot check.
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/CloudLog.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"

namespace {

// Which store the calling thread last read from: stands in for "the thread
// holds a reader slot", which LMDB's per-transaction slots (MDB_NOTLS) have
// no notion of.
thread_local const SharePersistPimpl* t_lastReader = nullptr;

SpRecordBase* CheckStored(const SpKey128& key, MDB_txn* txn, const MDB_val& data, const char* note) {
  auto* record = static_cast<SpRecordBase*>(data.mv_data);
  if (reinterpret_cast<uintptr_t>(record) % 8 != 0) {
    real_fprintf(stderr, "All records in the DB should be aligned!\n");
    abort();
  }
  if (data.mv_size < sizeof(SpRecordBase) || data.mv_size < record->maxRecordSize) {
    SharePersistPimpl::PrintMoreDiag(key, txn, note, record, data.mv_size);
    throw SpCorruptRecord("The DB allocated size should be sufficient for the recorded size.");
  }
  return record;
}

}  // namespace

SpRecordBase* SharePersistPimpl::GetBase(const SpKey128& key, MDB_txn* txn) {
  MDB_val k = SpKeyVal(key);
  MDB_val data;
  int rc = mdb_get(txn, dbi, &k, &data);
  if (rc == MDB_NOTFOUND) return nullptr;
  if (rc != 0) {
    real_fprintf(stderr, "\nTAVO DB: Failed to read a record with non-trivial error! Error code %d%s\n", rc,
                 MdbxErrorName(rc));
    return nullptr;
  }
  return CheckStored(key, txn, data,
                     "GetBase from Key: The DB allocated size should be sufficient for the recorded size.");
}

SpRecordBase* SharePersistPimpl::GetBase(MDB_cursor* cursor) {
  if (!cursor) return nullptr;
  MDB_val k, data;
  if (mdb_cursor_get(cursor, &k, &data, MDB_GET_CURRENT) != 0) return nullptr;
  if (reinterpret_cast<uintptr_t>(k.mv_data) % 8 != 0 || k.mv_size != sizeof(SpKey128)) {
    real_fprintf(stderr, "All records in the DB should be aligned!\n");
    abort();
  }
  SpKey128 key;
  std::memcpy(&key, k.mv_data, sizeof key);
  return CheckStored(key, nullptr, data,
                     "GetBase from Cursor: The DB allocated size should be sufficient for the recorded size.");
}

std::pair<SpKey128, uint32_t> SharePersistPimpl::GetCursorKey(MDB_cursor* cursor, int move, bool wrap) {
  if (!cursor) return {{}, 0};
  MDB_val k, data;
  MDB_cursor_op op = move > 0 ? MDB_NEXT : move < 0 ? MDB_PREV : MDB_GET_CURRENT;
  int rc = mdb_cursor_get(cursor, &k, &data, op);
  if (rc == MDB_NOTFOUND && wrap && move != 0)
    rc = mdb_cursor_get(cursor, &k, &data, move > 0 ? MDB_FIRST : MDB_LAST);
  if (rc != 0 || k.mv_size != sizeof(SpKey128) || data.mv_size < sizeof(uint32_t)) return {{}, 0};
  SpKey128 key;
  std::memcpy(&key, k.mv_data, sizeof key);
  uint32_t cls;
  std::memcpy(&cls, data.mv_data, sizeof cls);
  return {key, cls};
}

MDB_cursor* SharePersistPimpl::OpenCursor(MDB_txn* txn, const SpKey128& key, bool wrap) {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &cursor);
  if (rc == 0) {
    MDB_val k = SpKeyVal(key);
    MDB_val data;
    rc = mdb_cursor_get(cursor, &k, &data, MDB_SET_RANGE);
    if (rc == MDB_NOTFOUND && wrap) rc = mdb_cursor_get(cursor, &k, &data, MDB_FIRST);
  }
  if (rc != 0) {
    if (rc != MDB_NOTFOUND)
      real_fprintf(stderr, "There was an error while processing mdbx_cursor_get! %i %s\n", rc, MdbxErrorName(rc));
    if (cursor) mdb_cursor_close(cursor);
    return nullptr;
  }
  return cursor;
}

bool SharePersistPimpl::Put(const SpKey128& key, const SpRecordBase* record, MDB_txn* txn, unsigned flags) {
  MDB_val k = SpKeyVal(key);
  MDB_val data{(record->maxRecordSize + 7u) & ~size_t{7}, nullptr};
  int rc = mdb_put(txn, dbi, &k, &data, flags | MDB_RESERVE);
  if (rc != 0) {
    if (flags == 0)
      real_fprintf(stderr,
                   "\nTAVO DB: Failed to write a record with non-trivial error! Flags: 0x%x Error code %d%s\n",
                   flags, rc, MdbxErrorName(rc));
    return false;
  }
  std::memcpy(data.mv_data, record, record->maxRecordSize);
  // The padding up to 8 bytes is not part of the record; keep it defined.
  std::memset(static_cast<char*>(data.mv_data) + record->maxRecordSize, 0,
              data.mv_size - record->maxRecordSize);
  return true;
}

bool SharePersistPimpl::Erase(const SpKey128& key, MDB_txn* txn) {
  MDB_val k = SpKeyVal(key);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  if (rc == 0) return true;
  if (rc != MDB_NOTFOUND)
    real_fprintf(stderr, "\nTAVO DB: Failed to erase a record with non-trivial error! Error code %d%s\n", rc,
                 MdbxErrorName(rc));
  return false;
}

int64_t SharePersistPimpl::EntryCount(MDB_txn* txn) {
  MDB_stat st;
  if (!txn || mdb_stat(txn, dbi, &st) != 0) return -1;
  return static_cast<int64_t>(st.ms_entries);
}

// Crowding: on above three quarters of the slots, off again at two thirds.
void SharePersistPimpl::CheckReaders() {
  MDB_envinfo info;
  if (mdb_env_info(env, &info) != 0) {
    crowded = true;
    return;
  }
  const unsigned m = kSpMaxReaders;
  unsigned used = info.me_numreaders;  // the high-water mark of slots
  if (used >= m / 2) {
    // Count the slots really in use: mdb_reader_list prints one line each.
    struct Count {
      static int Line(const char* msg, void* ctx) {
        int pid;
        if (std::sscanf(msg, "%d", &pid) == 1) ++*static_cast<unsigned*>(ctx);
        return 0;
      }
    };
    used = 0;
    if (mdb_reader_list(env, &Count::Line, &used) < 0) {
      crowded = true;
      return;
    }
  }
  auto rule = [&](unsigned u) { return crowded ? 3ull * u > 2ull * m : 4ull * u > 3ull * m; };
  crowded = rule(used);
  if (crowded) {
    int dead = 0;
    mdb_reader_check(env, &dead);
    if (dead > 0) {
      if (static_cast<unsigned>(dead) > used) {
        crowded = false;
        return;
      }
      crowded = rule(used - dead);
    }
  }
}

MDB_txn* SharePersistPimpl::BeginReadTxn() {
  if (!Good()) {
    real_fprintf(stderr, "\nTAVO DB: DB Pimpl is not good!\n");
    return nullptr;
  }
  if (t_lastReader != this && !crowded) {
    CheckReaders();
    readCountdown = 100;
  } else if (readCountdown-- < 0) {
    readCountdown = 100;
    CheckReaders();
  }
  t_lastReader = this;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    real_fprintf(stderr, "\nTAVO DB: Failed to open a MDBX_TXN_RDONLY transaction! Error code %d, \"%s\"\n", rc,
                 MdbxErrorName(rc));
    return nullptr;
  }
  return txn;
}

bool SharePersistPimpl::LockWriter(bool wait) {
  if (writeLockFd < 0) return true;  // no sidecar: the engine's own lock still serialises
  while (real_flock(writeLockFd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    // A program may close every descriptor but its own before it execs
    // (close_range in a subprocess's child), and the exec still writes its
    // exported descriptors here: a waiting writer then relies on the
    // engine's own lock, as without a sidecar. Only the try form needs the
    // sidecar, and it answers busy.
    if (errno == EBADF) return wait;
    if (errno != EINTR) return false;
  }
  return true;
}

void SharePersistPimpl::UnlockWriter() {
  if (writeLockFd >= 0) real_flock(writeLockFd, LOCK_UN);
}

namespace {

// Whether the file's first bytes are all data, no hole: written pages or
// reserved ones, which later writes can fill without asking for room.
// lseek's SEEK_HOLE finds the first hole; a file system that cannot tell
// answers the file's end, as it would for a file without holes, so only a
// hole before the end is believed. The store's file spans the whole map,
// far past its used pages, and always ends in a hole where holes are known.
bool PrefixIsData(int fd, int64_t bytes) {
  const off_t hole = real_lseek(fd, 0, SEEK_HOLE);
  struct stat st;
  if (hole < 0 || real_fstat(fd, &st) != 0) return false;
  return hole >= bytes && hole < st.st_size;
}

}  // namespace

bool SharePersistPimpl::ReserveRoomForWrite() {
  int fd = -1;
  MDB_envinfo info;
  if (mdb_env_get_fd(env, &fd) != 0 || mdb_env_info(env, &info) != 0) return true;  // nothing to reserve on
  const int64_t used = (static_cast<int64_t>(info.me_last_pgno) + 1) * pageSize;
  const int64_t wanted = std::min<int64_t>(used + kSpReserveMargin, static_cast<int64_t>(info.me_mapsize));
  if (wanted <= reservedBytes) return true;
  // Reserve in whole margins, so most write transactions make no system call.
  const int64_t target = std::min<int64_t>(used + 2 * kSpReserveMargin, static_cast<int64_t>(info.me_mapsize));
  // Each process starts knowing of no reservation, and the reservation of
  // a file that an earlier process reserved still walks all its pages (a
  // millisecond of every start for 8 MB on tmpfs): a range that is all data
  // already is as reserved as the call would make it.
  if (PrefixIsData(fd, target)) {
    reservedBytes = target;
    return true;
  }
  int rc = real_posix_fallocate(fd, 0, target);
  if (rc != 0 && target > wanted) rc = real_posix_fallocate(fd, 0, wanted);  // at least the margin
  if (rc == 0) {
    reservedBytes = target;
    return true;
  }
  if (rc == EOPNOTSUPP || rc == EINVAL) {
    reservedBytes = static_cast<int64_t>(info.me_mapsize);  // the file system cannot reserve: nothing to do
    return true;
  }
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    const char* where = path.empty() ? "<not-known>" : path.c_str();
    real_fprintf(stderr,
                 "TAVO  Fatal: Sorry BD cannot grow the DB file - run out of space. This is highly unexpected. "
                 "program %s - DB path %s\n",
                 program_invocation_short_name, where);
    real_fprintf(stderr,
                 "Has the device holding %s run out of storage or quota? /shm/ under docker has quota - mount "
                 "/tavodb/ instead or use --shm-size option.\n",
                 where);
  }
  errno = rc;
  return false;
}

MDB_txn* SharePersistPimpl::BeginWriteTxn() {
  if (!Good()) {
    real_fprintf(stderr, "\nTAVO DB: DB Pimpl is not good!\n");
    return nullptr;
  }
  if (!LockWriter(true)) return nullptr;
  if (!ReserveRoomForWrite()) {
    UnlockWriter();
    return nullptr;
  }
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) {
    UnlockWriter();
    return nullptr;
  }
  writeTxn = txn;
  return txn;
}

MDB_txn* SharePersistPimpl::TryBeginWriteTxn() {
  if (!Good()) {
    real_fprintf(stderr, "\nTAVO DB: DB Pimpl is not good!\n");
    return nullptr;
  }
  if (!LockWriter(false)) return nullptr;  // another process writes: silent
  if (!ReserveRoomForWrite()) {
    UnlockWriter();
    return nullptr;
  }
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn)) {
    UnlockWriter();
    real_fprintf(stderr, "\nTAVO DB: Failed to try to open a MDBX_TXN_READWRITE transaction! Error code %d%s\n",
                 rc, MdbxErrorName(rc));
    return nullptr;
  }
  writeTxn = txn;
  return txn;
}

void SharePersistPimpl::CloseTxn(MDB_txn* txn, bool abort) {
  if (!txn) return;
  const bool write = txn == writeTxn;
  if (abort) {
    mdb_txn_abort(txn);
  } else if (int rc = mdb_txn_commit(txn)) {
    real_fprintf(stderr, "\nTAVO DB: CloseTxn: mdbx_txn_commit error %d%s\n", rc, MdbxErrorName(rc));
  }
  if (write) {
    writeTxn = nullptr;
    UnlockWriter();
  }
  // Reader slots are released with their transaction (MDB_NOTLS), so there
  // is no per-thread slot to give up when crowded.
}
