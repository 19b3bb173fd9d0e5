// The objects that make a directory on S3: its directory object (the key
// ending in "/"), or, on buckets with "directory-marker", the "D/d" marker
// in its hidden folder; buckets with "ignore-empty-prefixes" also keep a
// "+" marker (live) or "-" marker (removed) in the parent's hidden folder.
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/CloudLog.h"
#include "consolidation/MarkerConsolidation.h"

namespace {

std::string MarkerText(const CLOUDURI& marker) { return marker.prefix + " + " + marker.name; }

}  // namespace

// The cast is unchecked, so the shared base must hand back an S3Client here; a null result passes
// through as null, with errno as CloudClientToChange left it.
std::shared_ptr<S3Client> S3ClientFS::ClientToChange(const std::string& uri, bool refused) {
  return std::static_pointer_cast<S3Client>(CloudClientToChange(uri, refused));
}

// Queues what proves the directory exists. With directory_markers that is the one marker object;
// otherwise it is the directory object, preceded by the "+" marker where the bucket keeps such
// pairs. Each task captures the client and the URI by value, because it may run after this call
// has returned.
void S3ClientFS::QueueDirectoryObjects(const std::shared_ptr<CloudClient>& cloudClient, const CLOUDURI& u,
                                       const std::string& dirPath) {
  auto client = std::static_pointer_cast<S3Client>(cloudClient);
  const Credentials& settings = client->credentials;
  if (settings.directory_markers) {
    const CLOUDURI marker = S3DirectoryObject(u, true);
    QueueCreation([client, marker] { return S3ClientFileOps::CreateEmptyFile(client, marker, true, false); },
                  dirPath);
    return;
  }
  CLOUDURI positive, negative;
  // A nonzero result from BuildMarkerPair means no pair could be built for this path; the
  // directory object below is then the only evidence written.
  if (client->InvalidDirDetectionEnabled() &&
      consolidation::BuildMarkerPair(u, positive, negative, settings.split_at) == 0) {
    // The "-" marker is removed here on the caller's thread, before the "+" marker is queued, so
    // the queued creation does not leave both standing. The result of the removal is ignored.
    CloudLogPrintf(LOG_DEBUG, "Deleting negative dirmarker: %s", MarkerText(negative).c_str());
    (void)S3ClientFileOps::Rm(client, negative, S3ClientFileOps::kLongRetry);
    CloudLogPrintf(LOG_DEBUG, "Creating positive dirmarker: %s", MarkerText(positive).c_str());
    QueueCreation([client, positive] { return S3ClientFileOps::CreateEmptyFile(client, positive, true, false); },
                  dirPath);
  }
  QueueCreation([client, u] { return S3ClientFileOps::Mkdir(client, u, true); }, dirPath);
}

// Mirrors the marker swap of QueueDirectoryObjects, but does both steps before returning. It
// touches the marker pair only, not the directory object. The "+" goes first, so a failure between
// the steps leaves no marker rather than two contradicting ones; a failed "-" is logged and not
// reported to the caller.
void S3ClientFS::DirectoryRemoved(const std::shared_ptr<CloudClient>& cloudClient, const CLOUDURI& u) {
  auto client = std::static_pointer_cast<S3Client>(cloudClient);
  CLOUDURI positive, negative;
  if (client->InvalidDirDetectionEnabled() &&
      consolidation::BuildMarkerPair(u, positive, negative, client->credentials.split_at) == 0) {
    CloudLogPrintf(LOG_TRACE, "Deleting positive dirmarker: %s", MarkerText(positive).c_str());
    (void)S3ClientFileOps::Rm(client, positive, S3ClientFileOps::kLongRetry);
    CloudLogPrintf(LOG_TRACE, "Creating negative dirmarker: %s", MarkerText(negative).c_str());
    if (S3ClientFileOps::CreateEmptyFile(client, negative, true, false) != 0)
      CloudLogPrintf(LOG_DEBUG, "Creation of negative dirmarker %s failed!", MarkerText(negative).c_str());
  }
}
