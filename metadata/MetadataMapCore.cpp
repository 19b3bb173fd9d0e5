// The record map's construction, keys, transactions, settings entry points
// and the size tables of files being written.
#include <string>

#include "common/SharePersist/MetadataStore.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "metadata/CommonCacheMetadataMap.h"

// Only one trailing "/" is ever added or removed: "a/b" becomes "a/b/" with kFormDir, and
// kFormFile turns it back. An empty path becomes "/" with kFormDir or kFormSwitch.
std::string ApplyPathForm(const std::string& path, int form) {
  const bool slash = !path.empty() && path.back() == '/';
  switch (form) {
    case kFormDir:
      return slash ? path : path + "/";
    case kFormFile:
      return slash ? path.substr(0, path.size() - 1) : path;
    case kFormSwitch:
      return slash ? path.substr(0, path.size() - 1) : path + "/";
    default:
      return path;
  }
}

// Events are on unless the low four bits of origin equal kOriginLocal; higher bits do not matter.
// A given sessionName is used as it stands, otherwise the operation gets the class prefix. With a
// null store no session is begun, so callers test Open() before using it.
MapTransaction::MapTransaction(SharePersist* store, uint64_t transId, const std::string& op, uint32_t origin,
                               bool tryOnly, const std::string* sessionName)
    : events((origin & 0xf) != kOriginLocal), operation(op) {
  const std::string name = sessionName ? *sessionName : "CommonCacheMetadataMap::" + op;
  if (store)
    session = tryOnly ? store->TryBeginWriteSession(transId, name.c_str())
                      : store->BeginWriteSession(transId, name.c_str());
}

// Books a record changed in place as a re-put of its full maxRecordSize, and verifies it under a
// label such as "ClearCacheSingle-modify". It stores nothing itself.
void MapTransaction::NoteModify(const SpKey128& key, const SpDirRecord* record) {
  session.Stats().rePuts += 1;
  session.Stats().replacedBytes += record->maxRecordSize;
  record->verify((operation + "-modify").c_str(), key);
}

void MapTransaction::SetExpiry(const SpKey128& key, SpDirRecord* record, int64_t code) {
  session.SetExpiry(record, code);
  record->verify("expiry", key);
}

// A null record yields false before the session is touched.
bool MapTransaction::Put(const SpKey128& key, const SpDirRecord* record) {
  return record && session.PutVerified(key, record);
}

CommonCacheMetadataMap::CommonCacheMetadataMap(SharePersist* store, std::shared_ptr<const RecordMapLocator> locator)
    : store_(store), locator_(locator ? std::move(locator) : std::make_shared<RecordMapLocator>()) {}

// Resolved anew on each call, so a map built without a store uses the shared instance of that
// moment. The result can be null, and callers check for it.
SharePersist* CommonCacheMetadataMap::Store() const { return store_ ? store_ : SharePersist::Inst(); }

// The record class is hashed along with the path, which keeps this key apart from MetadataKey's
// for the same path. The path is hashed byte for byte, so "a" and "a/" are different keys and the
// caller must settle the form first.
SpKey128 CommonCacheMetadataMap::RecordKey(const std::string& path, const char* caller) {
  CheckRecordPath(path.c_str(), caller);
  return SpKey128Hash(kSpDirRecordClass, path);
}

SpKey128 CommonCacheMetadataMap::MetadataKey(const std::string& path, const char* caller) {
  CheckRecordPath(path.c_str(), caller);
  return SpKey128Hash(kSpObjectRecordClass, path);
}

uint64_t CommonCacheMetadataMap::NextCacheTransId() {
  SharePersist* store = Store();
  return store ? store->NextTransID() : 1;
}

void CommonCacheMetadataMap::SetBaseExpiryPeriod(uint64_t ms) { SetExpiryBasePeriod(ms); }
void CommonCacheMetadataMap::SetStoreFolderList(const std::string& folders) { SetMetadataDBFolderList(folders); }
void CommonCacheMetadataMap::SetStoreGcParameters(int32_t steps, int32_t keys) { SetCollectionLimits(steps, keys); }

namespace {

PendingSizeCell Register(std::map<SpKey128, PendingSizeCell, SpKey128Less>& table, const SpKey128& key,
                         uint64_t value) {
  // A replaced cell lives on with its holders; only the table forgets it.
  auto& slot = table[key];
  // A new cell is made instead of storing into the old one, so an earlier writer still updating
  // its own cell cannot change the new writer's size. Callers hold tableMutex_.
  slot = std::make_shared<std::atomic<uint64_t>>(value);
  return slot;
}

}  // namespace

PendingSizeCell CommonCacheMetadataMap::RegisterOpenWriter(const SpKey128& key, uint64_t value) {
  std::lock_guard<std::mutex> hold(tableMutex_);
  PendingSizeCell cell = Register(pendingSizes_, key, value);
  // Keeps an atomic total of both tables that can be read without the mutex. It is recomputed
  // under the lock after each change; a key present in both tables counts twice.
  sizeCells_.store(pendingSizes_.size() + openWriters_.size(), std::memory_order_release);
  return cell;
}

PendingSizeCell CommonCacheMetadataMap::RegisterOpenWriterSecondary(const SpKey128& key, uint64_t value) {
  std::lock_guard<std::mutex> hold(tableMutex_);
  PendingSizeCell cell = Register(openWriters_, key, value);
  sizeCells_.store(pendingSizes_.size() + openWriters_.size(), std::memory_order_release);
  return cell;
}

int64_t CommonCacheMetadataMap::GetPendingSize(const SpKey128& key) {
  std::lock_guard<std::mutex> hold(tableMutex_);
  auto it = pendingSizes_.find(key);
  // -1 means no cell is registered, as distinct from a registered size of 0.
  return it == pendingSizes_.end() ? -1 : static_cast<int64_t>(it->second->load());
}

int64_t CommonCacheMetadataMap::GetOpenWriterSize(const SpKey128& key) {
  std::lock_guard<std::mutex> hold(tableMutex_);
  auto it = openWriters_.find(key);
  return it == openWriters_.end() ? -1 : static_cast<int64_t>(it->second->load());
}

// Clears the key from both tables, not just the pending one; an absent key is harmless. Writers
// that still hold a cell can go on using it, but lookups no longer find it.
void CommonCacheMetadataMap::ErasePendingSize(const SpKey128& key) {
  std::lock_guard<std::mutex> hold(tableMutex_);
  pendingSizes_.erase(key);
  openWriters_.erase(key);
  sizeCells_.store(pendingSizes_.size() + openWriters_.size(), std::memory_order_release);
}
