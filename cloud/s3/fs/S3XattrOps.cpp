// S3's own control attributes, beside the ones every cloud answers
// (ObjectXattrOps.cpp): "user.lv.isPinned" asks about and sets the pins
// of objects in the disk cache; "user.lv.dircacheReset" is a cache reset
// too; "user.lv.TrackChanges" registers a watcher of other machines'
// changes.
#include <errno.h>

#include <chrono>
#include <cstring>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3DiskCachePins.h"
#include "common/CloudLog.h"
#include "metacache/S3CachedMetadata.h"

namespace {

constexpr char kFunctionText[] = "virtual bool S3ClientFS::getXattr(const char *, const char *, void *, size_t *)";
constexpr char kPinnedName[] = "user.lv.isPinned";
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
  if (!path || !name || strcmp(name, kPinnedName) != 0) return ObjectClientFS::getXattr(path, name, buffer, size);
  const int saved = errno;
  S3PinCache& pins = pins_ ? *pins_ : ProcessPins();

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

void S3ClientFS::AfterCacheReset(const std::string& uri) { (void)Manager().DropClient(uri); }

bool S3ClientFS::TrackChanges(const std::string& uri) {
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

bool S3ClientFS::SetOtherXattr(const char* path, const std::string& uri, const std::string& attribute,
                               const void* value, size_t size) {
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
