// The cache-checking test back end: each operation is compared with what
// the metadata cache believed before it, and the cache is told what
// happened the way the cloud file systems tell it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clientfs/TestCloudClient.h"
#include "clientfs/TestLocalClientFS.h"
#include "clientfs/TestLocalClientFile.h"
#include "clientfs/TestLocalPath.h"
#include "common/EnvMap.h"
#include "libc/RealFunctions.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataMapAdaptors.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

namespace {

using S = CacheState;

// A file opened for writing keeps its path's cache entry up to date.
class CacheCheckedFile final : public TestMinWrapLocalClientFile {
 public:
  CacheCheckedFile(std::unique_ptr<HandleClientFile> inner, int flags, SpPathKeys keys)
      : TestMinWrapLocalClientFile(std::move(inner), flags), keys_(std::move(keys)) {}

  int close() override {
    int64_t written = transferred();
    if (written != 0) {
      (void)keys_.UpdateSizeAndMTime(written, 0, 0, 2);
      return inner_->close();
    }
    std::string name = inner_->name();
    int flags = openFlags();
    bool emptyCreate = (flags & (O_CREAT | O_TRUNC)) && !(stateFlags() & 0x02) && !name.empty();
    int result = inner_->close();
    // A created or truncated file that received no data must exist, empty.
    if (emptyCreate) {
      LocalClientFS local(nullptr);
      if (std::unique_ptr<ClientFile> again = local.open(name.c_str(), flags & ~O_EXCL, 0777)) (void)again->close();
    }
    (void)keys_.UpdateSizeAndMTime(0, 0, 0, 2);
    return result;
  }

 private:
  SpPathKeys keys_;
};

bool IsOneOf(CacheState state, std::initializer_list<CacheState> states) {
  for (CacheState s : states)
    if (state == s) return true;
  return false;
}

// Prints the message when print; the operation fails when fail.
bool Report(bool print, bool fail, const char* format, va_list args) {
  if (print) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    real_fputs(text, stderr);
    real_fflush(stderr);
  }
  if (fail) errno = ENOTRECOVERABLE;
  return fail;
}

}  // namespace

const char* CacheStateName(CacheState state) {
  switch (state) {
    case S::UNCERTAIN: return "UNCERTAIN";
    case S::DEFINITELY_MISSING: return "DEFINITELY_MISSING";
    case S::FOUND_DIR: return "FOUND_DIR";
    case S::FOUND_DIR_EMPTY: return "FOUND_DIR_EMPTY";
    case S::FOUND_DIR_FULL: return "FOUND_DIR_FULL";
    case S::FOUND_DIR_OUTOFDATE: return "FOUND_DIR_OUTOFDATE";
    case S::FOUND_FILE: return "FOUND_FILE";
  }
  return "<CacheState::unmapped>";
}

bool ReportCacheMismatch(const char* format, ...) {
  const char* setting = GetEnv("TEST_FAIL_CACHE");
  bool print = !setting || setting[0] == '1';
  bool fail = setting && setting[0] != '0';
  va_list args;
  va_start(args, format);
  bool failed = Report(print, fail, format, args);
  va_end(args);
  return failed;
}

bool ReportCacheDifference(const char* format, ...) {
  const char* setting = GetEnv("TEST_FAIL_CACHE");
  bool print = !setting || setting[0] == '1';
  bool fail = setting && std::strcmp(setting, "value") == 0;
  va_list args;
  va_start(args, format);
  bool failed = Report(print, fail, format, args);
  va_end(args);
  return failed;
}

namespace {
std::atomic<TestCacheFactory> g_cacheFactory{nullptr};
}  // namespace

void SetTestCacheFactory(TestCacheFactory factory) { g_cacheFactory.store(factory); }

TestCacheWrapLocalClientFS::~TestCacheWrapLocalClientFS() { delete cache_.exchange(nullptr); }

TestCacheView* TestCacheWrapLocalClientFS::Cache() {
  TestCacheView* cache = cache_.load();
  if (cache) return cache;
  TestCacheFactory factory = g_cacheFactory.load();
  if (!factory) return nullptr;
  TestCacheView* made = factory(store_);
  if (cache_.compare_exchange_strong(cache, made)) return made;
  delete made;  // another thread stored its cache first
  return cache;
}

std::shared_ptr<CloudClient> TestCacheWrapLocalClientFS::MakeClient() {
  auto client = std::make_shared<TestCloudClient>(this, &local_);
  client->credentials.bucket.assign(1, '?');  // (GCC 12 warns falsely on assigning a literal here)
  return client;
}

CacheState TestCacheWrapLocalClientFS::GetCacheState(const std::string& uri, bool listing) {
  // The bucket itself has no record of its own to ask about.
  CLOUDURI location = ParseTestCloudUri(uri);
  if (location.prefix.empty() && location.name.empty()) return S::UNCERTAIN;
  TestCacheView* cache = Cache();
  if (!cache) return S::UNCERTAIN;
  StatInfoResult answer = cache->LookupStat(uri, nullptr, StatNoFetchOnAgain);
  if (!answer.record) return answer.flagsOrErrno == EAGAIN ? S::UNCERTAIN : S::DEFINITELY_MISSING;
  if (answer.record->kind != CloudList::kDirectory) return S::FOUND_FILE;
  if (!listing) return S::FOUND_DIR;
  int count = cache->ListEntries(uri, nullptr, nullptr);
  if (count == 0) return S::FOUND_DIR_EMPTY;
  return count < 0 ? S::FOUND_DIR_OUTOFDATE : S::FOUND_DIR_FULL;
}

int TestCacheWrapLocalClientFS::remove(const char* path) {
  if (!Cache()) return TestMinWrapLocalClientFS::remove(path);
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return -1;
  std::string uri = ToUriString(path);
  CacheState state = GetCacheState(uri, false);
  CommonCacheMetadataMap& map = Cache()->Map();
  if (local_.remove(mapped) != 0) {
    int error = errno;
    if (state != S::UNCERTAIN) {
      bool failed = false;
      if ((error == ENOENT || error == ENOTDIR) && state != S::DEFINITELY_MISSING)
        failed = ReportCacheMismatch("rm '%s' failed ENOENT, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      else if (error == EISDIR && state != S::FOUND_DIR)
        failed = ReportCacheMismatch("rm '%s' failed EISDIR, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      if (failed) return -1;
    }
    (void)MetadataCacheMakeExpired(map, map.NextCacheTransId(), uri, 1);
    errno = EINVAL;
    return -1;
  }
  if (!IsOneOf(state, {S::UNCERTAIN, S::FOUND_FILE}) &&
      ReportCacheMismatch("rm '%s' successful, but cache state did not expect that - state %s\n", uri.c_str(),
                          CacheStateName(state)))
    return -1;
  (void)MetadataCacheDeleteObject(map, map.NextCacheTransId(), uri, 3, 4, 0);
  return 0;
}

int TestCacheWrapLocalClientFS::mkdir(const char* path, mode_t mode) {
  if (!Cache()) return TestMinWrapLocalClientFS::mkdir(path, mode);
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return -1;
  std::string uri = ToUriString(path);
  CacheState state = GetCacheState(uri, false);
  if (local_.mkdir(mapped, mode) == 0) {
    if (!IsOneOf(state, {S::DEFINITELY_MISSING, S::UNCERTAIN}) &&
        ReportCacheMismatch("mkdir '%s' succeeded, but cache state did not expect that - state %s\n", uri.c_str(),
                            CacheStateName(state)))
      return -1;
    (void)Cache()->RecordCreatedDirectory(uri);
    return 0;
  }
  int error = errno;
  if (state != S::UNCERTAIN) {
    bool failed = false;
    if (error == EEXIST && !IsOneOf(state, {S::FOUND_DIR, S::FOUND_FILE}))
      failed = ReportCacheMismatch("mkdir '%s' failed EEXIST, but cache state did not expect that - state %s\n",
                                   uri.c_str(), CacheStateName(state));
    else if ((error == ENOENT || error == ENOTDIR) && state != S::DEFINITELY_MISSING)
      failed = ReportCacheMismatch("mkdir '%s' failed ENOENT, but cache state did not expect that - state %s\n",
                                   uri.c_str(), CacheStateName(state));
    if (failed) return -1;
  }
  errno = error;
  return -1;
}

int TestCacheWrapLocalClientFS::rmdir(const char* path) {
  if (!Cache()) return TestMinWrapLocalClientFS::rmdir(path);
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return -1;
  std::string uri = ToUriString(path);
  CacheState state = GetCacheState(uri, true);
  CommonCacheMetadataMap& map = Cache()->Map();
  if (local_.rmdir(mapped) != 0) {
    int error = errno;
    if (state != S::UNCERTAIN) {
      bool failed = false;
      if (error == ENOTEMPTY && !IsOneOf(state, {S::FOUND_DIR_FULL, S::FOUND_DIR_OUTOFDATE}))
        failed = ReportCacheMismatch("rmdir '%s' failed ENOTEMPTY, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      else if (error == ENOTDIR && state != S::FOUND_FILE)
        failed = ReportCacheMismatch("rmdir '%s' failed ENOTDIR, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      else if (error == ENOENT && state != S::DEFINITELY_MISSING)
        failed = ReportCacheMismatch("rmdir '%s' failed ENOENT, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      if (failed) return -1;
    }
    (void)MetadataCacheMakeExpired(map, map.NextCacheTransId(), uri, 1);
    errno = error;
    return -1;
  }
  if (!IsOneOf(state, {S::UNCERTAIN, S::FOUND_DIR_EMPTY, S::FOUND_DIR_OUTOFDATE}) &&
      ReportCacheMismatch("rmdir '%s' succeeded, but cache state did not expect that - state %s\n", uri.c_str(),
                          CacheStateName(state)))
    return -1;
  (void)MetadataCacheDeleteObject(map, map.NextCacheTransId(), uri, 0, 4, 0);
  return 0;
}

namespace {

// Whether a failed rename with this errno agrees with the states F (from)
// and T (to); the message to report when not (null: nothing to check).
const char* RenameFailureMismatch(int error, CacheState from, CacheState to) {
  bool fromKnown = !IsOneOf(from, {S::DEFINITELY_MISSING, S::UNCERTAIN});
  bool toKnown = !IsOneOf(to, {S::DEFINITELY_MISSING, S::UNCERTAIN});
  switch (error) {
    case ENOENT:
      if (!fromKnown || !toKnown) return nullptr;
      return "rename '%s' '%s' failed ENOENT , but cache state did not expect that - state %s %s\n";
    case EEXIST:
    case ENOTEMPTY:
      if (IsOneOf(to, {S::UNCERTAIN, S::FOUND_DIR_FULL, S::FOUND_DIR_OUTOFDATE}) ||
          IsOneOf(from, {S::FOUND_DIR, S::UNCERTAIN}))
        return nullptr;
      return "rename '%s' '%s' failed (target) ENOTEMPTY, but cache state did not expect that - state %s %s\n";
    case ENOTDIR:
      if (from == S::FOUND_FILE && toKnown)
        return "rename '%s' '%s' failed (path) ENOTDIR, but cache state did not expect that - state %s %s\n";
      if (from == S::FOUND_DIR && !IsOneOf(to, {S::UNCERTAIN, S::FOUND_FILE})) return nullptr;
      return "rename '%s' '%s' failed (target) ENOTDIR, but cache state did not expect that - state %s %s\n";
    case EISDIR:
      if (from == S::FOUND_FILE && !IsOneOf(to, {S::DEFINITELY_MISSING, S::FOUND_FILE})) return nullptr;
      return "rename '%s' '%s' failed (target) EISDIR , but cache state did not expect that - state %s %s\n";
    default:
      return nullptr;
  }
}

bool RenameSuccessAgrees(CacheState from, CacheState to) {
  switch (from) {
    case S::UNCERTAIN: return to == S::FOUND_DIR_FULL;
    case S::FOUND_FILE: return IsOneOf(to, {S::UNCERTAIN, S::DEFINITELY_MISSING, S::FOUND_FILE});
    case S::FOUND_DIR: return !IsOneOf(to, {S::FOUND_FILE, S::FOUND_DIR_FULL});
    default: return false;
  }
}

}  // namespace

int TestCacheWrapLocalClientFS::rename(const char* from, const char* to, bool noReplace) {
  if (!Cache()) return TestMinWrapLocalClientFS::rename(from, to, noReplace);
  std::string fromUri = ToUriString(from), toUri = ToUriString(to);
  CacheState fromState = GetCacheState(fromUri, false);
  CacheState toState = GetCacheState(toUri, true);
  int result = local_.rename(LocalPathOf(from), LocalPathOf(to), noReplace);
  const char* mismatch = nullptr;
  if (result != 0) {
    int error = errno;
    mismatch = RenameFailureMismatch(error, fromState, toState);
    errno = error;
  } else {
    if (!RenameSuccessAgrees(fromState, toState))
      mismatch = "rename '%s' '%s' succeeded, but cache state did not expect that - state %s %s\n";
    // The cache must follow the move, or every later operation on either
    // name would be reported as a disagreement.
    CommonCacheMetadataMap& map = Cache()->Map();
    (void)map.InsertCopy(map.NextCacheTransId(), fromUri, toUri, true, 0);
  }
  if (mismatch) {
    int error = errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (ReportCacheMismatch(mismatch, fromUri.c_str(), toUri.c_str(), CacheStateName(fromState),
                            CacheStateName(toState)))
      return -1;
#pragma GCC diagnostic pop
    errno = error;
  }
  return result;
}

std::unique_ptr<ClientFile> TestCacheWrapLocalClientFS::open(const char* path, int flags, mode_t mode) {
  if (!Cache()) return TestMinWrapLocalClientFS::open(path, flags, mode);
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return nullptr;
  std::string uri = ToUriString(path);
  CacheState state = GetCacheState(uri, false);
  // Directories are never opened as files: programs then list them
  // through the directory calls, as on the minimal back end.
  struct stat st;
  bool found = local_.stat(mapped, &st, !(flags & O_NOFOLLOW), nullptr) == 0;
  std::unique_ptr<HandleClientFile> inner;
  if (found && S_ISDIR(st.st_mode))
    errno = EISDIR;
  else if (flags & (O_DIRECTORY | O_PATH))
    errno = found ? ENOTDIR : ENOENT;
  else
    inner = AsHandle(local_.open(mapped, flags, mode));
  if (!inner) {
    int error = errno;
    if (state != S::UNCERTAIN) {
      bool failed = false;
      if ((error == ENOENT || error == ENOTDIR) && state != S::DEFINITELY_MISSING)
        failed = ReportCacheMismatch("open '%s' failed ENOENT, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      else if (error == EEXIST && state != S::FOUND_FILE)
        failed = ReportCacheMismatch("open '%s' failed EEXIST, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      else if (error == EISDIR && state != S::FOUND_DIR)
        failed = ReportCacheMismatch("open '%s' failed EISDIR, but cache state did not expect that - state %s\n",
                                     uri.c_str(), CacheStateName(state));
      if (failed) return nullptr;
    }
    errno = error;
    return nullptr;
  }
  int access = flags & O_ACCMODE;
  if ((access == O_RDONLY || !(flags & O_CREAT)) && !IsOneOf(state, {S::UNCERTAIN, S::FOUND_FILE}) &&
      ReportCacheMismatch("open '%s' successful for O_RDONLY/~O_CREAT, when file should already exist, but cache "
                          "state did not expect that - state %s\n",
                          uri.c_str(), CacheStateName(state)))
    return nullptr;
  if ((flags & O_EXCL) && !IsOneOf(state, {S::DEFINITELY_MISSING, S::UNCERTAIN}) &&
      ReportCacheMismatch("open '%s' successful for O_EXCL, when file should not exist, but cache state did not "
                          "expect that - state %s\n",
                          uri.c_str(), CacheStateName(state)))
    return nullptr;
  if (access == O_RDONLY) return std::make_unique<TestMinWrapLocalClientFile>(std::move(inner), flags);
  CommonCacheMetadataMap& map = Cache()->Map();
  (void)MetadataCacheAddFilePlaceHolder(map, map.NextCacheTransId(), uri,
                                        (flags & O_TRUNC) || state != S::FOUND_FILE);
  return std::make_unique<CacheCheckedFile>(std::move(inner), flags, SpPathKeys(&Cache()->Map(), uri));
}

int TestCacheWrapLocalClientFS::stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) {
  if (!Cache()) return TestMinWrapLocalClientFS::stat(path, st, follow, backEndFlag);
  if (backEndFlag) *backEndFlag = false;
  const char* mapped = LocalPathOf(path);
  if (IsRoot(mapped)) return TestMinWrapLocalClientFS::stat(path, st, follow, nullptr);
  std::string uri = ToUriString(path);
  StatInfoResult answer = Cache()->LookupStat(uri, MakeClient(), StatNoFetchOnAgain);
  if (local_.stat(mapped, st, follow, nullptr) != 0) {
    int error = errno;
    if (answer.record && ReportCacheMismatch("stat '%s' failed, but cache did find record.\n", uri.c_str()))
      return -1;
    errno = error;
    return -1;
  }
  st->st_dev = DeviceNumber();
  const CloudList::RecordPtr& record = answer.record;
  if (!record) {
    if (answer.flagsOrErrno != EAGAIN)
      return ReportCacheMismatch("stat '%s' succeeded, but cache failed to find record.\n", uri.c_str()) ? -1 : 0;
    // The cache does not know the path: teach it what the folder holds.
    CloudList::RecordPtr learned;
    if (S_ISDIR(st->st_mode)) {
      std::string dirUri = uri.back() == '/' ? uri : uri + "/";
      std::string name = dirUri.substr(0, dirUri.size() - 1);
      name.erase(0, name.rfind('/') + 1);
      learned = CloudList::MakeTransportRecord(CloudList::kDirectory, dirUri, name, "", 0, 0);
    } else {
      learned = CloudList::MakeTransportRecord(CloudList::kFile, uri, uri.substr(uri.rfind('/')), "",
                                               static_cast<uint64_t>(st->st_size),
                                               static_cast<uint64_t>(st->st_ctime) * 1000);
    }
    CommonCacheMetadataMap& map = Cache()->Map();
    (void)MetadataCacheAddFileEntry(map, map.NextCacheTransId(), learned);
    return 0;
  }
  bool cachedDir = record->kind == CloudList::kDirectory;
  if (S_ISDIR(st->st_mode) != cachedDir &&
      ReportCacheMismatch("stat '%s' succeeded, but cache type differs %03o vs %c.\n", uri.c_str(),
                          static_cast<unsigned>(st->st_mode), record->kind))
    return -1;
  if (cachedDir) return 0;
  bool failed = false;
  if (static_cast<uint64_t>(st->st_size) != record->size)
    failed = ReportCacheDifference("stat '%s' succeeded, but cached file size differs %lli vs %lli \n", uri.c_str(),
                                   static_cast<long long>(st->st_size), static_cast<long long>(record->size));
  const CloudList::TransportStat* block = record->GetStat();
  // The modification time: a rename in the local folder also moves the
  // file's change time on, which the cache of a moved object keeps from
  // before (a false difference whenever the move falls in a later second).
  // A closed file is stamped with its close time, as an object is with its
  // upload's; the local file keeps its last write's, which may fall in the
  // second before.
  const long long cachedLead = block ? static_cast<long long>(block->mtime.seconds) - st->st_mtime : 0;
  if (block && cachedLead != 0 && cachedLead != 1)
    failed = ReportCacheDifference("stat '%s' succeeded, but cached file time differs %lli vs %lli \n", uri.c_str(),
                                   static_cast<long long>(st->st_mtime),
                                   static_cast<long long>(block->mtime.seconds)) ||
             failed;
  return failed ? -1 : 0;
}

int TestCacheWrapLocalClientFS::readDir(const char* path, DirEntryList* entries, uint8_t) {
  if (!Cache()) return TestMinWrapLocalClientFS::readDir(path, entries, 0);
  const char* mapped = LocalPathOf(path);
  if (!AcceptPath(path, mapped)) return -1;
  if (!*path || std::strcmp(path, "/") == 0) {
    if (!entries) return 1;
    return ListSpecial(path, mapped, entries);
  }
  // The cache counts the entries; a listing answers 0 as every back end's does.
  return Cache()->ListEntries(ToUriString(path), entries, MakeClient()) < 0 ? -1 : 0;
}

std::string TestCacheWrapLocalClientFS::readlink(const char* path, bool* isHardLink) {
  if (!AcceptPath(path, LocalPathOf(path))) return {};
  return TestMinWrapLocalClientFS::readlink(path, isHardLink);
}

bool TestCacheWrapLocalClientFS::setXattr(const char* path, const char* name, const void* value, size_t size,
                                          int) {
  if (!AcceptPath(path, LocalPathOf(path))) return false;
  if (!name || !*name) {
    errno = EINVAL;
    return false;
  }
  if (std::strcmp(name, "lv.dircacheReset") != 0 && std::strcmp(name, "user.lv.dircacheReset") != 0) {
    errno = EOPNOTSUPP;
    return false;
  }
  TestCacheView* cache = Cache();
  if (!cache) return TestMinWrapLocalClientFS::setXattr(path, name, value, size, 0);
  // Uploads still running would teach the cache again what is cleared.
  if (WriteCache* uploads = WriteCache::Instance()) uploads->WaitGeneralPoolIdle();
  int bucketDepth = path[0] == '&' ? 2 : 1;
  return cache->Map().ParseClearCacheScope(static_cast<const char*>(value), size, ToUriString(path), bucketDepth) >= 0;
}
