// The background refresh of a directory tree: a recursive listing paged
// into directory groups, the hidden folders' records decoded, and one
// persistent directory record written per directory. A listing that is
// given up or fails writes nothing, so no directory is stored as complete
// from part of its entries.
#include "common/CloudLog.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "metacache/AttributeReaders.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

// The object whose key ends with this marks the directory holding that
// hidden folder as existing: "/" + marker + "/D/d".
const std::string kDirectoryMarkerSuffix = std::string("/") + kHiddenFolderMarker + "/D/d";
constexpr size_t kMarkerSuffixLength = 10;
// Recursive, 1000 keys a page.
constexpr uint32_t kTreePageFlags = 0x402;

std::string WithSlash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

// scheme "://" [account "/"] bucket, from the path's own scheme.
std::string BucketText(const std::string& path, const CLOUDURI& uri) {
  const size_t colon = path.find("://");
  std::string text = colon == std::string::npos ? path.substr(0, 2) : path.substr(0, colon + 3);
  if (!uri.account.empty()) text += uri.account + "/";
  return text + uri.bucket;
}

// The record standing for the directory that holds a hidden folder.
CloudList::RecordPtr MarkerDirectoryRecord(const CloudList::RecordPtr& record) {
  const size_t marker = record->path.size() - kMarkerSuffixLength + 1;
  std::string name = record->name.size() >= kMarkerSuffixLength
                         ? record->name.substr(0, record->name.size() - kMarkerSuffixLength)
                         : std::string();
  return CloudList::MakeTransportRecord(CloudList::kDirectory, record->path.substr(0, marker), std::move(name),
                                        record->etag, record->size, record->mtimeMs);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void CommonCacheMetadataHybrid::ApplyListing(const std::shared_ptr<CloudClient>& client, const std::string& path,
                                             const std::shared_ptr<std::atomic<bool>>& wanted, std::atomic<bool>& done,
                                             uint64_t transId, bool longExpiry) {
  const CLOUDURI uri = GetClientManager().ParseUri(path);
  TreeGroups groups;
  HiddenRecords hidden;
  done.exchange(false);
  const int64_t listedNs = NowNs();
  if (!ListTreeIntoGroups(client, uri, 100, path, groups, hidden, wanted)) return;
  if (groups.empty()) {
    done.exchange(true);
    return;
  }
  const bool bucketRoot = uri.prefix == "/" && uri.name.empty();
  if (!bucketRoot && client && PosixAppliesFor(client->credentials)) {
    if (!ListTreeIntoGroups(client, MakeHiddenFolderUri(uri), 99, path, groups, hidden, wanted)) return;
  }
  const AttributeRecords attributes = MergeHiddenFolderRecords(groups, hidden, listedNs);
  RecursiveUpdate(groups, attributes, path, transId, longExpiry);
  done.exchange(true);
}

bool CommonCacheMetadataHybrid::ListTreeIntoGroups(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                                   int budget, const std::string& path, TreeGroups& groups,
                                                   HiddenRecords& hidden,
                                                   const std::shared_ptr<std::atomic<bool>>& wanted) {
  CloudClientManager& manager = GetClientManager();
  const std::shared_ptr<void> cancellation = manager.GetCancellationToken();
  const std::string bucketText = BucketText(path, uri);
  const size_t cut = bucketText.size() + 1;
  std::string token;
  for (;;) {
    if (!client) return false;
    if (manager.IsShuttingDown() && !manager.waitForLister) return false;
    CloudList::RecordList records;
    const ListingPage page = FetchPrefixListing(client, uri, records, token, cancellation, kTreePageFlags);
    if (page.status != 0) {
      CloudLogPrintf(LOG_DEBUG, "Refreshing %s: a listing page failed", path.c_str());
      return false;
    }
    if (--budget <= 0) return false;  // the page past the budget is not used
    const bool posix = PosixAppliesFor(client->credentials);
    for (CloudList::RecordPtr record : records) {
      if (EndsWith(record->path, kDirectoryMarkerSuffix)) record = MarkerDirectoryRecord(record);
      std::string key = record->path;
      const size_t marker = key.find(kHiddenFolderMarker);
      if (!posix && marker != std::string::npos) {
        const size_t afterMarker = marker + sizeof(kHiddenFolderMarker) - 1;
        if (map.IsPosixEnabledForCredentials(client->credentials)) {
          if (key.compare(afterMarker, 3, "/S/") != 0) key.resize(afterMarker);
        } else {
          key.resize(marker);  // the owning directory is listed as existing
        }
      }
      AddListedRecordToTree(groups, bucketText, key.size() > cut ? key.substr(cut) : std::string(), "", record,
                            hidden);
    }
    if (page.next.empty()) return true;
    if (wanted && !*wanted) return false;
    token = page.next;
  }
}

void CommonCacheMetadataHybrid::AddListedRecordToTree(TreeGroups& groups, const std::string& bucketText,
                                                      const std::string& relative, const std::string& prefixText,
                                                      const CloudList::RecordPtr& record, HiddenRecords& hidden) {
  std::string rel = relative;
  std::string prefix = prefixText;
  for (;;) {
    if (rel.find(kHiddenFolderMarker) != std::string::npos) {
      hidden[record->path.substr(0, record->path.find(kHiddenFolderMarker))].push_back(record);
      return;
    }
    const size_t slash = rel.find('/');
    if (slash == std::string::npos) break;
    const std::string component = rel.substr(0, slash);
    rel.erase(0, slash + 1);
    if (component.empty()) continue;
    const std::string directory = bucketText + "/" + prefix + component + "/";
    if (!groups.count(directory)) {
      CloudList::RecordPtr dir = CloudList::MakeTransportRecord(CloudList::kDirectory, directory, component, "", 0, 0);
      groups[directory].dirRecord = dir;
      AddToParentGroup(groups, dir, directory);
    }
    prefix += component + "/";
  }
  if (rel.empty()) return;
  const std::string entryPath = bucketText + "/" + prefix + rel;
  if (groups.count(entryPath)) return;
  CloudList::RecordPtr entry =
      CloudList::MakeTransportRecord(CloudList::kFile, entryPath, rel, record->etag, record->size, record->mtimeMs);
  groups[entryPath].dirRecord = entry;
  AddToParentGroup(groups, entry, entryPath);
}

void CommonCacheMetadataHybrid::AddToParentGroup(TreeGroups& groups, const CloudList::RecordPtr& record,
                                                 const std::string& path) {
  std::string parent = path;
  if (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent.resize(slash == std::string::npos ? 0 : slash);
  if (!parent.empty()) parent += '/';
  groups[parent].children.insert(record);  // an equal child already there stays
}

AttributeRecords CommonCacheMetadataHybrid::MergeHiddenFolderRecords(TreeGroups& groups, const HiddenRecords& hidden,
                                                                    int64_t listedNs) {
  AttributeRecords result;
  for (const auto& [owner, records] : hidden) {
    const std::string dummyPath = WithSlash(owner) + "dummy_entry";
    const std::string key = AttributeTableKey(MakeHiddenFolderUri(GetClientManager().ParseUri(dummyPath)));
    CloudList::RecordList children;
    if (auto group = groups.find(owner); group != groups.end())
      children.assign(group->second.children.begin(), group->second.children.end());
    CloudList::RecordList links;
    if (PosixAppliesFor(GetBucketOptions(dummyPath))) {
      AttributeRecords decoded;
      ParseRecords(decoded, GetClientManager(), records, children, links, dummyPath);
      MergeAttributeCache(key, decoded, listedNs);
      result.insert(decoded.begin(), decoded.end());
    } else {
      (void)GroupAttributeRecords(records, links, dummyPath);
    }
    for (CloudList::RecordPtr link : links) {
      const size_t slash = link->path.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : link->path.substr(0, slash + 1);
      DirGroup& group = groups[parent];
      if (!group.dirRecord && !parent.empty())
        group.dirRecord = CloudList::MakeTransportRecord(CloudList::kDirectory, parent, BaseNameOf(parent), "", 0, 0);
      auto same = group.children.find(link);
      if (same != group.children.end()) {
        if (link->kind != CloudList::kOriginalFile) continue;  // the listed child stays
        link->SetSize((*same)->size);
        link->mtimeMs = (*same)->mtimeMs;
        group.children.erase(same);
      }
      group.children.insert(link);
    }
  }
  // A folder without a hidden folder in the bucket may still have changes
  // of this process waiting to be written: a tree move files its entries
  // long before the writer may run. Built with the defaults instead, the
  // records of its entries gave the next move of those files the default
  // mode and owner and the object's time to write as their attributes.
  // Changes written while the listing ran count too: the listing may
  // predate their objects.
  for (const auto& [path, group] : groups) {
    if (hidden.count(path) || !group.dirRecord || group.dirRecord->kind != CloudList::kDirectory) continue;
    AttributeRecords known = AttributesKnownHere(path, listedNs);
    result.insert(known.begin(), known.end());
  }
  return result;
}

void CommonCacheMetadataHybrid::RecursiveUpdate(const TreeGroups& groups, const AttributeRecords& attributes,
                                                const std::string& base, uint64_t transId, bool longExpiry) {
  const size_t givenLength = base.size();
  const std::string baseText = base.empty() ? base : WithSlash(base);
  const uint32_t flags = kOriginRecursiveListing | kInsertRecursive | (longExpiry ? kInsertLongExpiry : 0);
  for (const auto& [key, group] : groups) {
    if (!group.dirRecord || group.dirRecord->kind != CloudList::kDirectory || key == "/") continue;
    const CloudList::RecordList children(group.children.begin(), group.children.end());
    std::string dir = group.dirRecord->path;
    if (dir.size() < givenLength) {
      // An ancestor of the listed directory: its listing is not complete,
      // so only its files are recorded.
      for (const CloudList::RecordPtr& child : children)
        if (child->kind != CloudList::kDirectory) (void)map.AddFileEntry(transId, child, &attributes, kOriginRecursiveListing);
      continue;
    }
    dir = WithSlash(dir);
    if (map.IsDeleteRequestedByLiveProcess(dir)) continue;
    if (IsTrackedPath(dir.c_str())) {
      CloudLogPrintf(LOG_DEBUG, "Tracking item %s When %s for base %s:", MakePrintablePath(dir.c_str()).c_str(),
                     "RecursiveUpdate", baseText.c_str());
      CloudLogPrintf(LOG_DEBUG, "size %i", static_cast<int>(group.dirRecord->size));
    }
    (void)map.InsertDirObject(transId, dir, children, &attributes, flags);
  }
}
