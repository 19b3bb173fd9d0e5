// The listing fetch: one pass of up to eight listings around a path (as a
// file, as a directory, and the hidden folders of its attributes), run on
// "dir_list" threads, merged into the persistent records under one
// transaction number. A failed listing stores nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "cloud/client/GetClient.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SpRecord.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "libc/Resolver.h"
#include "consolidation/MarkerConsolidation.h"
#include "metacache/AttributeReaders.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

constexpr int kFileJob = 0, kDirJob = 1, kOwnAttrJob = 2, kEntryAttrJob = 3, kFileSingleJob = 4,
              kFileSingleHashedJob = 5, kDirSingleJob = 6, kMarkerJob = 7;
constexpr int kJobs = 8;

std::string WithSlash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

bool IsBucketRoot(const CLOUDURI& location) {
  return (location.prefix.empty() || location.prefix == "/") && location.name.empty();
}

// The path cut after the last "/" before its last character: the parent.
std::string ParentDirectoryPath(const std::string& path) {
  if (path.size() < 2) return path;
  const size_t slash = path.rfind('/', path.size() - 2);
  return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

}  // namespace

bool CommonCacheMetadataHybrid::PosixAppliesFor(const Credentials& options) {
  return map.PosixAppliesForMode(options.posix_mode);
}

int CommonCacheMetadataHybrid::ListingErrno(int error) {
  if (error == ENOENT || error == EACCES) return error;
  return EIO;
}

CloudList::RecordPtr CommonCacheMetadataHybrid::MakeCacheRecord(const CloudList::RecordPtr& record) {
  return CloudList::MakeTransportRecord(record->kind, record->path, BaseNameOf(record->path), record->etag, 0, 0);
}

Credentials CommonCacheMetadataClient::GetBucketOptions(const std::string& path) {
  if (path.empty()) return Credentials();
  std::shared_ptr<CloudClient> client = GetCloudClient(GetClientManager(), path, false);
  return client ? client->credentials : Credentials();
}

int CommonCacheMetadataHybrid::FetchListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                            CloudList::RecordList& records, uint32_t flags) {
  if (location.bucket.empty() || location.bucket == "/") {
    if (client->ListBucketsOf(location, records) == 0) return 0;
    records.clear();
    return -1;
  }
  return FetchDirListing(client, location, records, flags);
}

void CommonCacheMetadataHybrid::SelectGetAndCacheListers(const std::string& path, AttributeRecords& attributes,
                                                         JobTable& jobs, uint32_t requestFlags,
                                                         bool invalidDirDetection) {
  const uint32_t x = (requestFlags & kFetchParallel) ? 0 : kJobInline;
  CloudClientManager& manager = GetClientManager();
  const CLOUDURI location = manager.ParseUri(path);
  const Credentials options = GetBucketOptions(path);
  const std::string directory = WithSlash(path);
  const CLOUDURI dirLocation = manager.ParseUri(directory);
  const CLOUDURI dummyLocation = manager.ParseUri(directory + "dummy_entry");

  jobs[kDirJob].location = dirLocation;
  jobs[kDirJob].listingFlags = kJobDirectory + x;
  if (path.empty() || path.back() != '/') {
    jobs[kFileJob].location = location;
    jobs[kFileJob].listingFlags = kJobFileProbe + x;
  }
  auto setFileSingleJobs = [&] {
    if (jobs[kFileJob].listingFlags != kJobFileProbe + x) return;
    const CLOUDURI& file = jobs[kFileJob].location;
    jobs[kFileSingleJob] = {MakeSingleAttributeUri(file, file.name, false), kJobHiddenFolder + x, {}, 0, 0, {}};
    jobs[kFileSingleHashedJob] = {MakeSingleAttributeUri(file, file.name, true), kJobHiddenFolder + x, {}, 0, 0, {}};
  };
  const bool haveBucket = !location.bucket.empty();
  const bool posix = PosixAppliesFor(options);
  if (!posix) {
    if (haveBucket && invalidDirDetection && jobs[kDirJob].listingFlags == kJobDirectory + x) {
      CLOUDURI scan = dirLocation;
      if (scan.prefix == "/") scan.prefix.clear();
      else if (!scan.prefix.empty() && scan.prefix.back() != '/') scan.prefix += '/';
      jobs[kMarkerJob].location = scan;
      jobs[kMarkerJob].listingFlags = kJobHiddenFolder + x;
    }
    if (haveBucket && map.IsPosixEnabledForCredentials(options) &&
        jobs[kDirJob].listingFlags == kJobDirectory + x) {
      jobs[kDirSingleJob].location = MakeSingleAttributeUri(dummyLocation, "", false);
      jobs[kDirSingleJob].listingFlags = kJobHiddenFolder + x;
      setFileSingleJobs();
    }
    return;
  }
  if (!haveBucket) return;

  const bool tracked = IsTrackedPath(path.c_str());
  jobs[kEntryAttrJob].location = MakeHiddenFolderUri(dummyLocation);
  auto [entryTable, entryFresh] = GetFreshAttributeTable(AttributeTableKey(jobs[kEntryAttrJob].location));
  if (entryFresh) {
    attributes = entryTable;
    if (tracked)
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking item %s When SelectGetAndCacheListers - already got attr table for possible file with "
                     "%i elements\n",
                     path.c_str(), static_cast<int>(attributes.size()));
    jobs[kDirSingleJob].location = MakeSingleAttributeUri(dummyLocation, "", false);
    jobs[kDirSingleJob].listingFlags = kJobHiddenFolder + x;
  } else {
    if (tracked)
      CloudLogPrintf(LOG_DEBUG, "Tracking item %s When SelectGetAndCacheListers - need to get attr for possible file\n",
                     path.c_str());
    jobs[kEntryAttrJob].listingFlags = kJobHiddenFolder + x;
  }
  if (IsBucketRoot(location)) return;

  jobs[kOwnAttrJob].location = MakeHiddenFolderUri(location);
  // Of the table of the path's own directory only the path's entry (as a
  // file or as a directory) is read: a copy of the whole table per lookup
  // made a chmod of each file of a folder quadratic, the table growing by
  // every change.
  const std::vector<std::string> ownKeys = {AttributeEntryKey(manager.ParseUri(ApplyPathForm(path, kFormFile))),
                                            AttributeEntryKey(manager.ParseUri(ApplyPathForm(path, kFormDir)))};
  auto [ownTable, ownFresh] = GetFreshAttributeTable(AttributeTableKey(jobs[kOwnAttrJob].location), &ownKeys);
  if (ownFresh) {
    const size_t before = attributes.size();
    attributes.insert(ownTable.begin(), ownTable.end());
    if (tracked)
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking item %s When SelectGetAndCacheListers - already got attr for dir itself size +%i => %i\n",
                     path.c_str(), static_cast<int>(attributes.size() - before), static_cast<int>(attributes.size()));
    setFileSingleJobs();
  } else {
    if (tracked)
      CloudLogPrintf(LOG_DEBUG, "Tracking item %s When SelectGetAndCacheListers - need to get attr for dir itself\n",
                     path.c_str());
    jobs[kOwnAttrJob].listingFlags = kJobHiddenFolder;
    jobs[kFileJob].location = manager.ParseUri(ParentDirectoryPath(path));
    jobs[kFileJob].listingFlags = kJobDirectory + x;
  }
}

void CommonCacheMetadataHybrid::PerformGetAndCacheListings(const std::shared_ptr<CloudClient>& client, JobTable& jobs,
                                                           uint32_t requestFlags) {
  auto run = [this, &client](ListingJob& job) {
    job.status = FetchListing(client, job.location, job.records, job.listingFlags);
    job.error = job.status == 0 ? 0 : errno;
  };
  if (!(requestFlags & kFetchParallel) || tavo::real::AllocatorMismatch) {
    for (ListingJob& job : jobs)
      if (job.listingFlags) run(job);
    return;
  }
  try {
    for (ListingJob& job : jobs)
      if (job.listingFlags)
        job.thread = StartListingThread("dir_list" + std::to_string(job.listingFlags), [&run, &job] { run(job); });
  } catch (...) {
    for (ListingJob& job : jobs)
      if (job.thread.joinable()) job.thread.join();
    throw;
  }
  for (ListingJob& job : jobs)
    if (job.thread.joinable()) job.thread.join();
}

CloudList::RecordPtr CommonCacheMetadataHybrid::GetAndCacheListing(const std::string& path, CloudList::RecordList* out,
                                                                   const std::shared_ptr<CloudClient>& client,
                                                                   uint32_t requestFlags) {
  CloudLogPrintf(LOG_DEBUG, "Listing %s", path.c_str());
  if (!client) {
    errno = EAGAIN;  // every listing goes through the bucket's client
    return nullptr;
  }
  if (requestFlags & kFetchRefreshMissing) {
    bool needsRefresh = false;
    {
      SessionInst session = map.Store()->BeginReadSession();
      if (session.HasTxn()) {
        const SpDirRecord* record = CommonCacheMetadataMap::RetrieveRecord(session, WithSlash(path));
        if (!record) {
          needsRefresh = true;
        } else {
          const uint32_t word = record->Flags();
          needsRefresh = !(word & kSpDirComplete) ||
                         (!(word & (kSpDeleteRequested | kSpCreateRequested)) && session.IsExpired(record));
        }
      }
    }
    (void)MaybeFireABackgroundRecursiveListingRequest(path, client, requestFlags, !needsRefresh);
  }
  if (requestFlags & kFetchParallel) (void)MaybeFireABackgroundRecursiveListingRequest(path, client, requestFlags, true);
  const bool invalidDirDetection = client && client->InvalidDirDetectionEnabled();

  JobTable jobs;
  AttributeRecords attributes;
  SelectGetAndCacheListers(path, attributes, jobs, requestFlags, invalidDirDetection);
  const uint64_t transId = map.NextCacheTransId();
  // Taken before the listing, so that what it shows lapses no later than
  // the records it stores.
  const uint64_t askedMs = NowMs();
  const int64_t listedNs = NowNs();
  PerformGetAndCacheListings(client, jobs, requestFlags);
  const Credentials options = GetBucketOptions(path);

  // A listing that failed says nothing about the path: storing what the
  // others found would record it as missing, or a directory as complete
  // without the entries the failed page held.
  for (int i = 0; i < kJobs; ++i) {
    if (jobs[i].listingFlags && jobs[i].status != 0) {
      CloudLogPrintf(LOG_DEBUG, "Listing %s failed (job %d): %s", path.c_str(), i, std::strerror(jobs[i].error));
      errno = ListingErrno(jobs[i].error);
      return nullptr;
    }
  }

  ListingJob& dirJob = jobs[kDirJob];
  const bool posix = PosixAppliesFor(options);
  if (invalidDirDetection && !dirJob.location.bucket.empty()) {
    ListingJob* markerJob = jobs[kMarkerJob].listingFlags ? &jobs[kMarkerJob]
                            : (posix && jobs[kEntryAttrJob].listingFlags) ? &jobs[kEntryAttrJob]
                                                                          : nullptr;
    if (markerJob) {
      IParseUri& parser = GetClientManager();
      std::vector<CLOUDURI> obsolete, fresh;
      std::set<std::string> ambiguous, alive, dead;
      // An invalid marker name is logged and ignored; the rest still count.
      (void)consolidation::AmbiguousMarkerResolution(dirJob.location, parser, dirJob.records, markerJob->records,
                                                     obsolete, ambiguous, options.split_at);
      for (const std::string& directory : ambiguous) {
        const std::optional<bool> isDead = client->IsDeadDir(parser.ParseUri(directory));
        if (!isDead) {
          // Taken for dead it would be dropped and marked removed, live it
          // would be marked made: the listing cannot be stored either way.
          CloudLogPrintf(LOG_DEBUG, "Listing %s failed: the state of %s is unknown", path.c_str(), directory.c_str());
          errno = EIO;
          return nullptr;
        }
        (*isDead ? dead : alive).insert(directory);
      }
      (void)consolidation::FilterDirectories(dirJob.location, parser, fresh, dirJob.records, markerJob->records, alive,
                                             dead, options.split_at);
      // The listing runs the marker requests in line.
      if (!obsolete.empty() || !fresh.empty()) (void)client->UpdateDeadDirMarkers(obsolete, fresh, 0);
    }
  }

  CloudList::RecordList entryLinks, pathLinks;
  if (posix && !dirJob.location.bucket.empty()) {
    if (jobs[kEntryAttrJob].listingFlags) {
      AttributeRecords decoded;
      ParseRecords(decoded, GetClientManager(), jobs[kEntryAttrJob].records, dirJob.records, entryLinks, path);
      const std::string key = AttributeTableKey(jobs[kEntryAttrJob].location);
      RefreshAttributeCache(key, decoded, listedNs);
      const size_t before = attributes.size();
      attributes.insert(decoded.begin(), decoded.end());
      if (IsTrackedPath(path.c_str()))
        CloudLogPrintf(LOG_DEBUG, "Tracking item %s After PerformGetAndCacheListings - adding for path %s +%i => %i\n",
                       path.c_str(), key.c_str(), static_cast<int>(attributes.size() - before),
                       static_cast<int>(attributes.size()));
    }
    if (jobs[kOwnAttrJob].listingFlags) {
      AttributeRecords decoded;
      ParseRecords(decoded, GetClientManager(), jobs[kOwnAttrJob].records, jobs[kFileJob].records, pathLinks, path);
      RefreshAttributeCache(AttributeTableKey(jobs[kOwnAttrJob].location), decoded, listedNs);
      attributes.insert(decoded.begin(), decoded.end());
    }
  }
  if (jobs[kDirSingleJob].listingFlags && !jobs[kDirSingleJob].records.empty())
    (void)GroupAttributeRecords(jobs[kDirSingleJob].records, entryLinks, path);

  CloudList::RecordPtr fileMatch;
  if (!path.empty() && path.back() != '/') {
    for (const CloudList::RecordPtr& record : jobs[kFileJob].records) {
      if (record->path != path) continue;
      fileMatch = record->name == "." ? MakeCacheRecord(record) : record;
      break;
    }
    if (map.IsPosixEnabledForCredentials(client->credentials)) {
      if (pathLinks.empty() && !jobs[kFileSingleJob].records.empty()) {
        CloudList::RecordList singles = jobs[kFileSingleJob].records;
        singles.insert(singles.end(), jobs[kFileSingleHashedJob].records.begin(),
                       jobs[kFileSingleHashedJob].records.end());
        (void)GroupAttributeRecords(singles, pathLinks, path);
        // An original's single objects do not name its other names: the
        // side files that do sit at the top of its folder's hidden folder.
        // Read from the singles alone it would be stored with no back
        // links, and count one link for every name that leads to it.
        const bool original = std::any_of(pathLinks.begin(), pathLinks.end(), [&path](const auto& link) {
          return link->path == path && CloudList::IsHardLinkOriginal(link->kind);
        });
        if (original) {
          CloudList::RecordList hidden;
          if (FetchListing(client, MakeHiddenFolderUri(GetClientManager().ParseUri(path)), hidden,
                           kJobHiddenFolder) != 0) {
            errno = ListingErrno(errno);
            return nullptr;
          }
          pathLinks.clear();
          (void)GroupAttributeRecords(hidden, pathLinks, path);
        }
      }
      for (const CloudList::RecordPtr& link : pathLinks) {
        if (link->path != path) continue;
        if (!fileMatch) {
          fileMatch = link;
        } else if (CloudList::IsHardLinkOriginal(link->kind)) {
          link->SetSize(fileMatch->size);
          link->mtimeMs = fileMatch->mtimeMs;
          fileMatch = link;
        }
        break;
      }
    }
  }

  if (dirJob.records.empty()) {
    if (fileMatch) {
      (void)map.AddFileEntry(transId, fileMatch, &attributes, kOriginListing);
      if (out) out->push_back(fileMatch);
      return fileMatch;
    }
  } else {
    const std::string bare = !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    const bool inHiddenFolder = path.find(kHiddenFolderMarker) != std::string::npos;
    CloudList::RecordPtr dirMatch;
    CloudList::RecordList children;
    bool looking = true;
    for (const CloudList::RecordPtr& record : dirJob.records) {
      if (!inHiddenFolder && record->path.find(kHiddenFolderMarker) != std::string::npos) continue;
      if (looking && record->path.size() == bare.size() + 1) {
        dirMatch = MakeCacheRecord(record);
        continue;
      }
      if (looking && record->path.size() == bare.size()) continue;
      looking = false;
      if (!record->name.empty()) children.push_back(record);
    }
    if (!entryLinks.empty()) MergeSortedRecordLists(children, entryLinks, PreferHardLinkOriginal);
    // A folder this machine is removing: the deletions of its objects may
    // still be in flight, and a listing that shows them must not make the
    // folder again. A program that removed it and then creates a file of
    // its name would find a folder there, and its open would fail.
    const size_t scheme = bare.find("://");
    const bool insideBucket = scheme != std::string::npos && bare.find('/', scheme + 3) != std::string::npos;
    if (dirMatch && insideBucket && map.IsDeleteRequestedByLiveProcess(WithSlash(bare))) {
      CloudLogPrintf(LOG_DEBUG, "Listing %s shows a folder whose removal is in flight: not stored", path.c_str());
      dirMatch = nullptr;
      children.clear();
      if (!fileMatch) {
        if (path.back() != '/') (void)map.InjectMissing(transId, path, kFormAsGiven, kDeletedByStat, kOriginListing);
        errno = ENOENT;
        return nullptr;
      }
    }
    if (fileMatch)
      CloudLogPrintf(LOG_DEBUG, "Listing %s adding file match entry to cache as record with size %lu", path.c_str(),
                     static_cast<unsigned long>(fileMatch->size));
    if (dirMatch)
      CloudLogPrintf(LOG_DEBUG, "Listing %s adding dir match entry to cache with %lu elements", path.c_str(),
                     static_cast<unsigned long>(children.size()));
    if (fileMatch || dirMatch) {
      // The file form was listed too and is not there: only a folder has
      // the name. The store cannot say so without the parent's listing.
      if (!fileMatch && jobs[kFileJob].listingFlags && !path.empty() && path.back() != '/')
        absentFileForms.Note(path, askedMs + ExpiryPeriodMs(100));
      const bool passChildren = !children.empty() || (requestFlags & kFetchStoreEmptyListing);
      map.AddFileAndOrDirEntry(transId, path, fileMatch, dirMatch,
                               passChildren ? &children : nullptr, &attributes, kOriginListing);
      if (out) {
        if (children.empty()) {
          if (fileMatch) out->push_back(fileMatch);
        } else {
          *out = children;
        }
      }
      return fileMatch ? fileMatch : dirMatch;
    }
  }

  // Nothing in the cloud yet, where a live process here writes a new file
  // (its upload goes on after the close): the folder is what the store
  // holds of it, its writers' files, which the merge keeps.
  const std::string folder = WithSlash(path);
  if (!path.empty() && map.FolderKeptByLiveWriter(transId, folder)) {
    CloudList::RecordPtr dir =
        CloudList::MakeTransportRecord(CloudList::kDirectory, folder, BaseNameOf(folder), "", 0, 0);
    CloudList::RecordList none;
    map.AddFileAndOrDirEntry(transId, path, nullptr, dir, &none, &attributes, kOriginListing);
    if (out) out->clear();
    return dir;
  }
  (void)map.InjectMissing(transId, path, kFormAsGiven, kDeletedByStat, kOriginListing);
  if (!path.empty() && path.back() != '/')
    (void)map.InjectMissing(transId, path, kFormDir, kDeletedByStat, kOriginListing);
  errno = ENOENT;
  return nullptr;
}
