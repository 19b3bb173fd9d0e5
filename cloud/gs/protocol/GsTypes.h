// The values GCS calls take and return: object and bucket resources as the
// JSON API describes them (generation, metageneration and size decoded from
// their decimal strings; md5Hash and crc32c kept in Base64), per-call
// options, customer-supplied keys, and the request records of the
// operations. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http/HttpTypes.h"

namespace tavo::gs {

inline constexpr const char* kDefaultEndpoint = "https://storage.googleapis.com";
inline constexpr const char* kResourceManagerEndpoint = "https://cloudresourcemanager.googleapis.com";
// The environment variables that point every GCS client of the system at
// other servers (a test server): the storage endpoint and the Cloud
// Resource Manager endpoint, each an origin ("http://127.0.0.1:PORT").
inline constexpr const char* kStorageEndpointEnv = "TAVO_GCS_STORAGE_ENDPOINT";
inline constexpr const char* kResourceManagerEndpointEnv = "TAVO_GCS_RESOURCE_MANAGER_ENDPOINT";
// The endpoints under the overrides, else the public ones.
std::string StorageEndpoint();
std::string ResourceManagerEndpoint();
// OAuth scopes of service-account tokens.
inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr const char* kCloudPlatformReadOnlyScope = "https://www.googleapis.com/auth/cloud-platform.read-only";
inline constexpr size_t kMaxObjectNameBytes = 1024;
inline constexpr uint64_t kUploadChunkQuantum = 262144;  // non-final resumable chunks are multiples of this
inline constexpr size_t kMaxComposeSources = 32;
inline constexpr long kStallTimeoutMs = 30000;

class GsRetryPolicy;

struct CallOptions {
  std::string userProject;        // empty: not sent
  http::ContinueFn keepGoing;     // false aborts the transfer and the retries (code Cancelled)
  const GsRetryPolicy* retry = nullptr;  // null: the client's policy
};

// A customer-supplied AES-256 key as the requests carry it.
struct EncryptionKey {
  std::string keyBase64;
  std::string sha256Base64;
  bool empty() const { return keyBase64.empty(); }
  // From the raw key bytes, used as given (never decoded).
  static EncryptionKey FromRawKey(std::string_view raw);
};

enum class Projection { NoAcl, Full };
const char* ProjectionName(Projection p);

struct ObjectAccessControl {
  std::string entity;
  std::string role;
};

// An object resource. On writes only the writable fields are sent:
// contentType, contentEncoding, contentDisposition, contentLanguage,
// cacheControl, storageClass, eventBasedHold, metadata and acl.
struct ObjectMetadata {
  std::string bucket;
  std::string name;
  int64_t generation = 0;
  int64_t metageneration = 0;
  uint64_t size = 0;
  std::string contentType;
  std::string contentEncoding;
  std::string contentDisposition;
  std::string contentLanguage;
  std::string cacheControl;
  std::string storageClass;
  std::optional<bool> eventBasedHold;
  std::string etag;
  std::string md5Hash;  // Base64; empty on composed objects
  std::string crc32c;   // Base64 of the big-endian CRC-32C
  std::string timeCreated;  // RFC 3339 as sent
  std::string updated;
  int64_t timeCreatedMs = 0;
  int64_t updatedMs = 0;
  int componentCount = 0;
  std::string kmsKeyName;
  std::map<std::string, std::string> metadata;
  std::vector<ObjectAccessControl> acl;  // only with projection full
};

struct BucketMetadata {
  std::string name;
  std::string timeCreated;
  int64_t timeCreatedMs = 0;
  std::string location;
  std::string storageClass;
  std::map<std::string, std::string> labels;
};

// One page of Cloud Resource Manager's project listing: the project ids.
struct ProjectsPage {
  std::vector<std::string> projectIds;
  std::string nextPageToken;  // empty: last page
};

// A bucket's labels to change: a value sets, none deletes the label.
using LabelChanges = std::map<std::string, std::optional<std::string>>;

struct BucketsPage {
  std::vector<BucketMetadata> items;
  std::string nextPageToken;  // empty: last page
};

struct ListObjectsRequest {
  std::string bucket;
  std::string prefix;
  std::string delimiter;  // empty: every object below the prefix
  std::string pageToken;
  int maxResults = 0;     // 0: the service's default
  Projection projection = Projection::NoAcl;
};

struct ObjectsPage {
  std::vector<ObjectMetadata> items;
  std::vector<std::string> prefixes;
  std::string nextPageToken;
};

// A media read of [begin, end) (end exclusive; unset: to the object's end).
struct ReadObjectRequest {
  std::string bucket;
  std::string name;
  uint64_t begin = 0;
  std::optional<uint64_t> end;
  int64_t generation = 0;  // 0: the live object
  EncryptionKey key;
  http::SinkFactory sink;  // null: the bytes are kept in ReadObjectResult::body
};

struct ReadObjectResult {
  int64_t generation = 0;
  uint64_t bytes = 0;     // body bytes received
  std::string body;       // without a sink
  http::HeaderMap headers;
};

// A single-request upload: by media (bytes only) or multipart (the
// metadata JSON, then the bytes).
struct InsertObjectRequest {
  std::string bucket;
  std::string name;
  std::shared_ptr<const http::BodySource> body;  // null: empty object
  bool multipart = false;
  ObjectMetadata metadata;  // contentType for either; the rest with multipart
  std::optional<int64_t> ifGenerationMatch;  // 0: the object must not exist
  EncryptionKey key;
  std::string kmsKeyName;
};

struct ComposeSource {
  std::string name;
  int64_t generation = 0;  // 0: the live object
  std::optional<int64_t> ifGenerationMatch;
};

struct ComposeRequest {
  std::string bucket;
  std::string destination;
  std::vector<ComposeSource> sources;  // 1 to 32
  ObjectMetadata metadata;             // the destination's
  std::optional<int64_t> ifGenerationMatch;
  EncryptionKey key;
  std::string kmsKeyName;
};

struct RewriteRequest {
  std::string sourceBucket;
  std::string sourceName;
  int64_t sourceGeneration = 0;
  std::string destinationBucket;
  std::string destinationName;
  std::optional<ObjectMetadata> metadata;  // unset: the source's metadata is kept
  std::optional<int64_t> ifGenerationMatch;
  EncryptionKey sourceKey;
  EncryptionKey destinationKey;
  std::string destinationKmsKeyName;
  int64_t maxBytesRewrittenPerCall = 0;  // 0: the service decides
};

struct RewriteResult {
  ObjectMetadata resource;
  int steps = 0;  // rewrite requests it took
};

struct DeleteObjectRequest {
  std::string bucket;
  std::string name;
  int64_t generation = 0;
  std::optional<int64_t> ifGenerationMatch;
};

// A resumable upload session: its URI and the key every chunk must carry.
struct ResumableUploadRequest {
  std::string bucket;
  std::string name;
  ObjectMetadata metadata;
  std::optional<int64_t> ifGenerationMatch;
  EncryptionKey key;
  std::string kmsKeyName;
};

struct ResumableSession {
  std::string url;
  EncryptionKey key;
};

struct UploadStatus {
  uint64_t committed = 0;                 // bytes the session holds
  std::optional<ObjectMetadata> object;   // set when the upload is complete
};

// 16 letters drawn uniformly from "abcdefghijklmnopqrstuvwxyz", after prefix.
std::string RandomObjectName(const std::string& prefix = "");

}  // namespace tavo::gs
