// Garbage collection of expired collectable records: one collector per
// database at a time (the pid in the master record), at most once per
// ExpiryPeriodMs(code), a bounded walk that resumes where the last stopped.
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "common/CloudLog.h"
#include "common/SharePersist/SharePersistPimpl.h"

// Defined beside the directory-record handler: calling it links that
// file, and with it the handler's registration, into every program.
void LinkDirRecordCollectionHandler();

namespace {

std::atomic<int64_t> g_stepLimit{5000};
std::atomic<int64_t> g_keyLimit{500};

// Registrations arrive from static initialisers onto a list; the first
// collection moves them into a map (a later registration for a class wins).
struct HandlerEntry {
  uint32_t objectClass;
  SpCollectionHandler handler;
  HandlerEntry* next;
};
std::atomic<HandlerEntry*> g_handlerList{nullptr};
std::mutex g_handlerMutex;
std::map<uint32_t, SpCollectionHandler>& HandlerMap() {
  static auto* map = new std::map<uint32_t, SpCollectionHandler>();  // lives for the process
  return *map;
}

SpCollectionHandler FindHandler(uint32_t objectClass) {
  LinkDirRecordCollectionHandler();
  std::lock_guard<std::mutex> guard(g_handlerMutex);
  HandlerEntry* list = g_handlerList.exchange(nullptr);
  std::vector<HandlerEntry*> inOrder;
  for (HandlerEntry* e = list; e; e = e->next) inOrder.push_back(e);
  for (auto it = inOrder.rbegin(); it != inOrder.rend(); ++it) {
    HandlerMap()[(*it)->objectClass] = (*it)->handler;
    delete *it;
  }
  auto it = HandlerMap().find(objectClass);
  return it == HandlerMap().end() ? nullptr : it->second;
}

inline uint64_t StoredPosition(uint64_t position) { return position == 0 ? ~uint64_t{0} : position; }

}  // namespace

void SetCollectionLimits(int32_t steps, int32_t keys) {
  g_stepLimit.store(steps);
  g_keyLimit.store(keys);
}
int64_t CollectionStepLimit() { return g_stepLimit.load(); }
int64_t CollectionKeyLimit() { return g_keyLimit.load(); }

void RegisterCollectionHandler(uint32_t objectClass, SpCollectionHandler handler) {
  auto* e = new HandlerEntry{objectClass, handler, g_handlerList.load()};
  while (!g_handlerList.compare_exchange_weak(e->next, e)) {
  }
}

std::optional<uint64_t> SharePersist::AcquireCollector(SpStaticEngineRecord* master, uint64_t now) {
  const int self = getpid();
  int p = __atomic_load_n(&master->gcPid, __ATOMIC_ACQUIRE);
  if (p != 0 && p != -1 && (p == self || IsProcessAlive(p))) return std::nullopt;
  if (p != 0) {
    // -1 or a dead collector: take the field back to 0 first.
    int expected = p;
    if (!__atomic_compare_exchange_n(&master->gcPid, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
        expected != 0)
      return std::nullopt;
  }
  int zero = 0;
  if (!__atomic_compare_exchange_n(&master->gcPid, &zero, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return std::nullopt;
  __atomic_store_n(&master->gcLastStartMs, now, __ATOMIC_RELEASE);
  return StoredPosition(__atomic_load_n(&master->gcResumeFirst, __ATOMIC_ACQUIRE));
}

void SharePersist::ReleaseCollector(SpStaticEngineRecord* master, uint64_t position) {
  __atomic_store_n(&master->gcResumeFirst, StoredPosition(position), __ATOMIC_RELEASE);
  __atomic_store_n(&master->gcPid, 0, __ATOMIC_RELEASE);
}

int SharePersist::CollectGarbage(SharePersistPimpl* pimpl, SpStoreLock* lock, pthread_mutex_t* writeMutex,
                                 int64_t steps, int64_t keys, int64_t code) {
  if (!pimpl || !lock || !writeMutex || steps <= 0 || keys <= 0) return -10;
  if (!pimpl->Good()) return -10;

  std::vector<SpKey128> found;
  uint64_t stopFirst = 0;  // where the walk stopped: the next run starts there
  {
    scoped_shared_lock held(lock);
    MDB_txn* txn = pimpl->BeginReadTxn();
    if (!txn) return -11;
    SessionInst read(pimpl, txn, std::move(held));
    SpStaticEngineRecord* master = read.GetMasterRecord();
    if (!master) {
      CloudLogPrintf(LOG_WARNING,
                     "DB: Could not access the StaticEngineRecord from Garbage Collection, even though the DB pimpl "
                     "seems valid. For DB '%s'",
                     pimpl->path.c_str());
      return -11;
    }
    const uint64_t now = ::NowMs();
    if (__atomic_load_n(&master->gcLastStartMs, __ATOMIC_ACQUIRE) >= now - ExpiryPeriodMs(code)) return -3;
    std::optional<uint64_t> resume = AcquireCollector(master, now);
    if (!resume) return -2;

    read.RewindNowBy(100);  // collect only what expired a base period ago
    MDB_cursor* cursor = pimpl->OpenCursor(txn, SpKey128{*resume, 0}, true);
    if (!cursor) {
      ReleaseCollector(master, *resume);
      return -1;
    }
    auto [key, cls] = pimpl->GetCursorKey(cursor, 0, false);
    const SpKey128 start = key;
    for (int64_t walked = 0; cls != 0 && walked < steps && static_cast<int64_t>(found.size()) < keys; ++walked) {
      SpRecordBase* r = read.GetCollectable(cursor);
      if (r && read.IsExpired(r)) found.push_back(key);
      std::tie(key, cls) = pimpl->GetCursorKey(cursor, 1, true);
      if (SpKey128Equal(key, start)) break;  // came round to where we began
    }
    mdb_cursor_close(cursor);
    stopFirst = key.first;
    if (found.empty()) {
      ReleaseCollector(master, stopFirst);
      return -4;
    }
  }

  // Delete phase: a write session numbered 1, so its end starts no collection.
  scoped_shared_lock held(lock);
  pthread_mutex_lock(writeMutex);
  MDB_txn* txn = pimpl->BeginWriteTxn();
  if (!txn) {
    pthread_mutex_unlock(writeMutex);
    return 0;
  }
  WriteSession write;
  static_cast<SessionInst&>(write) = SessionInst(pimpl, txn, std::move(held));
  write.RewindNowBy(50);
  SpStaticEngineRecord* master = write.GetMasterRecord();
  int deleted = 0;
  for (const SpKey128& k : found) {
    SpRecordBase* r = write.GetBase(k);
    if (!r || !SpIsCollectable(r->objectClass) || !write.IsExpired(r)) continue;
    SpCollectionHandler handler = FindHandler(SpClassNumber(r->objectClass));
    if (handler && !handler(k, r, write)) continue;
    write.Stats().replacedBytes += r->maxRecordSize;
    if (write.Erase(k)) {
      ++write.Stats().erased;
      ++deleted;
    }
  }
  if (master) ReleaseCollector(master, stopFirst);
  pthread_mutex_unlock(writeMutex);
  write.Finish();
  return deleted;
}
