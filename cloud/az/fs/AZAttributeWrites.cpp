// What Azure adds to the shared attribute writers and consolidation: the
// POSIX pairs set into a blob's metadata, kept beside its other user
// metadata, and the first blob of a consolidation.
#include <errno.h>
#include <strings.h>

#include <memory>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/fs/AZClientFS.h"
#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/http/HttpTypes.h"
#include "cloud/objectfs/ObjectPosixMetadata.h"
#include "common/CloudLog.h"

namespace az = tavo::az;

namespace {

// Another writer changing the blob between the read and the write makes
// the write fail its ETag condition: read and overlay again, this often.
constexpr int kMetadataRaceAttempts = 5;

// Azure compares metadata names without case: a pair replaces the name in
// whatever case the blob holds it.
void SetPair(az::Metadata& metadata, const std::string& key, const std::string& value) {
  for (auto it = metadata.begin(); it != metadata.end();)
    it = strcasecmp(it->first.c_str(), key.c_str()) == 0 ? metadata.erase(it) : std::next(it);
  metadata[key] = value;
}

}  // namespace

int AZClientFS::WriteObjectMetadata(const std::shared_ptr<CloudClient>& cloudClient, const CLOUDURI& uri,
                                    const std::string& uriText, const ObjectMetadataPairs& pairs) {
  auto client = std::static_pointer_cast<AZClient>(cloudClient);
  std::shared_ptr<az::AzBlobClient> blob = client->GetContainer(false);
  if (!blob) {
    errno = EIO;
    return -1;
  }
  const std::string key = AzObjectKey(uri);
  for (int attempt = 0; attempt < kMetadataRaceAttempts; ++attempt) {
    // Set Blob Metadata replaces all of it: the blob's own comes first,
    // and the write holds only while the blob is still the one read.
    az::AzOutcome<az::BlobProperties> read = blob->GetBlobProperties(client->container, key);
    if (!read.ok()) {
      if (read.error().IsNotFound()) {
        CloudLogPrintf(LOG_WARNING, "Dropped the pending metadata change of %s: its blob is gone", uriText.c_str());
        return 0;
      }
      CloudLogPrintf(LOG_WARNING, "Unable to update metadata for %s: %s", uriText.c_str(),
                     read.error().Describe().c_str());
      errno = EIO;
      return -1;
    }
    az::Metadata metadata = read.value().metadata;
    for (const auto& [name, value] : pairs) SetPair(metadata, name, value);
    az::Conditions conditions;
    conditions.ifMatch = read.value().etag;
    az::AzOutcome<az::AzDone> written = blob->SetBlobMetadata(client->container, key, metadata, conditions);
    if (written.ok()) return 0;
    if (written.error().httpStatus == 412) continue;
    CloudLogPrintf(LOG_WARNING, "Unable to update metadata for %s: %s", uriText.c_str(),
                   written.error().Describe().c_str());
    errno = EIO;
    return -1;
  }
  CloudLogPrintf(LOG_WARNING, "Unable to update metadata for %s: it kept changing", uriText.c_str());
  errno = EAGAIN;
  return -1;
}

bool AZClientFS::WriteConsolidationPayload(const std::string& name, const std::string& payload) {
  auto client = std::static_pointer_cast<AZClient>(CloudClientFor(name, true));
  std::shared_ptr<az::AzBlobClient> blob = client ? client->GetContainer(false) : nullptr;
  if (!blob) {
    CloudLogPrintf(LOG_ERROR, "Failed to retrieve AZ container to write metadata consolidation file");
    return false;
  }
  az::PutBlobRequest request;
  request.container = client->container;
  request.blob = AzObjectKey(ParseUri(name.c_str()));
  request.body = std::make_shared<tavo::http::StringBody>(payload);
  az::AzOutcome<az::AzDone> put = blob->PutBlob(request);
  if (put.ok()) return true;
  CloudLogPrintf(LOG_ERROR, "Failed to write AZ metadata consolidation file %s: %s", name.c_str(),
                 put.error().Describe().c_str());
  return false;
}
