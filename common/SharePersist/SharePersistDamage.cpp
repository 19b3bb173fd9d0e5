// Finding a damaged data file and moving it aside, so that the store
// starts empty instead of failing (or aborting) in every program.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/CloudLog.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

SpOpenGate::SpOpenGate(const std::string& dir, int operation) {
  fd_ = real_open((dir + "/" + kSpOpenLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without the file the gate is open: the engine's own locks still hold.
  if (fd_ >= 0) {
    while (real_flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
}

SpOpenGate::~SpOpenGate() {
  if (fd_ >= 0) real_close(fd_);  // closing releases the flock
}

bool SpIsDamageCode(int code) {
  return code == MDB_INVALID || code == MDB_CORRUPTED || code == MDB_PAGE_NOTFOUND ||
         code == MDB_VERSION_MISMATCH;
}

namespace {

// A record as the store writes them: a 16-byte key, an aligned block at
// least as long as the header and the size the header claims.
bool LooksLikeRecord(const MDB_val& key, const MDB_val& data) {
  if (key.mv_size != sizeof(SpKey128) || data.mv_size < sizeof(SpRecordBase)) return false;
  if (reinterpret_cast<uintptr_t>(data.mv_data) % 8 != 0) return false;
  const auto* record = static_cast<const SpRecordBase*>(data.mv_data);
  return record->maxRecordSize <= data.mv_size;
}

}  // namespace

namespace {

struct Walk {
  MDB_txn* txn = nullptr;
  int rc = MDB_NOTFOUND;  // the walk's end, or the error that stopped it
};

// Every record of the main table in order; a table not made yet ends at once.
void WalkTable(void* argument) {
  auto* walk = static_cast<Walk*>(argument);
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(walk->txn, "table_1", 0, &dbi);
  if (rc == 0) {
    MDB_cursor* cursor = nullptr;
    rc = mdb_cursor_open(walk->txn, dbi, &cursor);
    if (rc == 0) {
      MDB_val key{}, data{};
      for (rc = mdb_cursor_get(cursor, &key, &data, MDB_FIRST); rc == 0;
           rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT)) {
        if (!LooksLikeRecord(key, data)) {
          rc = MDB_CORRUPTED;
          break;
        }
      }
      mdb_cursor_close(cursor);
    }
  }
  walk->rc = rc;
}

}  // namespace

bool SpTableIsDamaged(MDB_env* env) {
  Walk walk;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &walk.txn);
  if (rc != 0) return SpIsDamageCode(rc);
  // Garbage in a page can send the engine's reads outside the map: such a
  // fault ends the walk as a damaged file (its cursor is not freed).
  if (!RunFaultGuarded(WalkTable, &walk)) walk.rc = MDB_CORRUPTED;
  const bool damaged = walk.rc != MDB_NOTFOUND;
  if (damaged)
    CloudLogPrintf(LOG_ERROR, "The shared store's table cannot be read: %d %s\n", walk.rc, MdbxErrorName(walk.rc));
  mdb_txn_abort(walk.txn);
  return damaged;
}

void SpMoveDamagedStoreAside(const std::string& dir, dev_t dev, ino_t ino) {
  SpOpenGate gate(dir, LOCK_EX);
  const std::string data = dir + "/" + kSpDataFile;
  struct stat now {};
  if (real_stat(data.c_str(), &now) != 0 || now.st_dev != dev || now.st_ino != ino) return;
  // The lock file goes first: a program that opens meanwhile would find
  // the damaged file again and wait here, never pair the old lock file
  // with a new data file.
  (void)real_unlink((dir + "/" + kSpLockFile).c_str());  // absent or not, a new one is made
  const std::string aside = data + kSpDamagedSuffix;
  if (real_rename(data.c_str(), aside.c_str()) != 0) {
    int error = errno;
    (void)real_unlink(data.c_str());  // the failure is logged below; a new store starts either way
    CloudLogPrintf(LOG_ERROR, "The damaged shared store %s could not be moved to %s (%s); removed\n", data.c_str(),
                   aside.c_str(), strerror(error));
    return;
  }
  real_fprintf(stderr, "tavo: the shared store %s is damaged; moved to %s and started empty\n", data.c_str(),
               aside.c_str());
}
