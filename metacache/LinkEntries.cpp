// Symbolic and hard links: object stores have neither, so a link is a set
// of empty link objects whose names encode it in the hidden metadata
// folders. Each operation writes its objects first (undoing them when one
// fails) and only then updates the persistent records, which every process
// reads at once.
#include <cerrno>

#include "common/CloudLog.h"
#include "consolidation/AttributeObjectNames.h"
#include "consolidation/LinkRecordGrouping.h"
#include "consolidation/NameSafe.h"
#include "metacache/CommonCacheMetadataHybrid.h"

namespace {

// Also the kind passed for removal markers, whatever the removed entry was.
constexpr int kKindSymlink = 1;
constexpr int kKindHardName = 2;  // plus 1 towards a symbolic-link original
constexpr int kKindOriginalFile = 6;
constexpr int kKindOriginalSymlink = 7;
constexpr int kPathAsGiven = 3;
constexpr uint32_t kLookupNoFetch = 0x20;

bool IsSymlinkKind(char kind) { return kind == 'S' || kind == 'h' || kind == 's'; }
bool IsOriginalKind(char kind) { return kind == 'f' || kind == 's'; }

// A record of another type gives an empty string, which the callers below take to mean that the
// link leads to a file and not to a symbolic link.
std::string TargetOf(const CloudList::RecordPtr& record) {
  const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(record.get());
  return link ? link->target : std::string();
}

std::vector<std::string> BackLinksOf(const CloudList::RecordPtr& record) {
  const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(record.get());
  return hard ? hard->backLinks : std::vector<std::string>();
}

// The location of a slash key in the bucket of `uri`.
CLOUDURI AtSlashKey(CLOUDURI uri, const std::string& slashKey) {
  uri.prefix.clear();
  // The key "/d/x" becomes the name "d/x". The test for empty is needed because substr(1) throws
  // on an empty string.
  uri.name = slashKey.empty() ? std::string() : slashKey.substr(1);
  return uri;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The callers look up the record before they test the client, so a null client has to give a
// usable depth here.
int BucketDepth(const std::shared_ptr<CloudClient>& client, const std::string& path) {
  return client ? client->BucketComponentCount(path.c_str()) : 1;
}

// The account and "/" when both account and bucket are set, then the bucket.
std::string BucketPart(const CLOUDURI& uri) {
  return uri.account + (!uri.account.empty() && !uri.bucket.empty() ? "/" : "") + uri.bucket;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

// The default way to name link objects: both builders pass their arguments on to the consolidation
// functions. The attribute entry is ignored, and a null target is passed on as an empty one.
LinkNameBuilders StoredLinkNameBuilders() {
  LinkNameBuilders builders;
  builders.attributeObjects = [](const std::string& objectKey, const std::string* target, const AttributeCacheEntry&,
                                 int splitAt, int maxPathSize, bool deletion, int kindFlags, uint64_t linkKey) {
    // The order of the arguments changes here: the callback takes deletion, kind and key after the
    // limits, the function takes kind, key and deletion before them.
    return consolidation::BuildAttributeObjectNames(objectKey, target ? *target : std::string(),
                                                    static_cast<uint8_t>(kindFlags), linkKey, deletion, splitAt,
                                                    maxPathSize);
  };
  builders.originalSideFile = [](const std::string& originalKey, const std::string& nameSlashKey, bool deletion,
                                 int splitAt, int maxPathSize) {
    return consolidation::BuildHardLinkOriginalPath(originalKey, nameSlashKey, deletion, splitAt, maxPathSize);
  };
  return builders;
}

std::string CommonCacheMetadataHybrid::ComposeUriText(const CLOUDURI& uri, int form) {
  const std::string objectKey = uri.prefix + uri.name;
  if (form == 0) return !objectKey.empty() && objectKey.front() == '/' ? objectKey.substr(1) : objectKey;
  const std::string slashKey = !objectKey.empty() && objectKey.front() == '/' ? objectKey : "/" + objectKey;
  if (form == 1) return slashKey;
  if (form == 2) return BucketPart(uri) + slashKey;
  return uri.scheme + "://" + BucketPart(uri) + slashKey;
}

// Creates the objects in the order of `keys` and stops at the first failure. With rollback, a
// failure at index 2 removes the objects 0 and 1; the one that failed is not removed. Without
// rollback, the objects already created stay.
bool CommonCacheMetadataHybrid::WriteLinkObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                                 const std::vector<std::string>& keys, const CreateObject& create,
                                                 const RemoveObject& remove, bool rollback) {
  // The keys are whole object names, so the prefix is cleared. Every key goes into the bucket of
  // `uri`, which is why a link's names and its original have to share one bucket.
  CLOUDURI object = uri;
  object.prefix.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    object.name = keys[i];
    if (create(client, object) != -1) continue;
    // WriteRemovalMarker passes a default-constructed `remove`, which must not be called; rollback
    // false keeps it out of use.
    if (rollback) {
      for (size_t j = 0; j < i; ++j) {
        object.name = keys[j];
        (void)remove(client, object);  // a failed undo is not reported
      }
    }
    // Set after the undo, so that an errno left by a remove call does not reach the caller. It
    // also replaces the errno of the create call that failed.
    errno = EPERM;
    return false;
  }
  return true;
}

// Marks an entry as removed by creating objects with deletion names, not by deleting what is
// stored. Returns false when there is no client, the key is empty or no name could be built, and
// in these cases sets no errno itself.
bool CommonCacheMetadataHybrid::WriteRemovalMarker(const CLOUDURI& uri, const std::shared_ptr<CloudClient>& client,
                                                   const CreateObject& create) {
  const std::string key = ComposeUriText(uri, 0);
  if (!client || key.empty()) return false;
  const std::vector<std::string> marker =
      linkNames.attributeObjects(key, nullptr, AttributeCacheEntry(), client->credentials.split_at,
                                 client->credentials.max_path_size, true, kKindSymlink, 0);
  return !marker.empty() && WriteLinkObjects(client, uri, marker, create, RemoveObject(), false);
}

// A hard-link name needs two sets of objects: its own, which carry the original's slash key as
// their target, and the original's side file, which carries the slash key of the name. The result
// holds both, or is empty with errno EACCES. With `deletion` the same two sets are named as
// removals, so the callers write those through `create` as well.
std::vector<std::string> CommonCacheMetadataHybrid::BuildHardLinkNameObjects(const CLOUDURI& nameUri,
                                                                             const CLOUDURI& originalUri,
                                                                             uint64_t linkKey, int splitAt,
                                                                             int maxPathSize, bool originalIsSymlink,
                                                                             bool deletion) {
  const std::string nameKey = ComposeUriText(nameUri, 0);
  const std::string originalKey = ComposeUriText(originalUri, 0);
  const std::string originalSlashKey = ComposeUriText(originalUri, 1);
  std::vector<std::string> keys;
  if (!nameKey.empty() && !originalKey.empty()) {
    // The target is the original's key even when the original is a symbolic link; that case shows
    // in the kind alone, which is then 3 instead of 2.
    keys = linkNames.attributeObjects(nameKey, &originalSlashKey, AttributeCacheEntry(), splitAt, maxPathSize,
                                      deletion, kKindHardName + (originalIsSymlink ? 1 : 0), linkKey);
    const std::vector<std::string> side =
        keys.empty() ? std::vector<std::string>()
                     : linkNames.originalSideFile(originalKey, ComposeUriText(nameUri, 1), deletion, splitAt,
                                                  maxPathSize);
    // One set without the other would leave a name that its original does not list, so a missing
    // side file discards the name's objects too.
    if (side.empty()) keys.clear();
    Append(keys, side);
  }
  if (keys.empty()) errno = EACCES;
  return keys;
}

bool CommonCacheMetadataHybrid::CreateSymlinkEntry(const CLOUDURI& uri, const std::string& pathText,
                                                   const std::string& target,
                                                   const std::shared_ptr<CloudClient>& client,
                                                   const CloudList::TransportStat* stat, const CreateObject& create,
                                                   const RemoveObject& remove) {
  const std::string objectKey = ComposeUriText(uri, 0);
  // The bucket keeps a link's time in its record's name, in whole seconds:
  // the record stored here gets that same second, so that a process that
  // reads the link back later sees the time this one sees. Names built
  // while the second turned are built again.
  std::vector<std::string> keys;
  uint64_t second = 0;
  if (client && !objectKey.empty()) {
    do {
      // Dividing by 256 leaves whole seconds. If the clock reads 1000 * 256 + 255 before the names
      // are built and 1001 * 256 after, the seconds are 1000 and 1001, and the loop runs again.
      second = consolidation::CurrentTime256() / 256;
      keys = linkNames.attributeObjects(objectKey, &target, AttributeCacheEntry(), client->credentials.split_at,
                                        client->credentials.max_path_size, false, kKindSymlink, 0);
    } while (!keys.empty() && consolidation::CurrentTime256() / 256 != second);
  }
  // Still empty without a client, with an empty object key, or when the builder returned no names.
  if (keys.empty()) {
    errno = EACCES;
    return false;
  }
  if (!WriteLinkObjects(client, uri, keys, create, remove, true)) return false;
  const std::string name = LastComponent(pathText);
  // A given stat takes the place of the time: `second` is then not used. Otherwise it is
  // multiplied by 1000, so second 12 is passed as 12000.
  CloudList::RecordPtr record = stat ? CloudList::MakeTransportRecordSymlink(pathText, name, "", 0, *stat, target)
                                     : CloudList::MakeTransportRecordSymlink(pathText, name, "", second * 1000, target);
  (void)map.AddFileEntry(map.NextCacheTransId(), record, nullptr, 0);
  return true;
}

// Makes the new path a name of the existing entry. An entry that is not yet a hard-link original
// is first turned into one, in the bucket and then in the map; after that the new name's objects
// are written, and at the end the map gets the new record and the back link to it.
bool CommonCacheMetadataHybrid::CreateHardLinkEntry(const CLOUDURI& newUri, const std::string& newPathText,
                                                    const CLOUDURI& existingUri, const std::string& existingPathText,
                                                    const std::shared_ptr<CloudClient>& client,
                                                    const CreateObject& create, const RemoveObject& remove) {
  const std::string existingKey = ComposeUriText(existingUri, 0);
  const StatInfoResult found =
      SmartGetStatInfoCache(existingPathText, false, BucketDepth(client, existingPathText), 0);
  if (!client || existingKey.empty() || !found.record) {
    errno = EACCES;
    return false;
  }
  const CloudList::RecordPtr& existing = found.record;
  const int splitAt = client->credentials.split_at;
  const int maxPathSize = client->credentials.max_path_size;
  const bool symlink = IsSymlinkKind(existing->kind);
  // Taken once from the existing record and used for the original's objects, the new name's
  // objects and both map updates, so that they carry the same key.
  const uint64_t linkKey = existing->SortKey();
  // The new name's objects are named first: a name the bucket's limits
  // cannot hold must leave the original as it was, not turned into a
  // hard-link original that counts a link never made.
  const std::vector<std::string> keys =
      BuildHardLinkNameObjects(newUri, existingUri, linkKey, splitAt, maxPathSize, symlink, false);
  if (keys.empty()) return false;

  // An entry of kind 'f' or 's' is an original already and just gains another back link below.
  if (!IsOriginalKind(existing->kind)) {
    const std::string target = (existing->kind == 'S' || existing->kind == 'h') ? TargetOf(existing) : std::string();
    // The kind follows from the target: with an empty one the entry becomes an original file (6,
    // null target), otherwise an original symbolic link (7) that keeps its target.
    const std::vector<std::string> originalKeys = linkNames.attributeObjects(
        existingKey, target.empty() ? nullptr : &target, AttributeCacheEntry(), splitAt, maxPathSize, false,
        target.empty() ? kKindOriginalFile : kKindOriginalSymlink, linkKey);
    if (originalKeys.empty()) {
      errno = EACCES;
      return false;
    }
    if (!WriteLinkObjects(client, existingUri, originalKeys, create, remove, true)) return false;
    (void)map.ConvertEntryToHardLinkOriginal(map.NextCacheTransId(), existingPathText, linkKey);
  }

  if (!WriteLinkObjects(client, newUri, keys, create, remove, true)) return false;

  // The new record points to the original by its slash key, as the name's objects do, and not by
  // the target of a symbolic link.
  const std::string existingSlashKey = ComposeUriText(existingUri, 1);
  const CloudList::TransportStat none;
  (void)map.AddFileEntry(map.NextCacheTransId(),
                         CloudList::MakeTransportRecordHardLink(newPathText, LastComponent(newPathText),
                                                                existing->etag, 0, none, existingSlashKey, symlink,
                                                                false, linkKey, {}),
                         nullptr, 0);
  (void)map.AddHardOriginalBackLink(map.NextCacheTransId(), existingPathText, ComposeUriText(newUri, 1), false);
  return true;
}

// Removes one name of a hard link: writes removal objects for the name and for the original's side
// file, then deletes the name from the map and takes it off the original's back links. `remove`
// serves just to undo those new objects when one of them fails.
bool CommonCacheMetadataHybrid::RemoveHardLinkName(const CLOUDURI& nameUri, const std::string& namePathText,
                                                   const std::string& originalSlashKey,
                                                   const std::shared_ptr<CloudClient>& client,
                                                   const CreateObject& create, const RemoveObject& remove) {
  if (!client) {
    errno = EACCES;
    return false;
  }
  // The original is given by its key alone and is taken to be in the bucket of the name.
  const CLOUDURI originalUri = AtSlashKey(nameUri, originalSlashKey);
  // The original's record is not looked up here, so the removal is named with link key 0 and as a
  // name of a file, whatever the original is.
  const std::vector<std::string> keys =
      BuildHardLinkNameObjects(nameUri, originalUri, 0, client->credentials.split_at,
                               client->credentials.max_path_size, false, true);
  if (keys.empty() || !WriteLinkObjects(client, nameUri, keys, create, remove, true)) return false;
  // Both updates share one transaction id. The last argument of AddHardOriginalBackLink is true to
  // drop the back link and false to add it.
  const uint64_t transId = map.NextCacheTransId();
  (void)map.DeleteObject(transId, namePathText, kPathAsGiven, kDeletedByAction, 0);
  (void)map.AddHardOriginalBackLink(transId, ComposeUriText(originalUri, 3), ComposeUriText(nameUri, 1), true);
  return true;
}

// Renames a name of a hard link, not its original: the new name is created and the old one retired
// towards the same original, whose objects keep their place.
bool CommonCacheMetadataHybrid::RenameLinkEntry(const CLOUDURI& oldUri, const std::string& oldPathText,
                                                const std::string& originalSlashKey, const std::string& newPathText,
                                                const std::shared_ptr<CloudClient>& client,
                                                const CreateObject& create, const RemoveObject& remove) {
  const CLOUDURI originalUri = AtSlashKey(oldUri, originalSlashKey);
  const std::string originalText = ComposeUriText(originalUri, 3);
  // Just the key of the new path is used; scheme, account and bucket come from the original,
  // because all objects are written to that one bucket.
  const CLOUDURI newUri = AtSlashKey(originalUri, "/" + ComposeUriText(GetClientManager().ParseUri(newPathText), 0));

  const StatInfoResult found =
      SmartGetStatInfoCache(originalText, true, BucketDepth(client, originalText), kLookupNoFetch);
  // Tested before the client, so an unknown original gives EMLINK even when there is no client.
  if (!found.record || !IsOriginalKind(found.record->kind)) {
    errno = EMLINK;
    return false;
  }
  if (!client) {
    errno = EACCES;
    return false;
  }
  const CloudList::RecordPtr& original = found.record;
  const uint64_t linkKey = original->SortKey();
  const bool symlink = original->kind == 's';
  const int splitAt = client->credentials.split_at;
  const int maxPathSize = client->credentials.max_path_size;
  std::vector<std::string> keys =
      BuildHardLinkNameObjects(newUri, originalUri, linkKey, splitAt, maxPathSize, symlink, false);
  if (keys.empty()) return false;
  const std::vector<std::string> retired =
      BuildHardLinkNameObjects(oldUri, originalUri, linkKey, splitAt, maxPathSize, symlink, true);
  if (retired.empty()) return false;
  // Creation and retirement form one list with the new name first. A failure anywhere in it undoes
  // both parts, and the link keeps its old name.
  Append(keys, retired);
  if (!WriteLinkObjects(client, oldUri, keys, create, remove, true)) return false;

  // The new back link is added before the old one is dropped, so an original with a single name
  // does not pass through a state with no back links.
  const uint64_t transId = map.NextCacheTransId();
  const CloudList::TransportStat none;
  (void)map.AddFileEntry(transId,
                         CloudList::MakeTransportRecordHardLink(newPathText, LastComponent(newPathText),
                                                                original->etag, 0, none, originalSlashKey, symlink,
                                                                false, linkKey, {}),
                         nullptr, 0);
  (void)map.AddHardOriginalBackLink(transId, originalText, ComposeUriText(newUri, 1), false);
  (void)map.AddHardOriginalBackLink(transId, originalText, ComposeUriText(oldUri, 1), true);
  (void)map.DeleteObject(transId, oldPathText, kPathAsGiven, kDeletedByAction, 0);
  return true;
}

// Makes another name of the link its original, or retires the original when no destination is
// given. The result holds a key and an error number, 0 for success. The key is the destination
// when a file original was moved and empty otherwise, so an empty key alone does not mean failure.
std::pair<std::string, int> CommonCacheMetadataHybrid::MoveHardLinkOriginal(const CLOUDURI& originalUri,
                                                                             const std::string& originalPathText,
                                                                             const std::shared_ptr<CloudClient>& client,
                                                                             const std::string& destinationSlashKey,
                                                                             const CreateObject& create,
                                                                             const RemoveObject& remove) {
  const StatInfoResult found =
      SmartGetStatInfoCache(originalPathText, false, BucketDepth(client, originalPathText), kLookupNoFetch);
  if (!found.record) return {std::string(), ENOENT};
  const CloudList::RecordPtr& original = found.record;

  if (destinationSlashKey.empty()) {
    // The last name of the link goes. An original always has records in
    // the bucket (its own, and the one it had as a name before an earlier
    // original moved to it), so the removal marker is written without
    // listing them first: a record left unmarked brings the name back, as
    // an empty file, to every process that reads the bucket.
    // A failed marker is not reported: the name is removed here either way.
    (void)WriteRemovalMarker(originalUri, client, create);
    // A symbolic-link original is deleted from the map here. The entry of a file original is left
    // in place, and the result is the same for both.
    if (IsSymlinkKind(original->kind))
      (void)map.DeleteObject(map.NextCacheTransId(), originalPathText, kPathAsGiven, kDeletedByAction, 0);
    return {std::string(), 0};
  }
  if (!client) return {std::string(), EACCES};

  const uint64_t linkKey = original->SortKey();
  const std::string target = TargetOf(original);
  const std::string oldKey = ComposeUriText(originalUri, 0);
  const CLOUDURI newUri = AtSlashKey(originalUri, destinationSlashKey);
  const std::string newKey = ComposeUriText(newUri, 0);
  const std::string bucketText = originalUri.scheme + "://" + BucketPart(originalUri);
  const int splitAt = client->credentials.split_at;
  const int maxPathSize = client->credentials.max_path_size;

  // Collects every object of the move before anything is written, so each early return below
  // leaves the bucket and the map as they were.
  std::vector<std::string> keys;
  if (!newKey.empty())
    keys = linkNames.attributeObjects(newKey, target.empty() ? nullptr : &target, AttributeCacheEntry(), splitAt,
                                      maxPathSize, false, target.empty() ? kKindOriginalFile : kKindOriginalSymlink,
                                      linkKey);
  if (keys.empty()) return {std::string(), EACCES};

  const std::vector<std::string> backLinks = BackLinksOf(original);
  bool keptReferee = false;
  // Moving original "/a" with back links "/b" and "/c" to "/b": "/b" just loses its side file at
  // "/a", while "/c" gets new name objects towards "/b" and loses its side file at "/a" too. The
  // destination gets no name objects, since it is the original from now on.
  for (const std::string& backLink : backLinks) {
    if (backLink != destinationSlashKey) {
      const std::vector<std::string> name = BuildHardLinkNameObjects(AtSlashKey(originalUri, backLink), newUri,
                                                                     linkKey, splitAt, maxPathSize, !target.empty(),
                                                                     false);
      if (name.empty()) return {std::string(), EACCES};
      Append(keys, name);
      keptReferee = true;
    }
    const std::vector<std::string> side = linkNames.originalSideFile(oldKey, backLink, true, splitAt, maxPathSize);
    if (side.empty()) return {std::string(), EACCES};
    Append(keys, side);
  }
  // The old original's own removal, named with the same arguments as in WriteRemovalMarker. It
  // goes last, after the objects that set up the new original.
  const std::vector<std::string> retired = linkNames.attributeObjects(oldKey, nullptr, AttributeCacheEntry(), splitAt,
                                                                      maxPathSize, true, kKindSymlink, 0);
  if (retired.empty()) return {std::string(), EACCES};
  Append(keys, retired);

  // Reached when the destination was the one remaining name, or there were no back links. This is
  // just traced; the move goes on and leaves an original without names.
  if (!keptReferee) {
    CloudLogPrintf(LOG_TRACE,
                   "Number of kept referees/backlinks is now zero! Moving hardlink %s to %s using %i sidefiles",
                   originalPathText.c_str(), destinationSlashKey.c_str(), static_cast<int>(keys.size()));
    for (const std::string& key : keys) CloudLogPrintf(LOG_TRACE, " - sidefile %s", key.c_str());
  }
  // One rollback covers the whole list, so a failed move removes the new original's objects again.
  // The caller gets EIO in the result, while errno holds the EPERM set by WriteLinkObjects.
  if (!WriteLinkObjects(client, originalUri, keys, create, remove, true)) return {std::string(), EIO};

  (void)map.MoveHardlinkOriginalEntry(map.NextCacheTransId(), originalPathText, bucketText + destinationSlashKey,
                                      bucketText.size(), backLinks, target, linkKey);
  return {target.empty() ? destinationSlashKey : std::string(), 0};
}
