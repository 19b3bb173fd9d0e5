// Extended attributes of S3 paths: the file system keeps none of its own,
// so the calls serve as a control channel. Reading "user.lv." names asks
// about pins, bucket membership and the room left for a path; writing them
// pins objects into the disk cache, clears caches or prints the POSIX
// attribute trace. POSIX ACL names and ordinary names are refused.
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3DiskCachePins.h"
#include "cloud/s3/fs/S3XattrTrace.h"
#include "common/CloudLog.h"
#include "consolidation/AttributeRecordParsing.h"
#include "libc/RealFunctions.h"
#include "metacache/S3CachedMetadata.h"
#include "upload/WriteCache.h"

namespace {

constexpr char kFunctionText[] = "virtual bool S3ClientFS::getXattr(const char *, const char *, void *, size_t *)";
constexpr char kPinnedName[] = "user.lv.isPinned";
constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";

// Stores value as an integer of `width` bytes (2, 4 or 8), in host order.
void StoreInteger(void* buffer, uint64_t value, size_t width) {
  if (width == 2) {
    const auto v = static_cast<uint16_t>(value);
    memcpy(buffer, &v, 2);
  } else if (width == 4) {
    const auto v = static_cast<uint32_t>(value);
    memcpy(buffer, &v, 4);
  } else {
    memcpy(buffer, &value, 8);
  }
}

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

DiskCachePins& ProcessPins() {
  static DiskCachePins pins;
  return pins;
}

}  // namespace

const char* PinStateWord(int state) {
  switch (state) {
    case kPinNotCached:
    case kPinHot:
    case kPinUnpinned:
      return "unpinned";
    case kPinInProgress:
      return "in progress";
    case kPinPinned:
      return "pinned";
    case kPinParentPinned:
      return "parent pinned";
    case kPinReset:
      return "reset";
    default:
      return "invalid";
  }
}

bool S3ClientFS::getXattr(const char* path, const char* name, void* buffer, size_t* size) {
  const int saved = errno;
  const std::string attribute = name ? name : "";
  S3PinCache& pins = pins_ ? *pins_ : ProcessPins();

  if (attribute == "user.lv.qkmanBucket") {
    std::string text = path ? path : "";
    if (text.compare(0, 5, "s3://") == 0) text.erase(0, 5);
    const size_t slash = text.find('/');
    if (text.size() < 2 || slash == std::string::npos) {
      errno = EINVAL;
      return false;
    }
    const std::string bucket = text.substr(0, slash);
    const std::string root = ToUriString("/");
    std::shared_ptr<S3Client> client = ClientFor(root, true);
    if (!client) {
      errno = EINVAL;
      return false;
    }
    DirEntryList buckets;
    if (Cache().ListDirectory(root, &buckets, client, false) < 0) return false;
    if (!buffer || !size || *size == 0) {
      if (size) *size = 4;
      errno = saved;
      return true;
    }
    memset(buffer, 0, *size);
    for (const auto& entry : buckets) {
      if (!entry || entry->name != bucket) continue;
      if (*size == 2 || *size == 4 || *size == 8)
        StoreInteger(buffer, 1, *size);
      else
        static_cast<uint8_t*>(buffer)[0] = 1;
      break;
    }
    errno = saved;
    return true;
  }

  if (attribute == "user.lv.pathconf_PC_PATH_MAX") {
    const std::string uri = ToUriString(path);
    if (!buffer && size && *size == 0) {
      *size = 4;
      errno = saved;
      return true;
    }
    CLOUDURI location = ParseUri(uri.c_str());
    // The room is the bucket's own element limit less the key: pathconf's
    // name limit is capped at what a directory entry holds, which says
    // nothing about how long a key under this path may grow.
    uint64_t maxElement = 1024;
    if (std::shared_ptr<S3Client> client = ClientFor(uri, false))
      maxElement = static_cast<uint64_t>(client->credentials.max_path_element_size);
    const std::string prefix = location.prefix == "/" ? "" : location.prefix;
    int64_t room = static_cast<int64_t>(maxElement) - static_cast<int64_t>(prefix.size() + location.name.size());
    if (!location.name.empty() && location.name.back() != '/') --room;
    if (room < 2) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (buffer && size) {
      const uint64_t value = static_cast<uint64_t>(room - 1);
      switch (*size) {
        case 1:
          errno = ERANGE;
          return false;
        case 2:
        case 3:
          *size = 2;
          StoreInteger(buffer, value, 2);
          break;
        case 8:
          StoreInteger(buffer, value, 8);
          break;
        case 0:
          *size = 4;
          break;
        default:
          *size = 4;
          StoreInteger(buffer, value, 4);
          break;
      }
      errno = saved;
      return true;
    }
  }

  if (attribute == kPinnedName) {
    std::string uri = ToUriString(path);
    CLOUDURI location = ParseUri(uri.c_str());
    std::shared_ptr<S3Client> client = ClientFor(uri, true);
    bool directory = location.name.empty() ? EndsWithSlash(location.prefix) : EndsWithSlash(location.name);
    if (!directory && !Cache().LookupStatInfo(uri, false, client, 0).record) {
      directory = true;
      uri += '/';
    }
    if (!buffer && size && *size == 0) {
      *size = 16;
      CloudLogPrintf(LOG_TRACE, "%s: path: %s - size of 0, setting expected size (buf: %p, size: %llu)",
                     kFunctionText, path, nullptr, 16ULL);
      errno = saved;
      return true;
    }
    const char* word = "invalid";
    if (!pins.Enabled()) {
      if (buffer && size && *size > 7) {
        memcpy(buffer, word, 7);
        *size = 7;
        CloudLogPrintf(LOG_DEBUG,
                       "[Pinning] Disk cache is disabled. S3ClientFS::getXattr for path %s returned %s OK with "
                       "value '%s'",
                       path, name, word);
        errno = saved;
        return true;
      }
    } else {
      CloudLogPrintf(LOG_TRACE, "[Pinning] S3ClientFS::getXattr for path %s: querying cached state ", path);
      const int state = pins.GetCachedState(uri, directory);
      if (state == kPinInvalid) {
        errno = ENODATA;
        return false;
      }
      CloudLogPrintf(LOG_TRACE, "%s: path: %s - locked disk cache instance %s", kFunctionText, path, uri.c_str());
      word = PinStateWord(state);
      const size_t length = strlen(word);
      if (buffer && size && *size > length) {
        memcpy(buffer, word, length);
        *size = length;
        errno = saved;
        CloudLogPrintf(LOG_TRACE, "[Pinning] S3ClientFS::getXattr for path %s returned %s OK with value '%s'",
                       path, name, word);
        return true;
      }
    }
    CloudLogPrintf(LOG_TRACE, "%s: path: %s - failed buf size check (buf: %p, size: %llu)", kFunctionText, path,
                   buffer, static_cast<unsigned long long>(size ? *size : 0));
    errno = ERANGE;
    return false;
  }

  errno = EOPNOTSUPP;
  return false;
}

bool S3ClientFS::listXattr(const char*, std::vector<std::string>*) { return true; }

bool S3ClientFS::removeXattr(const char* path, const char* name) {
  const int saved = errno;
  std::shared_ptr<S3Client> client = ClientFor(ToUriString(path), false);
  if (!client) {
    errno = ENOENT;
    return false;
  }
  if (!PosixEnabledFor(client->credentials)) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (name && (strcmp(name, kAclAccess) == 0 || strcmp(name, kAclDefault) == 0)) {
    errno = saved;
    return setXattr(path, name, nullptr, 0, 0);
  }
  errno = EOPNOTSUPP;
  return false;
}

bool S3ClientFS::setXattr(const char* path, const char* name, const void* value, size_t size, int) {
  if (!path || !name || !*name) {
    errno = EINVAL;
    return false;
  }
  std::string uri = ToUriString(path);
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) {
    errno = ENOENT;
    return false;
  }
  const std::string attribute = name;

  if (attribute == "lv.dircacheReset" || attribute == "user.lv.dircacheReset") {
    if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
    const int64_t cleared =
        MetadataMap()->ParseClearCacheScope(static_cast<const char*>(value), size, uri, BucketComponentCount(path));
    (void)Manager().DropClient(uri);
    return cleared >= 0;
  }

  if (attribute == "user.lv.posixAttrTrace") {
    const std::string dir = EndsWithSlash(uri) ? uri : uri + "/";
    std::shared_ptr<S3Client> dirClient = ClientFor(dir, true);
    CloudList::RecordList records, attributeRecords;
    (void)Cache().FetchAttributeRecords(dir, records, attributeRecords, dirClient, true);
    std::map<std::string, std::string> aclTexts;
    consolidation::RecordVector links;
    consolidation::PosixMappingTrace trace;
    consolidation::ErrorList errors;
    (void)consolidation::ParseRecords(Manager(), attributeRecords, records, aclTexts, links, dir, &trace, &errors);
    const std::string text = PosixAttributeTraceText(dir, records.size(), attributeRecords.size(), trace, errors);
    (void)real_fwrite(text.data(), 1, text.size(), stdout);
    (void)fflush(stdout);
    return true;
  }

  if (attribute == "user.lv.TrackChanges") {
    // Any value: other machines' changes below the path reach this
    // process's metadata cache from now on.
    auto track = g_trackChangesHook.load();
    if (!track) {
      errno = EOPNOTSUPP;
      return false;
    }
    if (!track(uri)) {
      errno = EIO;  // the bucket's sync info could not be read or made
      return false;
    }
    return true;
  }

  if (!EndsWithSlash(uri) && !fileType(uri.c_str(), true)) uri += '/';
  CLOUDURI location = ParseUri(uri.c_str());
  if (IsBucketRoot(location)) {
    errno = EPERM;
    return false;
  }
  if (attribute != kPinnedName) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (!value || size == 0) {
    errno = EINVAL;
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(value);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7e) {
      errno = EINVAL;
      return false;
    }
  const std::string word(reinterpret_cast<const char*>(bytes), size);
  const int request = ParsePinState(word);
  CloudLogPrintf(LOG_TRACE, "[Pinning] file %s got setxattr with value %s", path, word.c_str());
  if (request != kPinUnpinned && request != kPinInProgress && request != kPinPinned && request != kPinParentPinned &&
      request != kPinReset)
    return false;
  const bool directory = EndsWithSlash(uri) || fileType(uri.c_str(), false);
  return directory ? PinDirectory(path, uri, request) : PinFile(path, uri, request);
}

bool S3ClientFS::PinDirectory(const char* path, const std::string& uri, int request) {
  S3PinCache& pins = pins_ ? *pins_ : ProcessPins();
  CloudLogPrintf(LOG_TRACE, "[Pinning] detected directory operation for %s", path);
  std::shared_ptr<S3PinInstance> instance = pins.GetInstance(uri, true);
  if (!instance) {
    CloudLogPrintf(LOG_WARNING, "[Pinning] Could not lock disk cache instance for path %s", uri.c_str());
    return false;
  }
  const int state = instance->GetCachedState();
  CloudLogPrintf(LOG_TRACE, "[Pinning] directory %s current state: %s, requested: %s", path, PinStateWord(state),
                 PinStateWord(request));
  const std::string copy = uri;
  if (request == kPinInProgress || request == kPinPinned) {
    if (state == kPinPinned) {
      CloudLogPrintf(LOG_TRACE, "[Pinning] directory %s already pinned, returning", path);
      return true;
    }
    instance->SetCachedState(kPinPinned);
    pins.FetchDirectoryInBackground(uri, kPinPinned, [copy](bool success, int files) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Async directory pin completed for %s: %s, %d files processed",
                     copy.c_str(), success ? "success" : "failed", files);
    });
    return true;
  }
  auto unpinDone = [copy](bool success, int files) {
    CloudLogPrintf(LOG_DEBUG, "[Pinning] Async directory unpin completed for %s: %s, %d files processed",
                   copy.c_str(), success ? "success" : "failed", files);
  };
  if (request == kPinUnpinned) {
    instance->SetCachedState(kPinUnpinned);
    pins.FetchDirectoryInBackground(uri, kPinUnpinned, unpinDone);
    return true;
  }
  if (request == kPinReset && state != kPinNotCached) {
    instance->SetCachedState(kPinNotCached);
    pins.FetchDirectoryInBackground(uri, kPinNotCached, unpinDone);
    instance->SetCachedState(kPinNotCached);
    return true;
  }
  CloudLogPrintf(LOG_WARNING, "[Pinning] Invalid pin type requested: %s", PinStateWord(request));
  return false;
}

bool S3ClientFS::PinFile(const char* path, const std::string& uri, int request) {
  S3PinCache& pins = pins_ ? *pins_ : ProcessPins();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<S3PinInstance> instance = pins.GetInstance(uri, false);
  if (!instance || request == kPinParentPinned) {
    CloudLogPrintf(LOG_WARNING, "failed to lock disk cache instance for path %s, cannot set pinning state", path);
    return false;
  }
  CloudLogPrintf(LOG_TRACE, "[Pinning] file %s got weak_ptr to dc instance", path);
  const int state = instance->GetCachedState();
  if (request == kPinInProgress || request == kPinPinned) {
    CloudLogPrintf(LOG_TRACE, "[Pinning] file %s acquired lock on dc instance. dc state: %s", path,
                   PinStateWord(state));
    if (state == kPinInProgress) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] file %s is already being pinned", path);
      return true;
    }
    if (request == kPinPinned && state == kPinPinned) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] file %s is already pinned", path);
      return true;
    }
    CloudLogPrintf(LOG_TRACE, "[Pinning] file %s opening file for bg fetch", path);
    instance->SetCachedState(kPinInProgress);
    std::unique_ptr<ClientFile> file = remoteOpen(path, 0, 0, 0);
    if (!file) {
      // Nothing is fetching: the object must not stay "in progress".
      const int openError = errno;
      instance->SetCachedState(state);
      errno = openError;
      return false;
    }
    instance->StartBackgroundFetch(std::move(file), kPinPinned);
    CloudLogPrintf(LOG_DEBUG, "[Pinning] request %s completed, took %fms", path, MillisecondsSince(start));
    return true;
  }
  if (instance->HasBackgroundFetch()) {
    CloudLogPrintf(LOG_DEBUG, "Cancelling active background fetch for unpinning: %s", path);
    instance->CancelBackgroundFetch();
  }
  instance->Destroy();
  if (request == kPinUnpinned) {
    if (state == kPinParentPinned) instance->SetCachedState(kPinUnpinned);
    CloudLogPrintf(LOG_DEBUG, "Unpinned file %s took %fms to unpin", path, MillisecondsSince(start));
  } else {
    CloudLogPrintf(LOG_DEBUG, "Reseting pinned state for file %s took %fms", path, MillisecondsSince(start));
  }
  return true;
}
