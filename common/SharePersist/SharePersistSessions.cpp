// Read and write sessions and the store's record access on top of them.
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "common/CloudLog.h"
#include "common/SharePersist/ForAllRecRdWr.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"

namespace {
std::atomic<uint64_t> g_lastTransId{2};
}

// ---- scoped_shared_lock ----

scoped_shared_lock::scoped_shared_lock(SpStoreLock* lock) : lock_(lock), owns_(lock != nullptr) {
  if (lock_) SpLockShared(lock_);
}
scoped_shared_lock::scoped_shared_lock(scoped_shared_lock&& o) noexcept : lock_(o.lock_), owns_(o.owns_) {
  o.lock_ = nullptr;
  o.owns_ = false;
}
scoped_shared_lock& scoped_shared_lock::operator=(scoped_shared_lock&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = o.lock_;
    owns_ = o.owns_;
    o.lock_ = nullptr;
    o.owns_ = false;
  }
  return *this;
}
void scoped_shared_lock::unlock() {
  if (lock_ && owns_) lock_->Unlock();
  owns_ = false;
  lock_ = nullptr;
}

// ---- SessionInst ----

SessionInst::SessionInst(SharePersistPimpl* pimpl, MDB_txn* txn, scoped_shared_lock lock)
    : pimpl_(pimpl), txn_(txn), lock_(std::move(lock)) {
  assert(!lock_.assigned() || lock_.owns_lock());
}

SessionInst::SessionInst(SessionInst&& o) noexcept
    : pimpl_(o.pimpl_), txn_(o.txn_), lock_(std::move(o.lock_)), now_(o.now_), pid_(o.pid_) {
  o.pimpl_ = nullptr;
  o.txn_ = nullptr;
  assert(!lock_.assigned() || lock_.owns_lock());
}

SessionInst& SessionInst::operator=(SessionInst&& o) noexcept {
  if (this != &o) {
    End(false);
    pimpl_ = o.pimpl_;
    txn_ = o.txn_;
    lock_ = std::move(o.lock_);
    now_ = o.now_;
    pid_ = o.pid_;
    o.pimpl_ = nullptr;
    o.txn_ = nullptr;
  }
  return *this;
}

void SessionInst::End(bool abort) {
  if (txn_ && pimpl_) pimpl_->CloseTxn(txn_, abort);
  txn_ = nullptr;
  lock_.unlock();
}

SpRecordBase* SessionInst::GetBase(const SpKey128& key) {
  return txn_ ? pimpl_->GetBase(key, txn_) : nullptr;
}

SpStaticEngineRecord* SessionInst::GetMasterRecord() {
  SpRecordBase* r = GetBase(SpKey128{});
  if (!r || !SpIsClass(r->objectClass, kSpStaticEngineClass)) return nullptr;
  return reinterpret_cast<SpStaticEngineRecord*>(r);
}

SpRecordBase* SessionInst::GetCollectable(const SpKey128& key) {
  SpRecordBase* r = GetBase(key);
  return r && SpIsCollectable(r->objectClass) ? r : nullptr;
}

SpRecordBase* SessionInst::GetCollectable(MDB_cursor* cursor) {
  SpRecordBase* r = txn_ ? pimpl_->GetBase(cursor) : nullptr;
  return r && SpIsCollectable(r->objectClass) ? r : nullptr;
}

uint64_t SessionInst::NowMs() {
  if (now_ == 0) now_ = ::NowMs();
  return now_;
}
void SessionInst::AdvanceNow(int64_t ms) { now_ = NowMs() + ms; }
void SessionInst::AdvanceNowBy(int64_t code) { now_ = NowMs() + ExpiryPeriodMs(code); }
void SessionInst::RewindNowBy(int64_t code) { now_ = NowMs() - ExpiryPeriodMs(code); }
bool SessionInst::IsExpired(const SpRecordBase* record) { return ExpiryIsBefore(record, NowMs()); }

int SessionInst::Pid() {
  if (pid_ == 0) pid_ = getpid();
  return pid_;
}

int64_t SessionInst::EntryCount() { return txn_ ? pimpl_->EntryCount(txn_) : 0; }

int64_t SessionInst::ForAll(const std::function<bool(const SpKey128&, const SpRecordBase*)>& visitor) {
  if (!txn_) return 0;
  MDB_cursor* cursor = pimpl_->OpenCursor(txn_, SpKey128{}, true);
  if (!cursor) return -1;
  int64_t count = 0;
  for (auto [key, cls] = pimpl_->GetCursorKey(cursor, 0, false); cls != 0;) {
    const SpRecordBase* r = pimpl_->GetBase(cursor);
    if (r && visitor(key, r)) ++count;
    std::tie(key, cls) = pimpl_->GetCursorKey(cursor, 1, false);
  }
  mdb_cursor_close(cursor);
  return count;
}

// ---- WriteSession ----

WriteSession::WriteSession(WriteSession&& o) noexcept : SessionInst(std::move(o)) { TakeWriteState(o); }

WriteSession& WriteSession::operator=(WriteSession&& o) noexcept {
  if (this != &o) {
    Finish();
    SessionInst::operator=(std::move(o));
    TakeWriteState(o);
  }
  return *this;
}

void WriteSession::TakeWriteState(WriteSession& o) {
  mutex_ = o.mutex_;
  ownsMutex_ = o.ownsMutex_;
  o.ownsMutex_ = false;
  stats_ = o.stats_;
  lastObjectKey_ = o.lastObjectKey_;
  haveLastObject_ = o.haveLastObject_;
  lastObjectSize_ = o.lastObjectSize_;
  transId_ = o.transId_;
  o.transId_ = 1;
  reason_ = std::move(o.reason_);
  touched_ = std::move(o.touched_);
}

void WriteSession::Finish() {
  // The write mutex goes first, just before the commit: the engine (and the
  // sidecar lock) serialise the commit itself.
  if (ownsMutex_) {
    pthread_mutex_unlock(mutex_);
    ownsMutex_ = false;
  }
  const bool hadTxn = txn_ != nullptr;
  SharePersistPimpl* pimpl = pimpl_;
  if (txn_) {
    pimpl_->CloseTxn(txn_, false);
    txn_ = nullptr;
  }
  if (hadTxn && transId_ != 1) {
    // Outcome codes only: a collection never fails the writer.
    (void)SharePersist::CollectGarbage(pimpl, lock_.get(), mutex_, CollectionStepLimit(), CollectionKeyLimit(), 10);
  }
  touched_.clear();
  reason_.clear();
  transId_ = 1;
  lock_.unlock();
}

bool WriteSession::Put(const SpKey128& key, const SpRecordBase* record) {
  return txn_ && record && pimpl_->Put(key, record, txn_, 0);
}

bool WriteSession::Erase(const SpKey128& key) { return txn_ && pimpl_->Erase(key, txn_); }

void WriteSession::SetExpiryMs(SpRecordBase* record, int64_t ms) {
  record->SetExpiry(NowMs() + static_cast<uint64_t>(ms));
  record->preparePgTransID = transId_;
}

void WriteSession::SetExpiry(SpRecordBase* record, int64_t code) {
  SetExpiryMs(record, static_cast<int64_t>(ExpiryPeriodMs(code)));
}

bool WriteSession::NotNewerThanSession(const SpRecordBase* record) const {
  return !record || record->preparePgTransID <= transId_;
}

bool WriteSession::IsStale(const SpRecordBase* record) {
  return NotNewerThanSession(record) || IsExpired(record);
}

int64_t WriteSession::ForAllRecRdWr(ForAllDbRdWr& visitor) {
  if (!txn_) return 0;
  MDB_cursor* cursor = pimpl_->OpenCursor(txn_, SpKey128{}, true);
  if (!cursor) return -1;
  auto [key, cls] = pimpl_->GetCursorKey(cursor, 0, false);
  if (cls == 0) {
    std::tie(key, cls) = pimpl_->GetCursorKey(cursor, 1, false);
    if (cls == 0) {
      mdb_cursor_close(cursor);
      return -1;
    }
  }
  int64_t count = 0;
  while (cls != 0) {
    SpRecordBase* r = pimpl_->GetBase(cursor);
    SpKey128 current = key;
    // Step first: the visitor may erase the record it is given.
    std::tie(key, cls) = pimpl_->GetCursorKey(cursor, 1, false);
    if (r && visitor.Visit(*this, current, r)) ++count;
  }
  mdb_cursor_close(cursor);
  return count;
}

// ---- SharePersist sessions ----

SessionInst SharePersist::BeginReadSession() {
  if (!Good()) return SessionInst();
  scoped_shared_lock lock(lock_.load());
  if (!pimpl_) return SessionInst();  // closed while we waited
  MDB_txn* txn = pimpl_->BeginReadTxn();
  if (!txn) return SessionInst();
  return SessionInst(pimpl_, txn, std::move(lock));
}

SessionInst SharePersist::TryBeginReadSession() {
  if (!Good()) return SessionInst();
  if (pthread_mutex_trylock(&writeMutex_) != 0) return SessionInst();
  pthread_mutex_unlock(&writeMutex_);
  return BeginReadSession();
}

WriteSession SharePersist::MakeWriteSession(uint64_t transId, const char* reason, bool tryOnly) {
  WriteSession s;
  if (!Good()) return s;
  scoped_shared_lock lock(lock_.load());
  if (!pimpl_) return s;
  if (tryOnly) {
    if (pthread_mutex_trylock(&writeMutex_) != 0) return s;
  } else {
    pthread_mutex_lock(&writeMutex_);
  }
  MDB_txn* txn = tryOnly ? pimpl_->TryBeginWriteTxn() : pimpl_->BeginWriteTxn();
  if (!txn) {
    pthread_mutex_unlock(&writeMutex_);
    return s;
  }
  static_cast<SessionInst&>(s) = SessionInst(pimpl_, txn, std::move(lock));
  s.mutex_ = &writeMutex_;
  s.ownsMutex_ = true;
  s.transId_ = transId;
  s.reason_ = reason ? reason : "";
  CloudLogPrintf(LOG_DEBUG, "DB: Created SpReadWriteSession because: %s", s.reason_.c_str());
  return s;
}

WriteSession SharePersist::BeginWriteSession(uint64_t transId, const char* reason) {
  return MakeWriteSession(transId, reason, false);
}
WriteSession SharePersist::TryBeginWriteSession(uint64_t transId, const char* reason) {
  return MakeWriteSession(transId, reason, true);
}

SpRecordRef SharePersist::GetRecord(const SpKey128& key) {
  SpRecordRef ref{BeginReadSession(), nullptr};
  ref.record = ref.session.GetBase(key);
  if (!ref.record) ref.session = SessionInst();
  return ref;
}

SpMasterRef SharePersist::GetMasterRecord() {
  SpMasterRef ref{BeginReadSession(), nullptr};
  ref.record = ref.session.GetMasterRecord();
  if (!ref.record) ref.session = SessionInst();
  return ref;
}

uint64_t SharePersist::NextTransID() {
  SessionInst s = BeginReadSession();
  SpStaticEngineRecord* m = s.GetMasterRecord();
  if (!m) return 1;
  uint64_t id = __atomic_add_fetch(&m->transCounter, 1, __ATOMIC_ACQ_REL);
  g_lastTransId.store(id, std::memory_order_relaxed);
  return id;
}

std::pair<uint64_t, bool> SharePersist::BumpSharedChangeCounter() {
  SessionInst s = TryBeginReadSession();
  if (!s.HasTxn()) return {1, false};
  SpStaticEngineRecord* m = s.GetMasterRecord();
  if (!m) return {1, true};
  uint64_t id = __atomic_add_fetch(&m->transCounter, 1, __ATOMIC_ACQ_REL);
  g_lastTransId.store(id, std::memory_order_relaxed);
  return {id, true};
}

bool SharePersist::PutBase(uint64_t transId, const SpKey128& key, const SpRecordBase* record) {
  WriteSession s = BeginWriteSession(transId, "SharePersist::PutBase");
  return s.HasTxn() && s.Put(key, record);
}

bool SharePersist::TryPutBase(uint64_t transId, const SpKey128& key, const SpRecordBase* record) {
  WriteSession s = TryBeginWriteSession(transId, "SharePersist::TryPutBase");
  return s.HasTxn() && s.Put(key, record);
}
