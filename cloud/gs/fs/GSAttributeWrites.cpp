// What GCS adds to the shared attribute writers and consolidation: the
// POSIX pairs set into an object's metadata (read, overlaid, written back
// whole), the first object of a consolidation, and the metadata record
// that a rewrite of an object reads before and writes back after.
#include <errno.h>

#include <memory>

#include "cloud/client/NamedRetry.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSEncryption.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/fs/GSClientFS.h"
#include "cloud/gs/protocol/GsProtocolClient.h"
#include "cloud/objectfs/ObjectPosixMetadata.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SpDirRecord.h"
#include "cloud/http/HttpTypes.h"
#include "metacache/CommonCacheMetadataHybrid.h"

namespace gs = tavo::gs;

namespace {

constexpr char kInsertRetryName[] = "GSClientFS::AttributeCacheThread::InsertObject";
constexpr int kInsertAttempts = 10;
constexpr int kInsertDelayMs = 100;
constexpr int kInsertMaxDelayMs = 1000;

// An object's metadata as GCS keeps it: its user metadata, ACL and the
// other writable fields, which an object made anew would not have.
class GSRemoteMetadata final : public ObjectRemoteMetadata {
 public:
  explicit GSRemoteMetadata(gs::ObjectMetadata metadata) : metadata_(std::move(metadata)) {}
  [[nodiscard]] const gs::ObjectMetadata& Metadata() const { return metadata_; }

 private:
  gs::ObjectMetadata metadata_;
};

bool IsObjectPath(const char* path) {
  return path && *path && path[std::char_traits<char>::length(path) - 1] != '/';
}

gs::CallOptions WithUserProject(const GSClient& client) {
  gs::CallOptions options;
  options.userProject = client.GetRequestPayerOption();
  return options;
}

}  // namespace

gs::GsOutcome<gs::ObjectMetadata> GSClientFS::ReadObjectMetadata(const GSClient& client, const CLOUDURI& uri,
                                                                 gs::Projection projection) {
  return client.GetStorageClient()->GetObjectMetadata(uri.bucket, GSObjectName(uri), projection,
                                                      WithUserProject(client));
}

int GSClientFS::WriteObjectMetadata(const std::shared_ptr<CloudClient>& cloudClient, const CLOUDURI& uri,
                                    const std::string& uriText, const ObjectMetadataPairs& pairs) {
  auto client = std::static_pointer_cast<GSClient>(cloudClient);
  if (!client->GetStorageClient()) {
    errno = EIO;
    return -1;
  }
  // The record is written back whole: starting from anything but the
  // object's own would drop its other user metadata.
  gs::GsOutcome<gs::ObjectMetadata> read = ReadObjectMetadata(*client, uri);
  if (!read.ok()) {
    if (read.code() == gs::GsCode::NotFound) {
      CloudLogPrintf(LOG_WARNING, "Dropped the pending metadata change of %s: its object is gone", uriText.c_str());
      return 0;
    }
    CloudLogPrintf(LOG_WARNING, "Unable to update metadata for %s: %s", uriText.c_str(),
                   read.error().Describe().c_str());
    errno = EIO;
    return -1;
  }
  gs::ObjectMetadata record;
  CopyGSObjectMetadata(read.value(), record);
  for (const auto& [key, value] : pairs) record.metadata[key] = value;
  gs::GsOutcome<gs::ObjectMetadata> written =
      client->GetStorageClient()->UpdateObject(uri.bucket, GSObjectName(uri), record, WithUserProject(*client));
  if (!written.ok()) {
    CloudLogPrintf(LOG_WARNING, "Unable to update metadata for %s: %s", uriText.c_str(),
                   written.error().Describe().c_str());
    errno = EIO;
    return -1;
  }
  return 0;
}

bool GSClientFS::WriteConsolidationPayload(const std::string& name, const std::string& payload) {
  auto client = std::static_pointer_cast<GSClient>(CloudClientFor(name, true));
  GsStorage storage = client ? client->GetStorageClient() : nullptr;
  if (!storage) return false;
  const CLOUDURI uri = ParseUri(name.c_str());
  const GSWriteOptions encryption = GSWriteEncryptionOption();
  gs::InsertObjectRequest request;
  request.bucket = uri.bucket;
  request.name = GSObjectName(uri);
  request.body = std::make_shared<tavo::http::StringBody>(payload);
  request.key = encryption.key;
  request.kmsKeyName = encryption.kmsKeyName;
  gs::CallOptions options = WithUserProject(*client);
  options.retry = &gs::GsRetryPolicy::None();  // the named loop is the only one
  gs::GsOutcome<gs::ObjectMetadata> put = RunNamedRetry(
      kInsertRetryName, kInsertAttempts, kInsertDelayMs, kInsertMaxDelayMs,
      [&] { return storage->InsertObject(request, options); },
      [](const gs::GsOutcome<gs::ObjectMetadata>& o) { return o.ok(); });
  if (put.ok()) return true;
  CloudLogPrintf(LOG_ERROR, "Error writing GS metadata consolidation file : %s", put.error().Describe().c_str());
  return false;
}

ObjectRemoteMetadataRef GSClientFS::DownloadMetadata(const char* path) {
  if (!IsObjectPath(path)) return nullptr;
  const std::string uri = ToUriString(path);
  auto client = std::static_pointer_cast<GSClient>(CloudClientFor(uri, false));
  if (!client || !client->GetStorageClient()) return nullptr;
  // A file this process is creating is not in the bucket yet: nothing to
  // keep, and no request for it.
  if (ObjectCache().GetObjectFlags(uri, client) & kSpCreateRequested) return nullptr;
  gs::GsOutcome<gs::ObjectMetadata> read = ReadObjectMetadata(*client, ParseUri(uri.c_str()));
  if (!read.ok()) return nullptr;
  return std::make_shared<GSRemoteMetadata>(read.value());
}

int GSClientFS::UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) {
  const auto* kept = dynamic_cast<const GSRemoteMetadata*>(&metadata);
  if (!kept || !IsObjectPath(path)) return -1;
  const std::string uri = ToUriString(path);
  auto client = std::static_pointer_cast<GSClient>(CloudClientFor(uri, false));
  if (!client || !client->GetStorageClient()) return -1;
  gs::ObjectMetadata record;
  CopyGSObjectMetadata(kept->Metadata(), record);
  const CLOUDURI location = ParseUri(uri.c_str());
  return client->GetStorageClient()
                 ->UpdateObject(location.bucket, GSObjectName(location), record, WithUserProject(*client))
                 .ok()
             ? 0
             : -1;
}
