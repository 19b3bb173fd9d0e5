/*
 * Supplies the fallback behaviour of a cloud back end, plus the URI text and key limit helpers
 * built on its virtual hooks. Most operations here simply fail with an errno, while statNew,
 * fileType and GetFileSize work as soon as a back end overrides stat. URI text flows two ways:
 * ToUriString starts from a path, UriText from a parsed location, and both settle on the same form
 * for the root and for paths with their own scheme. The limit checks go from ParseUri through
 * CheckPathLimits and pathconf to KeyWithinLimits.
 */
#include "clientfs/RemoteClientFS.h"

#include <errno.h>
#include <limits.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "clientfs/InodeNumber.h"
#include "readers/ThreadPoolWrapper.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/StringUtils.h"
#include "libc/RealFunctions.h"

namespace {

// The base reports a hook that a back end forgot, so the gap shows.
void ReportMissing(const char* what) { real_fprintf(stderr, "%s not implemented\n", what); }

bool HasScheme(std::string_view path) {
  size_t slash = path.find('/');
  return slash != std::string_view::npos && slash > 0 && path[slash - 1] == ':' &&
         slash + 1 < path.size() && path[slash + 1] == '/';
}

}  // namespace

RemoteClientFS::RemoteClientFS() {
  if (const char* text = GetEnv("TAVO_ETAG_VALID_SECONDS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    // Text without leading digits leaves end at text and keeps the default, as does a zero. Base 0
    // also accepts hexadecimal and octal, and trailing text is ignored, so "30s" gives 30.
    if (end != text && value != 0) {
      etagValidSeconds_ = value;
      CloudLogPrintf(LOG_TRACE, "ETAG validity period is set to %ds\n", static_cast<int>(value));
    }
  }
}

RemoteClientFS::~RemoteClientFS() = default;

bool RemoteClientFS::setXattr(const char*, const char*, const void*, size_t, int) {
  errno = EOPNOTSUPP;
  return false;
}
bool RemoteClientFS::getXattr(const char*, const char*, void*, size_t*) {
  errno = EOPNOTSUPP;
  return false;
}
bool RemoteClientFS::listXattr(const char*, std::vector<std::string>*) {
  errno = EOPNOTSUPP;
  return false;
}
bool RemoteClientFS::removeXattr(const char*, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

std::unique_ptr<NFSFileAttrib> RemoteClientFS::statNew(const char* path) {
  struct stat st;
  if (stat(path, &st, false, nullptr) != 0) return nullptr;
  return std::make_unique<NFSFileAttrib>(NFSFileAttrib::FromStat(st));
}

int RemoteClientFS::stat(const char*, struct stat* st, bool, bool*) {
  if (st) std::memset(st, 0, sizeof *st);
  errno = EOPNOTSUPP;
  return -1;
}

// The stat does not follow links, so a link to a directory is judged as a link. False also covers
// a failed stat and does not prove that the path has the other type.
bool RemoteClientFS::fileType(const char* path, bool fileFlag) {
  struct stat st;
  if (stat(path, &st, false, nullptr) != 0) return false;
  if (!fileFlag) return S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool RemoteClientFS::pathconf(const char*, uint64_t* maxPathLength, uint64_t* maxNameLength) {
  if (maxPathLength) *maxPathLength = 1024;
  if (maxNameLength) *maxNameLength = NAME_MAX;
  return true;
}

bool RemoteClientFS::truncate(const char*, int64_t) {
  errno = EOPNOTSUPP;
  return false;
}

std::string RemoteClientFS::ToUriString(const char* path) {
  // Built in one buffer: every stat makes several of these.
  const std::string_view scheme = SchemeName();
  const bool root = !path || !*path || std::strcmp(path, "/") == 0;
  if (!root && HasScheme(path)) return path;
  std::string uri;
  uri.reserve(scheme.size() + 3 + (root ? 0 : std::strlen(path)));
  uri.append(scheme).append("://");
  if (!root) uri.append(path);
  return uri;
}

int RemoteClientFS::statLocated(const char* path, const std::string&, const CLOUDURI&, struct stat* st, bool follow,
                                bool* backEndFlag) {
  return stat(path, st, follow, backEndFlag);
}

// The root forms answer false even when uri is the bare scheme text, so false means only that no
// match was established.
bool RemoteClientFS::IsUriTextOf(const char* path, std::string_view uri) {
  // What ToUriString makes of path, compared piece by piece.
  const std::string_view text = path ? path : "";
  if (text.empty() || text == "/") return false;
  if (HasScheme(text)) return uri == text;
  const std::string_view scheme = SchemeName();
  // The size test must come first: it keeps the later substr offsets in range, as substr throws
  // past the end. With scheme "s3" and path "b/k", uri must have 2 + 3 + 3 = 8 characters.
  return uri.size() == scheme.size() + 3 + text.size() && uri.substr(0, scheme.size()) == scheme &&
         uri.substr(scheme.size(), 3) == "://" && uri.substr(scheme.size() + 3) == text;
}

// Follows links, so a link yields its target's size. size must not be null; it is set before the
// stat so that a failure never leaves an old value there.
int RemoteClientFS::GetFileSize(const char* path, uint64_t* size) {
  *size = static_cast<uint64_t>(-1);
  struct stat st;
  int result = stat(path, &st, true, nullptr);
  if (result == 0) *size = static_cast<uint64_t>(st.st_size);
  return result;
}

// The error travels inside the tag; errno is left alone.
RemoteClientFS::VersionTag RemoteClientFS::GetVersionTag(const char*) { return {"", ENOSYS}; }

uint64_t RemoteClientFS::DeviceNumber() { return NameCode(SchemeName()); }

bool RemoteClientFS::CloneObjectMetadata(const char*, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

ObjectRemoteMetadataRef RemoteClientFS::DownloadMetadata(const char*) { return nullptr; }

int RemoteClientFS::UploadMetadata(const char*, const ObjectRemoteMetadata&) { return 0; }

CLOUDURI RemoteClientFS::ParseUri(const char*) { return {}; }

int RemoteClientFS::move(const std::string&, const std::string&, int, bool, bool) {
  errno = EOPNOTSUPP;
  return -1;
}

std::string RemoteClientFS::UriText(const CLOUDURI& uri) {
  // ToUriString of the bucket-relative text, made in one buffer that
  // starts with the scheme: every step of a permission walk makes one.
  const std::string_view scheme = SchemeName();
  const size_t head = scheme.size() + 3;
  std::string text;
  text.reserve(head + uri.bucket.size() + 1 + uri.prefix.size() + uri.name.size());
  text.append(scheme).append("://");
  text += uri.bucket;
  if (uri.prefix.empty() || uri.prefix[0] != '/') text += '/';
  text += uri.prefix;
  text += uri.name;
  SettleUriText(text);
  return text;
}

void RemoteClientFS::SettleUriText(std::string& text) {
  const size_t head = SchemeName().size() + 3;
  const std::string_view path = std::string_view(text).substr(head);
  if (path.empty() || path == "/") text.resize(head);  // the scheme root
  else if (HasScheme(path)) text.erase(0, head);
}

std::unique_ptr<ClientFile> RemoteClientFS::physicalOpen(const std::string&, uint64_t, int, mode_t,
                                                         int) {
  ReportMissing("physicalOpen");
  return nullptr;
}

std::unique_ptr<ClientFile> RemoteClientFS::remoteOpenReadAhead(const char*, uint64_t, int,
                                                             ReadAheadPoolSlot&, uint64_t,
                                                             PrefetchGrant&) {
  errno = ENOTSUP;
  return nullptr;
}

int RemoteClientFS::RaiseReadAheadPool(ReadAheadPoolSlot& slot, int64_t n) {
  if (slot.pool && slot.pool->Pool()) {
    slot.pool->Pool()->SetMaxThreadsKeepingRunning(n);
    // Read back instead of storing n, because the pool may keep a higher maximum while its workers
    // run.
    slot.maxThreads = slot.pool->Pool()->MaxThreads();
  } else {
    slot.maxThreads = std::max<int64_t>(n, 1);  // the pool starts with one worker
  }
  return 0;
}

bool RemoteClientFS::UpdateAttributeSubdir(const std::set<std::string>&, const std::vector<std::string>&,
                                           unsigned) {
  ReportMissing("UpdateAttributeSubdir");
  // Set after the report, since writing to standard error can itself change errno.
  errno = EOPNOTSUPP;
  return false;
}

bool RemoteClientFS::AttributeConsolidationCleanupFromRecords(const std::string&, const consolidation::Listing&,
                                                              const consolidation::Listing&, uint64_t, uint64_t) {
  ReportMissing("AttributeConsolidationCleanupFromRecords");
  errno = EOPNOTSUPP;
  return false;
}

int RemoteClientFS::FillConsolidationListing(const std::string&, consolidation::ConsolidationListingQueue&) {
  ReportMissing("FillConsolidationListing");
  errno = EOPNOTSUPP;
  return -1;
}

bool RemoteClientFS::SetConsolidationSet(const std::string& root, uint64_t period, uint64_t offset,
                                         const MaintenanceTick& tick) {
  {
    // Clearing and inserting under one lock keeps other holders of the mutex from seeing an empty
    // set. The lock ends before ConsolidateFromRoot, which an override may implement by taking
    // this non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(consolidationMutex_);
    consolidationSet_.clear();
    consolidationSet_.insert(root);
  }
  return ConsolidateFromRoot(period, offset, tick);
}

void* RemoteClientFS::SetOpaque(void* value) {
  void* previous = opaque_;
  opaque_ = value;
  return previous;
}

// The verdict rests on the back end's ParseUri: the default returns an empty location, which
// passes as a bucket root.
int RemoteClientFS::CheckPathParts(const char* path) {
  return CheckPathLimits(ParseUri(path)) ? 0 : -1;
}

bool RemoteClientFS::KeyIsUtf8(const CLOUDURI& uri) { return StringUtils::IsUtf8(uri.prefix + uri.name); }

bool RemoteClientFS::CheckPathLimits(const CLOUDURI& uri) {
  if ((uri.prefix.empty() || uri.prefix == "/") && uri.name.empty())
    return uri.bucket.size() <= 1024;
  uint64_t maxPath = 0, maxName = 0;
  // The full URI only selects the limits; the lengths compared afterwards are those of the key,
  // without scheme and bucket.
  std::string text = UriText(uri);
  if (!pathconf(text.c_str(), &maxPath, &maxName)) return false;
  return KeyWithinLimits(uri, maxPath, maxName);
}

bool RemoteClientFS::KeyWithinLimits(const CLOUDURI& uri, uint64_t maxPath, uint64_t maxName) {
  std::string key = (uri.prefix == "/" ? std::string() : uri.prefix) + uri.name;
  if (key.size() > maxPath) return false;
  // The total was checked with this slash included, so a 1024-byte key plus a slash exceeds a
  // maxPath of 1024. Only one slash is dropped: "a/b/" is checked as "a" and "b".
  if (!key.empty() && key.back() == '/') key.pop_back();
  size_t start = 0;
  // start may equal the size when the key is empty or still ends in a slash; that last piece has
  // length 0 and passes, and the missing slash then ends the loop.
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    size_t end = slash == std::string::npos ? key.size() : slash;
    if (end - start > maxName) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}
