// Extended attributes of cloud paths: the file systems keep none of their
// own, so the calls serve as a control channel. Reading "user.lv." names
// asks about bucket membership and the room left for a path; writing them
// clears caches, prints the POSIX attribute trace or tracks other
// machines' changes. A cloud adds its own names through SetOtherXattr;
// POSIX ACL names and ordinary names are refused.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/XattrTrace.h"
#include "consolidation/AttributeRecordParsing.h"
#include "libc/RealFunctions.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "upload/WriteCache.h"

namespace {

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

}  // namespace

bool ObjectClientFS::BucketQuery(const char* path, std::string* bucket, std::string* listingUri,
                                 std::string* clientUri, bool* namesNoObject) {
  std::string text = path;
  const std::string scheme = std::string(SchemeName()) + "://";
  if (text.compare(0, scheme.size(), scheme) == 0) text.erase(0, scheme.size());
  const size_t slash = text.find('/');
  if (text.size() < 2 || slash == std::string::npos) return false;
  *bucket = text.substr(0, slash);
  *listingUri = ToUriString("/");
  *clientUri = *listingUri;
  *namesNoObject = true;
  return true;
}

bool ObjectClientFS::TrackChanges(const std::string&) {
  errno = EOPNOTSUPP;
  return false;
}

bool ObjectClientFS::SetOtherXattr(const char*, const std::string&, const std::string&, const void*, size_t) {
  errno = EOPNOTSUPP;
  return false;
}

bool ObjectClientFS::getXattr(const char* path, const char* name, void* buffer, size_t* size) {
  if (!path || !*path || !name || !*name) {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  const std::string attribute = name;

  if (attribute == "user.lv.qkmanBucket") {
    std::string bucket, listingUri, clientUri;
    bool namesNoObject = true;
    if (!BucketQuery(path, &bucket, &listingUri, &clientUri, &namesNoObject)) {
      errno = EINVAL;
      return false;
    }
    std::shared_ptr<CloudClient> client = CloudClientFor(clientUri, namesNoObject);
    if (!client) {
      errno = EINVAL;
      return false;
    }
    DirEntryList buckets;
    if (ObjectCache().ListDirectory(listingUri, &buckets, client, false) < 0) return false;
    if (!buffer || !size || *size == 0) {
      if (size) *size = 4;
      errno = saved;
      return true;
    }
    // Cleared first, so that a bucket not listed reads 0 rather than
    // whatever the caller's buffer held.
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
    if (!buffer && size && *size == 0) {
      *size = 4;
      errno = saved;
      return true;
    }
    const std::string uri = ToUriString(path);
    CLOUDURI location = ParseUri(uri.c_str());
    // The room is the bucket's own element limit less the key: pathconf's
    // name limit is capped at what a directory entry holds, which says
    // nothing about how long a key under this path may grow.
    uint64_t maxElement = 1024;
    if (std::shared_ptr<CloudClient> client = CloudClientFor(uri, false))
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

  errno = EOPNOTSUPP;
  return false;
}

bool ObjectClientFS::listXattr(const char*, std::vector<std::string>*) { return true; }

bool ObjectClientFS::removeXattr(const char* path, const char* name) {
  const int saved = errno;
  std::shared_ptr<CloudClient> client = CloudClientFor(ToUriString(path), false);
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

bool ObjectClientFS::setXattr(const char* path, const char* name, const void* value, size_t size, int) {
  if (!path || !name || !*name) {
    errno = EINVAL;
    return false;
  }
  std::string uri = ToUriString(path);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    errno = ENOENT;
    return false;
  }
  const std::string attribute = name;

  if (attribute == "lv.dircacheReset" || (attribute == "user.lv.dircacheReset" && TakesUserDircacheReset())) {
    // A reset must not race uploads still filing records it would clear.
    if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
    const int64_t cleared =
        MetadataMap()->ParseClearCacheScope(static_cast<const char*>(value), size, uri, BucketComponentCount(path));
    AfterCacheReset(uri);
    return cleared >= 0;
  }

  if (attribute == "user.lv.posixAttrTrace") {
    const std::string dir = EndsWithSlash(uri) ? uri : uri + "/";
    std::shared_ptr<CloudClient> dirClient = CloudClientFor(dir, true);
    CloudList::RecordList records, attributeRecords;
    (void)ObjectCache().FetchAttributeRecords(dir, records, attributeRecords, dirClient, true);
    std::map<std::string, std::string> aclTexts;
    consolidation::RecordVector links;
    consolidation::PosixMappingTrace trace;
    consolidation::ErrorList errors;
    (void)consolidation::ParseRecords(ObjectManager(), attributeRecords, records, aclTexts, links, dir, &trace,
                                      &errors);
    const std::string text = PosixAttributeTraceText(dir, records.size(), attributeRecords.size(), trace, errors);
    (void)real_fwrite(text.data(), 1, text.size(), stdout);
    (void)fflush(stdout);
    return true;
  }

  if (attribute == "user.lv.TrackChanges") return TrackChanges(uri);

  if (!EndsWithSlash(uri) && !fileType(uri.c_str(), true)) uri += '/';
  if (IsBucketRoot(ParseUri(uri.c_str()))) {
    errno = EPERM;
    return false;
  }
  return SetOtherXattr(path, uri, attribute, value, size);
}
