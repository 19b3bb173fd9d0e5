#include "launcher/CodePatchDatabase.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/CacheHome.h"
#include "common/Folders.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SharePersistPimpl.h"

namespace {

// The packed layout's offsets.
constexpr size_t kHeaderSize = 24;  // class, size, transaction id, n, value size, site size, L
constexpr size_t kValueSize = 5;
constexpr size_t kTrailerSize = 16;  // marker, n, class, 0
constexpr size_t kFixedSize = kHeaderSize + kValueSize + kTrailerSize;  // 45
static_assert(kFixedSize == 45);

template <typename T>
void Store(std::vector<uint8_t>& out, size_t at, T value) {
  memcpy(out.data() + at, &value, sizeof value);
}

template <typename T>
T Load(const uint8_t* record, size_t at) {
  T value;
  memcpy(&value, record + at, sizeof value);
  return value;
}

std::mutex g_pathMutex;
std::string* g_path = nullptr;  // computed once, for the process's life

struct PatchStore {
  SharePersist* store = nullptr;
  int status = DB_NOTSTARTED;
  long launcherTid = 0;
  SpStateNotes notes;
};

SharePersist* PatchStoreInstance() {
  static PatchStore* holder = [] {
    auto* made = new PatchStore;  // for the process's life
    made->launcherTid = syscall(SYS_gettid);
    made->store = new SharePersist(OpenPatchDatabase(), &made->status);
    pthread_atfork([] { SharePersist::pthread_atfork_prepare(PatchStoreInstance()); },
                   [] { SharePersist::pthread_atfork_parent(PatchStoreInstance()); },
                   [] { SharePersist::pthread_atfork_child(PatchStoreInstance()); });
    return made;
  }();
  if (!holder->store->Good())
    NoteUnusableStore(*holder->store, holder->status, holder->launcherTid, holder->notes);
  return holder->store;
}

}  // namespace

std::vector<uint8_t> PackPatchRecordSet(const CodePatchRecordSet& set, uint64_t transId) {
  const size_t identityLength = set.identity.size();
  const size_t n = set.sites.size();
  const size_t size = kFixedSize + identityLength + kStoredPatchLocSize * n;
  std::vector<uint8_t> out(size);
  Store<uint32_t>(out, 0, kCodePatchRecordClass);
  Store<uint32_t>(out, 4, static_cast<uint32_t>(size));
  Store<uint64_t>(out, 8, transId);
  Store<uint32_t>(out, 16, static_cast<uint32_t>(n));
  Store<uint8_t>(out, 20, kValueSize);
  Store<uint8_t>(out, 21, kStoredPatchLocSize);
  Store<uint16_t>(out, 22, static_cast<uint16_t>(identityLength));
  if (identityLength) memcpy(out.data() + kHeaderSize, set.identity.data(), identityLength);
  size_t at = kHeaderSize + identityLength;
  Store<int32_t>(out, at, set.state);
  Store<uint8_t>(out, at + 4, set.reserved);
  at += kValueSize;
  for (const PatchLoc& site : set.sites) {
    memcpy(out.data() + at, &site, kStoredPatchLocSize);
    at += kStoredPatchLocSize;
  }
  Store<uint32_t>(out, at, kCodePatchTrailer);
  Store<uint32_t>(out, at + 4, static_cast<uint32_t>(n));
  Store<uint32_t>(out, at + 8, kCodePatchRecordClass);
  Store<uint32_t>(out, at + 12, 0);
  return out;
}

CodePatchRecordSet* UnpackPatchRecordSet(const uint8_t* record, size_t recordSize) {
  if (recordSize < kHeaderSize) throw UnPackException();
  const uint32_t n = Load<uint32_t>(record, 16);
  const size_t valueSize = record[20];
  const size_t siteSize = record[21];
  const size_t identityLength = Load<uint16_t>(record, 22);
  if (n >= 0x80000000u || valueSize > 8 || siteSize > sizeof(PatchLoc)) throw UnPackException();
  const size_t end = kHeaderSize + identityLength + valueSize + siteSize * n;
  if (end > recordSize) throw UnPackException();

  auto set = std::make_unique<CodePatchRecordSet>();
  set->identity.assign(record + kHeaderSize, record + kHeaderSize + identityLength);
  size_t at = kHeaderSize + identityLength;
  uint8_t value[8] = {};
  memcpy(value, record + at, valueSize);
  memcpy(&set->state, value, 4);
  set->reserved = value[4];
  at += valueSize;
  set->sites.reserve(n);
  for (uint32_t i = 0; i < n; ++i, at += siteSize) {
    // A shorter stored site reads zeros for the fields it lacks.
    uint8_t bytes[sizeof(PatchLoc)] = {};
    memcpy(bytes, record + at, siteSize);
    PatchLoc site;
    memcpy(&site, bytes, sizeof site);
    if (site.type > kPatchShortPost) throw UnPackException();
    set->sites.push_back(site);
  }
  return set.release();
}

std::string PatchDatabaseName() {
  char host[129] = {};
  if (gethostname(host, 128) != 0) strcpy(host, "?");
  return std::string("tavo.patchloc.db64.uid.") + host + "." + std::to_string(getuid()) + "." +
         std::to_string(geteuid());
}

std::string OpenPatchDatabase() {
  std::lock_guard<std::mutex> guard(g_pathMutex);
  if (g_path) return *g_path;
  std::string path;
  // Only a folder of ours alone: the private cache home, else the per-user
  // temporary folder. Each level below it must be private too.
  std::string folder = CacheBaseFolder(0700);
  if (!folder.empty() && SharePersistPimpl::IsLocalFileSystemForDB(folder)) {
    std::string top = folder + PatchDatabaseName();
    std::string persist = top + "/persist";
    if (MakePrivateDir(top) == 1 && MakePrivateDir(persist) == 1) path = persist;
  }
  g_path = new std::string(path);
  return *g_path;
}

CodePatchRecordSet* LoadPatchRecordSet(const uint8_t* identity, size_t length) {
  SpKey128 key = SpKey128Hash(kCodePatchRecordClass, reinterpret_cast<const char*>(identity), length);
  SharePersist* store = PatchStoreInstance();
  if (!store->Good()) return nullptr;
  SpRecordRef found = store->GetRecord(key);
  if (!found.record) return nullptr;
  const uint32_t word = found.record->objectClass;
  if ((word & kSpClassMask) != kCodePatchRecordClass || ((word >> 24) & 15) == kSpVariantAbsent)
    return nullptr;
  try {
    return UnpackPatchRecordSet(reinterpret_cast<const uint8_t*>(found.record),
                                found.record->maxRecordSize);
  } catch (const UnPackException&) {
    return nullptr;  // swept and stored again under the same key
  }
}

void StorePatchRecordSet(const CodePatchRecordSet& set, const uint8_t* identity, size_t length) {
  SharePersist* store = PatchStoreInstance();
  if (!store->Good()) return;
  CodePatchRecordSet keyed = set;
  keyed.identity.assign(identity, identity + length);
  std::vector<uint8_t> packed = PackPatchRecordSet(keyed, store->NextTransID());
  SpKey128 key = SpKey128Hash(kCodePatchRecordClass, reinterpret_cast<const char*>(identity), length);
  WriteSession session = store->BeginWriteSession(Load<uint64_t>(packed.data(), 8), "CodePatchDBRecord");
  if (session.HasTxn())
    (void)session.PutCounted(key, reinterpret_cast<const SpRecordBase*>(packed.data()));
}
