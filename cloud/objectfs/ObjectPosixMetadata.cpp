// The writers of POSIX attributes that every cloud shares: attribute
// objects in hidden folders and the POSIX pairs on objects, each batch on
// a short-lived pool of the cloud's own name; the cloud gives the single
// requests.
#include "cloud/objectfs/ObjectPosixMetadata.h"

#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include "cloud/objectfs/ObjectClientFS.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"
#include "consolidation/AttributeRecords.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

bool KeepsAttributesOnObjects(Credentials::PosixMode mode) {
  return mode == Credentials::PosixMode::EnabledWithMetadata || mode == Credentials::PosixMode::PermissiveWithMetadata;
}

int32_t ModeWithTypeBits(const AttributeCacheEntry& entry) {
  const bool directory = entry.path.empty() || entry.path.back() == '/';
  return entry.mode | static_cast<int32_t>(directory ? S_IFDIR : S_IFREG);
}

size_t HiddenFolderMarkerAt(const std::string& path) { return path.find(kHiddenFolderMarker); }

bool ObjectClientFS::UpdateAttributeSubdir(const std::set<std::string>& removals,
                                           const std::vector<std::string>& creations, unsigned workers) {
  std::vector<std::function<bool()>> jobs;
  for (const std::string& path : removals) {
    if (HiddenFolderMarkerAt(path) == std::string::npos) continue;
    jobs.emplace_back([this, path] {
      std::shared_ptr<CloudClient> client = CloudClientFor(ToUriString(path.c_str()), true);
      // A failed deletion leaves an object the next consolidation absorbs.
      if (client) DeleteAttributeObject(client, ParseUri(path.c_str()));
      return true;
    });
  }
  for (const std::string& path : creations) {
    const size_t marker = HiddenFolderMarkerAt(path);
    if (marker == std::string::npos) continue;
    // The directory that owns the hidden folder may be gone by now.
    const std::string directory = path.substr(0, marker);
    if (directory.empty() || !fileType(directory.c_str(), false)) continue;
    jobs.emplace_back([this, path] {
      std::shared_ptr<CloudClient> client = CloudClientFor(ToUriString(path.c_str()), true);
      return client && CreateAttributeObject(client, ParseUri(path.c_str())) == 0;
    });
  }
  return RunOnPool(WriterNames().objectPool, workers, jobs);
}

std::vector<AttributeCacheEntry> ObjectClientFS::UpdateObjectMetadataBatch(
    const std::vector<AttributeCacheEntry>& entries, unsigned workers) {
  const AttributeWriterNames names = WriterNames();
  std::vector<char> failed(entries.size(), 0);
  std::vector<std::function<bool()>> jobs;
  for (size_t i = 0; i < entries.size(); ++i)
    jobs.emplace_back([this, &entries, &failed, &names, i] {
      failed[i] =
          UpdateObjectMetadata(entries[i].path, consolidation::PosixMetadataPairs(entries[i], names.metadataKind)) != 0;
      return failed[i] == 0;
    });
  (void)RunOnPool(names.metadataPool, workers, jobs);
  std::vector<AttributeCacheEntry> out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (failed[i]) out.push_back(entries[i]);
  return out;
}

int ObjectClientFS::UpdateObjectMetadata(const std::string& path, const ObjectMetadataPairs& pairs) {
  const int saved = errno;
  const std::string uriText = ToUriString(path.c_str());
  const CLOUDURI uri = ParseUri(uriText.c_str());
  // An upload of the object in progress would put its own metadata last.
  if (WriteCache* writes = WriteCache::Instance())
    writes->SynchronizeWait(uri, SpPathKeys(&ObjectCache().map, uriText));
  std::shared_ptr<CloudClient> client = CloudClientFor(uriText, true);
  if (!client) {
    CloudLogPrintf(LOG_WARNING, "Client for specified bucket is not available");
    errno = EINVAL;
    return -1;
  }
  if (WriteObjectMetadata(client, uri, uriText, pairs) != 0) return -1;
  errno = saved;
  return 0;
}
