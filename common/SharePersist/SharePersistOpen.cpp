// Opening, validating, restarting and closing a store.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/PrivateRange.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"

namespace {

std::atomic<const char*> g_stateChange{"<no reason logged>"};

const char* const kStatusNames[12] = {
    "DB_NOTSTARTED:     ", "DB_WORKING:        ", "<unknown>", "<unknown>",
    "<unknown>",           "DB_START_FAILED:   ", "DB_RESTART_FAILED: ", "<unknown>",
    "<unknown>",           "DB_SHUTDOWN_FINAL: ", "DB_SWAP_CLEARCACHE:", "DB_SWAP_FORK:      ",
};

constexpr uint64_t kMasterMarker = 0xbaadf00d;

void Fail(const char* format, int code) {
  real_fprintf(stderr, format, code);
  throw code;
}

void FillMaster(SpStaticEngineRecord* m, uint32_t size) {
  std::memset(m, 0, size);
  m->base.objectClass = kSpStaticEngineClass;
  m->base.maxRecordSize = size;
  m->base.preparePgTransID = 1;
  m->base.expiry = kMasterMarker;
  m->transCounter = 100;
  m->gcResumeFirst = ~uint64_t{0};
  m->marker2 = 0xdeadbeef;
  std::strncpy(m->version, SharePersist::VersionText(), sizeof m->version - 1);
}

}  // namespace

const char* DBStatusName(int code) {
  if (code < -1 || code > 10) return "<unknown>";
  return kStatusNames[code + 1];
}

const char* SpStateChangeText() { return g_stateChange.load(); }
void SetSpStateChangeText(const char* text) { g_stateChange.store(text); }

const char* SpErrorText(int code) {
  return code >= 0 && code <= 999 ? strerror(code) : "(MDBX)";
}

SharePersistPimpl::SharePersistPimpl() = default;

void SharePersistPimpl::Open(const std::string& dir) {
  active = true;
  crowded = false;
  readCountdown = 100;
  env = nullptr;
  if (dir.empty()) {
    real_fprintf(stderr, "\nUnexpected internal error starting the cache engine - common path is blank?\n\n");
    throw 1;
  }
  if (int rc = mdb_env_create(&env)) {
    env = nullptr;
    Fail("\nUnexpected internal error starting the cache engine %i\n\n", rc);
  }
  auto closeFail = [&](const char* format, int rc) {
    mdb_env_close(env);
    env = nullptr;
    Fail(format, rc);
  };
  if (int rc = mdb_env_set_maxreaders(env, kSpMaxReaders)) {
    SetSpStateChangeText("Startup failure mdbx_env_set_maxreaders");
    closeFail("\nUnexpected internal error starting the cache engine (maxreaders) %i\n\n", rc);
  }
  if (int rc = mdb_env_set_maxdbs(env, 2)) {
    SetSpStateChangeText("Startup failure mdbx_env_set_maxdbs");
    closeFail("\nUnexpected internal error starting the cache engine (maxdbs) %i\n\n", rc);
  }
  const char* geometryText = GetEnv("TAVO_DB_GEOMETRY");
  SpGeometry g = ParseDbGeometry(geometryText);
  // LMDB knows only the map size: the upper bound, so the file can grow to it.
  if (int rc = mdb_env_set_mapsize(env, static_cast<size_t>(g.v[2]))) {
    SetSpStateChangeText("Startup failure mdbx_env_set_geometry");
    real_fprintf(stderr, "\nUnexpected internal error starting the cache engine (geometry) %i %s\n\n", rc,
                 SpErrorText(rc));
    mdb_env_close(env);
    env = nullptr;
    throw rc;
  }
  std::string dataFile = dir + "/" + kSpDataFile;
  // On tmpfs (the default home, /dev/shm) the map is the only copy of the
  // store: the two msync calls of every commit cannot make it any safer,
  // and other processes see each write through the shared map at once.
  struct statfs where;
  const bool inMemory = real_statfs(dir.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC;
  const unsigned flags = MDB_NOSUBDIR | MDB_WRITEMAP | MDB_NOTLS | (inMemory ? MDB_NOSYNC : 0u);
  // Shared, so that no program moves a damaged file aside while this one
  // opens and checks it.
  SpOpenGate gate(dir, LOCK_SH);
  struct stat found {};
  const bool existed = real_stat(dataFile.c_str(), &found) == 0;
  auto giveUpDamaged = [&] {
    mdb_env_close(env);
    env = nullptr;
    damaged = true;
    damagedDev = found.st_dev;
    damagedIno = found.st_ino;
  };
  // Files are private to the user: records include descriptors exported
  // across exec, which another user must neither read nor forge.
  if (int rc = mdb_env_open(env, dataFile.c_str(), flags, 0600)) {
    if (existed && SpIsDamageCode(rc)) return giveUpDamaged();
    real_fprintf(stderr,
                 "\nProcess %i %s Unexpected error starting the cache engine file at %s mode %i=0x%x: %i %s\n\n",
                 getpid(), program_invocation_short_name, dir.c_str(), flags, flags, rc, SpErrorText(rc));
    mdb_env_close(env);
    env = nullptr;
    ReportDBOpenFailure(dir, flags);
    throw rc;
  }
  if (existed && SpTableIsDamaged(env)) return giveUpDamaged();
  MDB_stat st;
  if (mdb_env_stat(env, &st) == 0) pageSize = st.ms_psize;
  if (geometryText && std::strcmp(geometryText, "?") == 0) {
    MDB_envinfo info;
    mdb_env_info(env, &info);
    unsigned maxReaders = 0;
    mdb_env_get_maxreaders(env, &maxReaders);
    // LMDB has no lower bound, growth step or shrink threshold: the file
    // spans the map. Those values are reported as the map size and 0.
    long long mapSize = static_cast<long long>(info.me_mapsize);
    real_fprintf(stderr, "actual TAVO_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli Readers: %i/%i\n", mapSize,
                 mapSize, mapSize, 0LL, 0LL, static_cast<long long>(pageSize), static_cast<int>(maxReaders),
                 static_cast<int>(info.me_numreaders));
  }
  path = dir;
  writeLockFd = MoveToPrivateRange(
      real_open((dir + "/" + kSpWriteLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));

  MDB_txn* txn = BeginWriteTxn();
  if (!txn) {
    SetSpStateChangeText("Startup failure mdbx_txn_begin");
    closeFail("\nUnexpected internal error starting the cache engine (read transaction) %i\n\n", EIO);
  }
  if (int rc = mdb_dbi_open(txn, "table_1", MDB_CREATE, &dbi)) {
    SetSpStateChangeText("Startup failure mdbx_dbi_open");
    CloseTxn(txn, true);
    closeFail("\nUnexpected internal error starting the cache engine (default db) %i\n\n", rc);
  }

  // Three quarters of a page puts the master record on an overflow page of
  // its own (see the header): it is never copied by writes to other keys.
  const uint32_t size = std::max<uint32_t>(328, pageSize * 3 / 4);
  const uint32_t stored = (size + 7) & ~7u;
  int n = static_cast<int>(EntryCount(txn));
  SpKey128 zero{};
  MDB_val k = SpKeyVal(zero);
  MDB_val v{stored, nullptr};
  int rc = mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE | MDB_RESERVE);
  if (rc == 0) {
    FillMaster(static_cast<SpStaticEngineRecord*>(v.mv_data), stored);
    static_cast<SpStaticEngineRecord*>(v.mv_data)->base.maxRecordSize = size;
    versionGood = true;
    CloudLogPrintf(LOG_WARNING,
                   "Open DB at '%s' primary record created so new DB - (with %d records) Expected size %i me_psize %i\n",
                   dir.c_str(), n, size, pageSize);
  } else {
    const char* verdict;
    auto* m = reinterpret_cast<const SpStaticEngineRecord*>(GetBase(zero, txn));
    if (m && m->base.maxRecordSize == size) {
      char expected[sizeof m->version] = {};
      std::strncpy(expected, SharePersist::VersionText(), sizeof expected - 1);
      versionGood = std::memcmp(m->version, expected, sizeof expected) == 0;
      verdict = versionGood ? "GOOD" : "BAD! version string mismatch!";
    } else if (m) {
      verdict = "BAD! Existing SpStaticEngineRecord is wrong size!";
      CloudLogPrintf(LOG_ERROR,
                     "Open DB at '%s' existing db found - primary record is %s - (with %d records) Got %i Expected %i "
                     "me_psize %i\n",
                     dir.c_str(), verdict, n, m->base.maxRecordSize, size, pageSize);
    } else {
      real_fprintf(stderr,
                   "\nUnexpected internal error starting the cache engine at %s - could not get "
                   "SpStaticEngineRecord. Restarting DB (with %d records discarded)\n\n",
                   dir.c_str(), n);
      verdict = "BAD! Could not get or put master record!";
    }
    CloudLogPrintf(versionGood ? LOG_DEBUG : LOG_ERROR,
                   "Open DB at '%s' existing db found - primary record is %s - (with %d records) me_psize %i\n",
                   dir.c_str(), verdict, n, pageSize);
  }
  CloseTxn(txn, false);
}

SharePersistPimpl::~SharePersistPimpl() {
  CloudLogPrintf(LOG_DEBUG, "Closed DB\n");
  if (env && active) {
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
  } else if (env) {
    // A forked child dropping its parent's handle: the environment is
    // abandoned, not closed. LMDB forbids using it after fork, and closing
    // touches lock and reader state that belongs to the parent.
    if (const char* note = GetEnv("BEHAVE_TEST_CERR_FILE")) {
      unsigned long tid = static_cast<unsigned long>(real_syscall(186));
      std::string file = std::string(note) + "SharePersistPimpl.des.1.pid." + std::to_string(tid) + ".err.log";
      if (FILE* f = real_fopen(file.c_str(), "w")) {
        real_fprintf(f, "Skip mdbx_dbi_close in ~SharePersistPimpl because !owningProcess pid %lu \n", tid);
        real_fclose(f);
      }
    }
  }
  if (writeLockFd >= 0) ClosePrivateFd(writeLockFd);  // a child's copy shares, never releases, the parent's lock
  env = nullptr;
  path.clear();
}

SharePersist::SharePersist(const std::string& path, int* status) : status_(status), path_(path) {
  pthread_mutex_init(&writeMutex_, nullptr);
  lock_.store(new SpStoreLock());
  SpStoreLock* lock = lock_.load();
  SpLockExclusive(lock);
  try {
    OpenDBAtInLock(path);
    if (pimpl_->versionGood) {
      SetStatus(DB_WORKING);
      SetSpStateChangeText("Startup <done>");
    } else {
      RestartInLock();
    }
  } catch (const char* text) {
    real_fprintf(stderr, "TAVO Error: There was a fatal throw during DB setup! The text message says '%s'\n",
                 text ? text : "<null>");
  } catch (const std::exception& e) {
    real_fprintf(stderr, "TAVO Error: There was a fatal throw during DB setup!The std::exception message says '%s'\n",
                 e.what());
  } catch (int code) {
    real_fprintf(stderr, "TAVO Error: There was a fatal throw during DB setup! MDBX_error_t %i\n", code);
  } catch (...) {
    real_fprintf(stderr, "TAVO Error: There was a fatal throw during DB setup! Type not recognised.\n");
  }
  lock->Unlock();
}

SharePersist::~SharePersist() {
  if (pimpl_) Close();
  // The lock is left alone: a session that outlived the store may still
  // release it (the process-wide instance is never destroyed this way).
}

void SharePersist::OpenDBAtInLock(const std::string& path) {
  // A damaged file is moved aside once and the store opened again, empty.
  for (int attempt = 0;; ++attempt) {
    auto* p = new SharePersistPimpl();
    try {
      p->Open(path);
    } catch (...) {
      delete p;
      throw;
    }
    if (!p->damaged) {
      pimpl_ = p;
      return;
    }
    const dev_t dev = p->damagedDev;
    const ino_t ino = p->damagedIno;
    delete p;
    if (attempt > 0) throw MDB_CORRUPTED;
    SpMoveDamagedStoreAside(path, dev, ino);
  }
}

bool SharePersist::RestartInLock() {
  SetStatus(DB_SWAP_CLEARCACHE);
  delete pimpl_;
  pimpl_ = nullptr;
  real_unlink((path_ + "/" + kSpLockFile).c_str());
  real_unlink((path_ + "/" + kSpDataFile).c_str());
  try {
    OpenDBAtInLock(path_);
  } catch (...) {
    SetStatus(DB_RESTART_FAILED);
    return false;
  }
  bool ok = pimpl_ && pimpl_->env && pimpl_->active;
  SetStatus(ok ? DB_WORKING : DB_RESTART_FAILED);
  return ok;
}

bool SharePersist::Good() const { return pimpl_ && pimpl_->env && pimpl_->active; }
bool SharePersist::IsActive() const { return pimpl_ && pimpl_->active; }

bool SharePersist::IsWriteBusy() {
  if (!Good()) return true;
  SpStoreLock* lock = lock_.load();
  SpLockShared(lock);
  bool busy = pthread_mutex_trylock(&writeMutex_) != 0;
  if (!busy) pthread_mutex_unlock(&writeMutex_);
  lock->Unlock();
  return busy;
}

void SharePersist::Close() {
  SpStoreLock* lock = lock_.load();
  if (!lock) return;
  SpLockExclusive(lock);
  SetStatus(DB_SHUTDOWN_FINAL);
  delete pimpl_;
  pimpl_ = nullptr;
  lock->Unlock();
}

bool SharePersist::ClearAll() {
  SpStoreLock* lock = lock_.load();
  SpLockExclusive(lock);
  bool ok = RestartInLock();
  lock->Unlock();
  return ok;
}
