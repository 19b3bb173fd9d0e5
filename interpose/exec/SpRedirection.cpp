#include "interpose/exec/SpRedirection.h"

#include <cstdlib>
#include <cstring>

namespace {

SharePersist* g_testStore = nullptr;
bool g_testStoreSet = false;

const SpRedirection* Validate(const SpRecordBase* record) {
  if (!record || !SpIsClass(record->objectClass, kSpRedirectionClass)) return nullptr;
  return reinterpret_cast<const SpRedirection*>(record);
}

}  // namespace

void SpRedirectionFree::operator()(SpRedirection* record) const { std::free(record); }

SharePersist* RedirectionStore() { return g_testStoreSet ? g_testStore : SharePersist::Inst(); }

void SetRedirectionStoreForTesting(SharePersist* store) {
  g_testStore = store;
  g_testStoreSet = store != nullptr;
}

void SpRedirection::Init(const std::string& text, int ownerPid, int ownerFd, int flagsOfOpen,
                         int createMode, const SpKey128& parent) {
  base.objectClass = kSpRedirectionClass;
  base.maxRecordSize = SizeFor(text.size());
  base.preparePgTransID = 1;
  base.SetExpiry(NowMs() + ExpiryPeriodMs(kRedirectionExpiryCode));
  parentKey = parent;
  __atomic_store_n(&childCount, 0, __ATOMIC_RELEASE);
  pid = ownerPid;
  fd = ownerFd;
  openFlags = flagsOfOpen;
  mode = static_cast<uint16_t>(createMode);
  flags &= static_cast<uint8_t>(~kRedirectionTakenOver);
  std::memcpy(path, text.c_str(), text.size() + 1);
}

SpRedirectionPtr SpRedirection::New(const std::string& text, int ownerPid, int ownerFd,
                                    int flagsOfOpen, int createMode, const SpKey128& parent) {
  // The store copies the size rounded up to 8, so the block is too.
  size_t bytes = (SizeFor(text.size()) + 7) & ~size_t{7};
  SpRedirectionPtr record(static_cast<SpRedirection*>(std::calloc(1, bytes)));
  if (!record) throw std::bad_alloc();
  record->Init(text, ownerPid, ownerFd, flagsOfOpen, createMode, parent);
  return record;
}

SpRedirectionPtr SpRedirection::DeriveFrom(const SpKey128& parent, int newPid, int newFd) const {
  return New(path, newPid, newFd, openFlags, mode, parent);
}

SpKey128 SpRedirection::Key(int pid, int fd) {
  uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(pid) >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(fd) >> (8 * i));
  }
  return SpKey128Hash(kSpRedirectionClass, reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool SpRedirection::HasChild(const SpKey128& key) const {
  int count = ChildCount();
  for (int i = 0; i < count && i < kRedirectionMaxChildren; ++i) {
    if (SpKey128Equal(children[i], key)) return true;
  }
  return false;
}

bool SpRedirection::TryAddChild(const SpKey128& key) {
  if (ChildCount() >= kRedirectionMaxChildren) return false;
  int slot = __atomic_fetch_add(&childCount, 1, __ATOMIC_ACQ_REL);
  if (slot >= kRedirectionMaxChildren) {
    // Lost a race for the last slot: give the count back.
    __atomic_fetch_sub(&childCount, 1, __ATOMIC_ACQ_REL);
    return false;
  }
  children[slot] = key;
  return true;
}

bool SpRedirection::PutRecord(const SpKey128& key, const SpRedirection* record) {
  SharePersist* store = RedirectionStore();
  if (!store) return false;
  WriteSession session = store->BeginWriteSession(1, "SpRedirection::PutRecord");
  return PutRedirection(session, key, record);
}

bool SpRedirection::RemoveRecord(const SpKey128& key) {
  SharePersist* store = RedirectionStore();
  if (!store) return false;
  WriteSession session = store->BeginWriteSession(1, "SpRedirection::RemoveRecord");
  bool present = session.GetBase(key) != nullptr;
  EraseRedirection(session, key);
  return present;
}

bool SpRedirection::AddChild(const SpKey128& parent, const SpKey128& child) {
  SharePersist* store = RedirectionStore();
  if (!store) return false;
  WriteSession session = store->BeginWriteSession(1, "SpRedirection::AddChild");
  return AddChildInSession(session, parent, child);
}

RedirectionRef GetRedirectionRecord(const SpKey128& key) {
  SharePersist* store = RedirectionStore();
  if (!store) return {};
  SpRecordRef ref = store->GetRecord(key);
  const SpRedirection* record = Validate(ref.record);
  if (!record) return {};
  return {std::move(ref.session), record};
}

const SpRedirection* FindRedirectionInSession(SessionInst& session, int pid, int fd) {
  return Validate(session.GetBase(SpRedirection::Key(pid, fd)));
}

SpRedirection* GetRedirectionForWrite(WriteSession& session, const SpKey128& key) {
  return reinterpret_cast<SpRedirection*>(session.GetForChange(key, kSpRedirectionClass));
}

bool PutRedirection(WriteSession& session, const SpKey128& key, const SpRedirection* record) {
  return session.PutCounted(key, &record->base);
}

bool AddChildInSession(WriteSession& session, const SpKey128& parent, const SpKey128& child) {
  SpRedirection* record = GetRedirectionForWrite(session, parent);
  return record && record->TryAddChild(child);
}

void EraseRedirection(WriteSession& session, const SpKey128& key) {
  if (const SpRecordBase* present = session.GetBase(key)) {
    session.Stats().removedBytes += present->maxRecordSize;
  }
  ++session.Stats().erased;
  (void)session.Erase(key);  // a missing key is not an error here
}

void DeleteRecordTree(WriteSession& session, const SpRedirection* record, const SpKey128& key) {
  int count = record->ChildCount();
  // Copied first: erasing below may move the record in the map.
  SpKey128 children[kRedirectionMaxChildren];
  for (int i = 0; i < count && i < kRedirectionMaxChildren; ++i) children[i] = record->children[i];
  for (int i = 0; i < count && i < kRedirectionMaxChildren; ++i) {
    if (children[i].IsZero()) continue;
    const SpRedirection* child = GetRedirectionForWrite(session, children[i]);
    if (!child) continue;
    DeleteRecordTree(session, child, IsProcessAlive(child->pid) ? SpKey128{} : children[i]);
  }
  if (!key.IsZero()) EraseRedirection(session, key);
}
