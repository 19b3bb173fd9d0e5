// The directory readers: a directory's entries from its complete
// persistent record, else one listing fetch and a second look; and the
// merge of link records into a sorted listing.
#include <cerrno>

#include "metacache/CommonCacheMetadataHybrid.h"

namespace {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

DirEntriesResult ErrorEntries(int32_t err) {
  DirEntriesResult r;
  r.err = err;
  return r;
}

}  // namespace

std::string BucketPartOf(std::string path) {
  path = WithSlash(std::move(path));
  const size_t slash = path.size() > 5 ? path.find('/', 5) : std::string::npos;
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string KeyPartOf(std::string path) {
  path = WithSlash(std::move(path));
  const size_t slash = path.size() > 5 ? path.find('/', 5) : std::string::npos;
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string CollapseSlashes(std::string path) {
  path = WithSlash(std::move(path));
  std::string out;
  out.reserve(path.size());
  for (char c : path)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  return out;
}

uint32_t CommonCacheMetadataHybrid::EntryTypeOf(char kind) {
  if (kind == CloudList::kDirectory) return 2;
  if (kind == CloudList::kSymlink) return 5;
  return 1;
}

int CommonCacheMetadataHybrid::FailListDirectory(const DirEntriesResult& r) {
  errno = r.err == -1 ? r.listingErrno : r.err;
  return -1;
}

CloudList::RecordPtr CommonCacheMetadataHybrid::PreferHardLinkOriginal(const CloudList::RecordPtr& listed,
                                                                       const CloudList::RecordPtr& link) {
  if (!CloudList::IsHardLinkOriginal(link->kind)) return listed;
  link->SetSize(listed->size);
  link->mtimeMs = listed->mtimeMs;
  return link;
}

void CommonCacheMetadataHybrid::MergeSortedRecordLists(CloudList::RecordList& listing,
                                                       const CloudList::RecordList& links, MergeChoice choose) {
  listing.reserve(listing.size() + links.size());
  size_t c = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    const CloudList::RecordPtr& link = links[i];
    while (c < listing.size() && (listing[c]->kind == CloudList::kDirectory || listing[c]->path < link->path)) ++c;
    if (c == listing.size()) {
      // Past the last listed record every link record is kept, whatever its kind.
      listing.insert(listing.end(), links.begin() + static_cast<std::ptrdiff_t>(i), links.end());
      return;
    }
    if (listing[c]->path == link->path) {
      listing[c] = choose(listing[c], link);
    } else if (link->kind != CloudList::kOriginalFile) {
      listing.insert(listing.begin() + static_cast<std::ptrdiff_t>(c), link);
      ++c;
    }
    // An original between listed records without its own listed name is
    // dropped: its object is gone.
  }
}

DirEntriesResult CommonCacheMetadataHybrid::CachedDirEntries(const std::string& path, int bucketDepth,
                                                             uint32_t flags) {
  const std::string directory = WithSlash(path);
  MetadataRecordHandle handle = map.LookupRecord(directory, false, bucketDepth, flags & kReadDeletionMarkers);
  const SpDirRecord* stored = handle.record;
  if (!stored) return ErrorEntries(handle.knownAbsent ? ENOENT : EAGAIN);
  const uint32_t word = stored->Flags();
  const std::string recordPath = stored->Path();
  auto ownRecord = [&](char kind) {
    return CloudList::MakeTransportRecordStat(kind, recordPath, BaseNameOf(recordPath), stored->Target(),
                                              stored->cloudTimeMs, CloudList::TransportStat{});
  };
  if (word > 0xfffe) {
    if (!(word & kSpDirComplete)) return ErrorEntries(EAGAIN);
    bool valid = false;
    CloudList::RecordList entries = CommonCacheMetadataMap::ListDirectoryRecords(handle, &valid);
    if (!valid) return ErrorEntries(EAGAIN);
    DirEntriesResult r;
    r.dirRecord = ownRecord(CloudList::kDirectory);
    r.entries = std::move(entries);
    return r;
  }
  if (!(flags & kReadDeletionMarkers)) return ErrorEntries(ENOENT);
  if (flags & kReadReportDeleted) return ErrorEntries(word == kDeletedByAction ? ENODATA : ENOENT);
  DirEntriesResult r;
  r.dirRecord = ownRecord(CloudList::kUntyped);
  r.err = static_cast<int32_t>(word);
  return r;
}

DirEntriesResult CommonCacheMetadataHybrid::GetDirEntriesWithFetch(const std::string& path,
                                                                   const std::shared_ptr<CloudClient>& client,
                                                                   uint32_t flags) {
  const int depth = client ? client->BucketComponentCount(path.c_str()) : 1;
  if (!(flags & kReadSkipCache)) {
    DirEntriesResult r = CachedDirEntries(path, depth, flags);
    if (r.dirRecord || (flags & kReadNeverFetch) || r.err != EAGAIN || !client) return r;
  }
  if (!client) return ErrorEntries(EAGAIN);

  CloudList::RecordList entries;
  CloudList::RecordPtr fetched = GetAndCacheListing(path, &entries, client, (flags & kReadFetchMode8) ? 8 : 7);
  if (!fetched) {
    if (errno == ENOENT) return ErrorEntries(ENOENT);
    DirEntriesResult failed = ErrorEntries(-1);
    failed.listingErrno = errno;
    return failed;
  }
  DirEntriesResult fromFetch;
  fromFetch.dirRecord = fetched;
  fromFetch.entries = std::move(entries);
  if (flags & kReadTakeFetched) return fromFetch;

  DirEntriesResult second = CachedDirEntries(path, depth, 0);
  if (second.dirRecord) return second;
  if (second.err != EAGAIN || (flags & kReadNeverFetch)) return second;
  // The store could not keep the listing (closed, or the directory is
  // being changed): answer from the fetch when it found a directory.
  if (fetched->kind != CloudList::kDirectory) return ErrorEntries(EAGAIN);
  return fromFetch;
}
