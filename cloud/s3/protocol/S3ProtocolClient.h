// The S3 protocol client: one endpoint, region, addressing style and
// credential source; every S3 operation the system uses, each a blocking
// call that signs (SigV4), sends through the HTTP transport, retries under
// the call's or the client's S3RetryStrategy and returns an S3Outcome. It
// knows buckets, keys, ranges and ETags only. Safe for any number of
// threads at once; the client must outlive its calls.
#pragma once

#include <memory>
#include <string>

#include "cloud/http/HttpTransport.h"
#include "cloud/s3/protocol/S3Credentials.h"
#include "cloud/s3/protocol/S3Outcome.h"
#include "cloud/s3/protocol/S3RetryStrategy.h"
#include "cloud/s3/protocol/S3Types.h"
#include "cloud/s3/protocol/S3UriEncode.h"

namespace tavo::s3 {

struct S3ClientConfig {
  std::string endpoint;  // "http://127.0.0.1:8000"; empty: https://s3.REGION.amazonaws.com
  std::string region = "us-east-1";
  bool virtualHosted = false;  // false: path-style addressing
  // Over plain HTTP the body's SHA-256 is signed; false: UNSIGNED-PAYLOAD
  // there too. Over HTTPS it is always UNSIGNED-PAYLOAD: TLS carries the
  // body's integrity, and hashing every body cost a third of the CPU of a
  // write.
  bool signPayload = true;
  http::HeaderList extraHeaders;  // sent (and signed) on every request, e.g. Consistency-Control
  std::shared_ptr<CredentialsProvider> credentials;  // null: anonymous
  http::TransportConfig transport;  // its verifyTls is ignored: see noVerifyTlsBucket
  // TLS verification is off only for requests to this bucket (empty: never).
  std::string noVerifyTlsBucket;
  // TLS verification is off for every request of this client, bucket or
  // not. Only the credentials manager sets it, for the endpoint of a
  // credential file that asks so; the core never does.
  bool noVerifyTlsEndpoint = false;
  std::shared_ptr<const S3RetryStrategy> retry;  // null: BackoffRetryStrategy defaults
  std::shared_ptr<http::HttpTransport> transportOverride;  // tests: a wrapped transport
};

class S3ProtocolClient {
 public:
  explicit S3ProtocolClient(S3ClientConfig config);
  ~S3ProtocolClient();
  S3ProtocolClient(const S3ProtocolClient&) = delete;
  S3ProtocolClient& operator=(const S3ProtocolClient&) = delete;

  const S3ClientConfig& config() const { return config_; }
  // Whether requests with a body sign its SHA-256 (plain HTTP and
  // signPayload): a body's maker may then compute it as it fills the body.
  [[nodiscard]] bool SignsPayloadHash() const { return config_.signPayload && scheme_ != "https"; }

  // Buckets
  S3Outcome<S3Done> HeadBucket(const std::string& bucket, const CallOptions& = {});
  S3Outcome<S3Done> CreateBucket(const std::string& bucket, const CallOptions& = {});
  S3Outcome<S3Done> DeleteBucket(const std::string& bucket, const CallOptions& = {});
  S3Outcome<ListBucketsResult> ListBuckets(const CallOptions& = {});
  S3Outcome<ListObjectsV2Result> ListObjectsV2(const ListObjectsV2Request& r, const CallOptions& = {});
  S3Outcome<TagSet> GetBucketTagging(const std::string& bucket, const CallOptions& = {});
  S3Outcome<S3Done> PutBucketTagging(const std::string& bucket, const TagSet& tags, const CallOptions& = {});

  // Objects
  S3Outcome<ObjectInfo> HeadObject(const HeadObjectRequest& r, const CallOptions& = {});
  S3Outcome<GetObjectResult> GetObject(const GetObjectRequest& r, const CallOptions& = {});
  S3Outcome<PutObjectResult> PutObject(const PutObjectRequest& r, const CallOptions& = {});
  S3Outcome<CopyResult> CopyObject(const CopyObjectRequest& r, const CallOptions& = {});
  S3Outcome<S3Done> DeleteObject(const std::string& bucket, const std::string& key, const CallOptions& = {});
  S3Outcome<DeleteObjectsResult> DeleteObjects(const DeleteObjectsRequest& r, const CallOptions& = {});
  S3Outcome<TagSet> GetObjectTagging(const std::string& bucket, const std::string& key, const CallOptions& = {});
  S3Outcome<S3Done> PutObjectTagging(const std::string& bucket, const std::string& key, const TagSet& tags,
                                     const CallOptions& = {});
  S3Outcome<AccessControlPolicy> GetObjectAcl(const std::string& bucket, const std::string& key,
                                              const CallOptions& = {});
  S3Outcome<S3Done> PutObjectAcl(const PutObjectAclRequest& r, const CallOptions& = {});

  // Multipart uploads
  S3Outcome<CreateMultipartUploadResult> CreateMultipartUpload(const CreateMultipartUploadRequest& r,
                                                               const CallOptions& = {});
  S3Outcome<CopyResult> UploadPart(const UploadPartRequest& r, const CallOptions& = {});
  S3Outcome<CopyResult> UploadPartCopy(const UploadPartCopyRequest& r, const CallOptions& = {});
  S3Outcome<CompleteMultipartUploadResult> CompleteMultipartUpload(const CompleteMultipartUploadRequest& r,
                                                                   const CallOptions& = {});
  S3Outcome<S3Done> AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId, const CallOptions& = {});
  S3Outcome<ListPartsResult> ListParts(const ListPartsRequest& r, const CallOptions& = {});

  // One request as the operations build it (exposed for the layer's own files).
  struct Call {
    const char* op = "";
    http::Method method = http::Method::Get;
    std::string bucket;
    std::string key;  // empty: a bucket (or service) request
    QueryParams query;
    http::HeaderList headers;
    std::shared_ptr<const http::BodySource> body;
    http::SinkFactory sink;
    bool errorMayFollow200 = false;  // a 200 reply may still carry an <Error> document
    bool needsKey = false;           // refuse locally when key is empty
  };
  S3Outcome<http::HttpResponse> Execute(const Call& call, const CallOptions& options);
  static Call BucketCall(const char* op, http::Method method, const std::string& bucket, QueryParams query = {});
  // needsKey set: an empty key is refused before anything is sent
  static Call ObjectCall(const char* op, http::Method method, const std::string& bucket, const std::string& key,
                         QueryParams query = {});

 private:
  std::string UrlFor(const Call& call, std::string* host, std::string* path) const;
  std::string PayloadHash(const Call& call) const;

  S3ClientConfig config_;
  std::string scheme_;    // "http" or "https"
  std::string hostPort_;  // endpoint authority
  bool customerKeysMayGo_ = false;  // https, or plain http to loopback
  std::shared_ptr<http::HttpTransport> transport_;
  std::shared_ptr<http::HttpTransport> insecureTransport_;  // only for noVerifyTlsBucket
  std::shared_ptr<const S3RetryStrategy> retry_;
};

// Header names whose values are secrets; RedactedHeaderValue shows them as "<redacted>".
bool IsSecretHeader(const std::string& name);
std::string RedactedHeaderValue(const std::string& name, const std::string& value);

}  // namespace tavo::s3
