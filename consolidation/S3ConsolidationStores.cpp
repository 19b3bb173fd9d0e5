/*
 * Answers the consolidation code's storage requests by turning URIs and names into bucket calls on
 * a shared S3Client. Apart from the marker update, which drops its result, outcomes come back as a
 * bool, a presence value or a possibly short vector, and callers judge success from those alone.
 */
#include "consolidation/S3ConsolidationStores.h"

#include <algorithm>

#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"

namespace consolidation {

namespace {

constexpr size_t kHashBytes = 16;
constexpr char kCreatePoolName[] = "s3_psx_save";

}  // namespace

bool S3FlatListingSource::ListPage(const std::string& uri, std::string& continuation, Listing& page, bool& more) {
  ListInfo info;
  info.flags = ListRecursive | ListPage1000;
  info.uri = parser_.ParseUri(uri);
  info.prefix = info.uri.prefix + info.uri.name;
  info.schemePrefix = "s3://";
  info.bucketRoot = info.prefix.empty() || info.prefix == "/";
  if (S3ClientListing::S3List(client_, page, info, continuation) != 0) return false;
  // The same string goes in as the position and comes out as the next one, so the caller passes it
  // back unchanged until `more` is false. A failed page leaves `more` untouched.
  more = !continuation.empty();
  return true;
}

MarkerStore::Presence S3MarkerStore::HeadObject(const std::string& bucket, const std::string& key) {
  const auto sdk = client_->GetSdkClient();
  if (!sdk) return Presence::kUnknown;
  tavo::s3::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  const auto outcome = sdk->HeadObject(request, SingleCallOptions(*client_));
  if (outcome.ok()) return Presence::kExists;
  const auto& error = outcome.error();
  // Only a not-found answer from the service counts as missing. Other failures, such as a timeout,
  // stay unknown, so they can't be taken for proof of absence.
  return error.kind == tavo::s3::S3ErrorKind::Service && error.IsNotFound() ? Presence::kMissing : Presence::kUnknown;
}

void S3MarkerStore::UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toDelete, const std::vector<CLOUDURI>& toCreate,
                                         int threads) {
  (void)client_->UpdateDeadDirMarkers(toDelete, toCreate, threads);  // a marker left over is redone next pass
}

bool S3ConsolidationObjectStore::PutObject(const std::string& name, const std::string& body) {
  // Nothing is deleted until this object exists: it is worth waiting for.
  return S3ClientFileOps::CreateFileRetried(client_, parser_.ParseUri(name), body, kFirstObjectRetryName,
                                            kFirstObjectAttempts) == 0;
}

bool S3ConsolidationObjectStore::CreateEmptyObjects(const std::vector<std::string>& names, int width) {
  std::vector<std::function<bool()>> jobs;
  // Names are parsed here on the calling thread, so the pool's jobs don't share the parser.
  for (const std::string& name : names)
    jobs.emplace_back([this, uri = parser_.ParseUri(name)] {
      return S3ClientFileOps::CreateEmptyFile(client_, uri, false, false) == 0;
    });
  // Without the lower bound a width of -1 would turn into a huge unsigned number.
  return RunOnPool(kCreatePoolName, static_cast<unsigned>(std::max(width, 1)), jobs);
}

bool S3ConsolidationObjectStore::DeleteObjects(const std::vector<std::string>& names, int) {
  std::vector<CLOUDURI> locations;
  for (const std::string& name : names) locations.push_back(parser_.ParseUri(name));
  // front() below needs an entry. Its bucket is used for the whole batch, so the names must all
  // lie in one bucket.
  if (locations.empty()) return true;
  return S3ClientFileOps::BatchRemoveBucketObjects(client_, locations.front().bucket, locations).empty();
}

std::vector<Hash128> S3ConsolidationObjectStore::FetchFullHashes(const std::string& name, size_t count) {
  const FileContentResult read = S3ClientFileOps::GetFileContent(client_, parser_.ParseUri(name), 0);
  std::vector<Hash128> hashes;
  if (read.status != 0) return hashes;
  // Forty bytes with a count of 5 give two hashes, and the last 8 bytes are left out; the caller
  // has to compare the size with `count`.
  for (size_t at = 0; at + kHashBytes <= read.content.size() && hashes.size() < count; at += kHashBytes)
    hashes.push_back(HashBytesToUint128(std::string_view(read.content).substr(at, kHashBytes)));
  return hashes;
}

bool S3ConsolidationObjectStore::FetchAttributeRecords(const std::string& directory, Listing& listing,
                                                       Listing& hiddenListing) {
  return lister_ && lister_(directory, listing, hiddenListing);
}

}  // namespace consolidation
