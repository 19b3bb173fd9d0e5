// The requests and results of the S3 protocol layer, in bucket, key, range
// and ETag terms only. Plain values, owned by the caller. Secrets (customer
// keys) ride in CustomerKey and are redacted wherever the layer logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/http/HttpTypes.h"

namespace tavo::s3 {

class S3RetryStrategy;

// Options every call takes.
struct CallOptions {
  const S3RetryStrategy* retry = nullptr;  // null: the client's strategy
  http::ContinueFn keepGoing;              // false aborts the transfer and the retries
  bool requestPayer = false;               // x-amz-request-payer: requester
};

enum class ServerSideEncryption { None, Aes256, Kms };

// An SSE-C key: algorithm, the key in Base64 and the Base64 MD5 of the raw key.
struct CustomerKey {
  std::string algorithm;
  std::string keyBase64;
  std::string keyMd5Base64;
  bool empty() const { return keyBase64.empty(); }
  // From the 32 raw key bytes: AES256, Base64 and the MD5 filled in.
  static CustomerKey FromRawKey(const std::string& raw);
};

struct WriteOptions {
  ServerSideEncryption sse = ServerSideEncryption::None;
  std::string kmsKeyId;  // set: aws:kms whatever sse says
  CustomerKey customerKey;
  std::string storageClass;  // "STANDARD", "STANDARD_IA", ...
  std::string cannedAcl;     // "private", "public-read", ...
  std::string contentType;
  std::string contentEncoding;
  std::string contentDisposition;
  std::string contentLanguage;
  std::string cacheControl;
  std::string websiteRedirectLocation;  // x-amz-website-redirect-location
  std::map<std::string, std::string> metadata;  // user metadata, names without "x-amz-meta-"
};

// "bytes=first-last" (both inclusive); without last: to the end.
std::string ByteRangeHeader(uint64_t first, std::optional<uint64_t> last = std::nullopt);
// "bytes=-n": the last n bytes.
std::string SuffixRangeHeader(uint64_t n);

struct ObjectInfo {
  uint64_t contentLength = 0;
  std::string etag;  // as the server sent it, quotes included
  std::string lastModified;
  std::string contentType;
  std::string contentEncoding;
  std::string contentDisposition;
  std::string contentLanguage;
  std::string cacheControl;
  std::string websiteRedirectLocation;
  std::string storageClass;
  std::string serverSideEncryption;
  std::string versionId;
  std::map<std::string, std::string> metadata;
  http::HeaderMap headers;
};

struct HeadObjectRequest {
  std::string bucket, key;
  CustomerKey customerKey;
};

struct GetObjectRequest {
  std::string bucket, key;
  std::string range;  // "" whole object; else a Range value (ByteRangeHeader)
  CustomerKey customerKey;
  http::SinkFactory sink;  // null: the body is returned in GetObjectResult::body
  // "" any version; else the ETag (as the server sent it) the object must
  // still have: another version answers 412 PreconditionFailed.
  std::string ifMatch;
};
struct GetObjectResult {
  ObjectInfo info;  // contentLength is the length of this reply's body
  std::string contentRange;
  std::string body;
  uint64_t bytesReceived = 0;
};

struct PutObjectRequest {
  std::string bucket, key;
  std::shared_ptr<const http::BodySource> body;  // null: empty object
  WriteOptions options;
  bool ifNoneMatchStar = false;  // fail with 412 (or 409) when the key exists
};
struct PutObjectResult {
  std::string etag;
  std::string versionId;
  http::HeaderMap headers;
};

enum class MetadataDirective { Copy, Replace };

struct CopyObjectRequest {
  std::string sourceBucket, sourceKey;
  std::string bucket, key;
  MetadataDirective directive = MetadataDirective::Copy;
  WriteOptions options;  // metadata and content headers apply with Replace
  CustomerKey sourceCustomerKey;
  bool ifNoneMatchStar = false;
};
struct CopyResult {
  std::string etag;
  std::string lastModified;
  http::HeaderMap headers;
};

struct CreateMultipartUploadRequest {
  std::string bucket, key;
  WriteOptions options;
};
struct CreateMultipartUploadResult {
  std::string uploadId;
  http::HeaderMap headers;
};

struct UploadPartRequest {
  std::string bucket, key, uploadId;
  int partNumber = 1;
  std::shared_ptr<const http::BodySource> body;
  CustomerKey customerKey;
};

struct UploadPartCopyRequest {
  std::string sourceBucket, sourceKey;
  std::string bucket, key, uploadId;
  int partNumber = 1;
  std::string sourceRange;  // "" whole source; else ByteRangeHeader
  CustomerKey sourceCustomerKey;
  CustomerKey customerKey;
};

struct CompletedPart {
  int partNumber = 0;
  std::string etag;
};
// The ETag S3 gives the object that a multipart upload of these parts
// makes: the MD5 of the parts' binary digests, "-" and the part count, in
// quotes. Empty when a part's ETag is not a hex MD5 (as an encrypted
// upload's may not be): the object's ETag cannot be foretold then.
std::string MultipartETag(const std::vector<CompletedPart>& parts);
// The ETag without its quotes (and without a weak mark).
std::string BareETag(const std::string& etag);

struct CompleteMultipartUploadRequest {
  std::string bucket, key, uploadId;
  std::vector<CompletedPart> parts;
  bool ifNoneMatchStar = false;
};
struct CompleteMultipartUploadResult {
  std::string etag;
  std::string location;
  http::HeaderMap headers;
};

struct PartInfo {
  int partNumber = 0;
  std::string etag;
  uint64_t size = 0;
  std::string lastModified;
};
struct ListPartsRequest {
  std::string bucket, key, uploadId;
  int maxParts = 0;           // 0: the server's default
  int partNumberMarker = 0;   // list parts after this one
};
struct ListPartsResult {
  std::vector<PartInfo> parts;
  bool isTruncated = false;
  int nextPartNumberMarker = 0;
};

struct BucketInfo {
  std::string name;
  std::string creationDate;
};
struct ListBucketsResult {
  std::vector<BucketInfo> buckets;
};

struct ListObjectsV2Request {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  int maxKeys = 0;  // 0: the server's default
  std::string continuationToken;
  std::string startAfter;
};
struct ListedObject {
  std::string key;
  std::string lastModified;
  std::string etag;
  uint64_t size = 0;
  std::string storageClass;
};
struct ListObjectsV2Result {
  std::vector<ListedObject> objects;
  std::vector<std::string> commonPrefixes;
  bool isTruncated = false;
  std::string nextContinuationToken;
  int keyCount = 0;
};

struct DeleteObjectsRequest {
  std::string bucket;
  std::vector<std::string> keys;  // 1..1000
  bool quiet = false;
};
struct DeleteError {
  std::string key, code, message;
};
struct DeleteObjectsResult {
  std::vector<std::string> deleted;  // empty in quiet mode
  std::vector<DeleteError> errors;
};

using TagSet = std::vector<std::pair<std::string, std::string>>;

struct Grant {
  std::string granteeType;  // "CanonicalUser", "Group", "AmazonCustomerByEmail"
  std::string id, displayName, uri, email;
  std::string permission;  // "FULL_CONTROL", "READ", ...
};
struct AccessControlPolicy {
  std::string ownerId, ownerDisplayName;
  std::vector<Grant> grants;
};
struct PutObjectAclRequest {
  std::string bucket, key;
  std::string cannedAcl;  // set: sent as x-amz-acl, policy ignored
  AccessControlPolicy policy;
  // The policy's grants as x-amz-grant-* headers, its owner not sent: the
  // object keeps the owner it has, which the caller then need not know.
  // The grants must fit (GrantsFitHeaders).
  bool grantsInHeaders = false;
};
// Whether the grants can be sent as x-amz-grant-* headers: at least one,
// each of a permission with a header of its own and naming its grantee
// by id, group URI or e-mail address without a double quote.
[[nodiscard]] bool GrantsFitHeaders(const std::vector<Grant>& grants);

}  // namespace tavo::s3
