// The GCS JSON-API client: one endpoint and credential source; every GCS
// operation the system uses, each a blocking call that authorises (bearer
// token), sends through the HTTP transport, retries under the call's or
// the client's GsRetryPolicy and returns a GsOutcome. An object name is
// sent as one percent-encoded path segment; names over 1024 bytes are
// refused before anything is sent. Bearer tokens go only over https (plain
// http only to loopback) and TLS verification stays on. Safe for any
// number of threads at once; the client must outlive its calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/protocol/GsCredentials.h"
#include "cloud/gs/protocol/GsOutcome.h"
#include "cloud/gs/protocol/GsRetryPolicy.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "cloud/http/HttpTransport.h"

namespace tavo::gs {

// Transport defaults for GCS: a 30 s stall time-out.
http::TransportConfig DefaultGsTransport();

struct GsClientConfig {
  std::string endpoint = kDefaultEndpoint;           // "http://127.0.0.1:PORT" for the test server
  std::shared_ptr<GsCredentials> credentials;        // null: anonymous
  http::TransportConfig transport = DefaultGsTransport();  // its verifyTls is ignored: always on
  GsRetrySettings retry;
  std::shared_ptr<http::HttpTransport> transportOverride;  // tests: a wrapped transport
};

using QueryList = std::vector<std::pair<std::string, std::string>>;

class GsProtocolClient {
 public:
  explicit GsProtocolClient(GsClientConfig config);
  ~GsProtocolClient();
  GsProtocolClient(const GsProtocolClient&) = delete;
  GsProtocolClient& operator=(const GsProtocolClient&) = delete;

  const GsClientConfig& config() const { return config_; }

  // Buckets
  GsOutcome<BucketsPage> ListBuckets(const std::string& project, const std::string& pageToken = "",
                                     const CallOptions& = {});
  GsOutcome<BucketMetadata> GetBucketMetadata(const std::string& bucket, const CallOptions& = {});
  // The permissions among those asked that the caller holds on the bucket.
  GsOutcome<std::vector<std::string>> TestBucketIamPermissions(const std::string& bucket,
                                                               const std::vector<std::string>& permissions,
                                                               const CallOptions& = {});
  // PATCH of the bucket's labels alone.
  GsOutcome<BucketMetadata> PatchBucketLabels(const std::string& bucket, const LabelChanges& labels,
                                              const CallOptions& = {});

  // Cloud Resource Manager (a client whose endpoint is that service's):
  // one page of the projects the caller can see.
  GsOutcome<ProjectsPage> ListProjects(const std::string& pageToken = "", const CallOptions& = {});

  // Objects
  GsOutcome<ObjectMetadata> GetObjectMetadata(const std::string& bucket, const std::string& name,
                                              Projection projection = Projection::NoAcl, const CallOptions& = {});
  GsOutcome<ReadObjectResult> ReadObject(const ReadObjectRequest& r, const CallOptions& = {});
  GsOutcome<ObjectMetadata> InsertObject(const InsertObjectRequest& r, const CallOptions& = {});
  // PUT: the object's writable metadata becomes exactly m's.
  GsOutcome<ObjectMetadata> UpdateObject(const std::string& bucket, const std::string& name, const ObjectMetadata& m,
                                         const CallOptions& = {});
  GsOutcome<GsDone> DeleteObject(const DeleteObjectRequest& r, const CallOptions& = {});
  GsOutcome<ObjectMetadata> ComposeObject(const ComposeRequest& r, const CallOptions& = {});
  // Drives the rewrite to its end, one request per rewriteToken.
  GsOutcome<RewriteResult> RewriteObject(const RewriteRequest& r, const CallOptions& = {});
  GsOutcome<ObjectsPage> ListObjects(const ListObjectsRequest& r, const CallOptions& = {});
  // ListObjects in its two halves, for a reader that asks for the next
  // page before it parses this one: the page's reply, then its parse.
  GsOutcome<http::HttpResponse> ListObjectsReply(const ListObjectsRequest& r, const CallOptions& = {});
  static GsOutcome<ObjectsPage> ParseObjectsPage(const http::HttpResponse& reply);

  // Resumable uploads. A non-final chunk is a multiple of 262144 bytes;
  // offset is where data starts in the object. UploadChunk answers OK only
  // once the session holds all of data, resending from the offset the
  // session reports when it stored less.
  GsOutcome<ResumableSession> StartResumableUpload(const ResumableUploadRequest& r, const CallOptions& = {});
  GsOutcome<GsDone> UploadChunk(const ResumableSession& s, uint64_t offset, const void* data, size_t len,
                                const CallOptions& = {});
  // The last bytes (possibly none) and the object's total size.
  GsOutcome<ObjectMetadata> UploadFinalChunk(const ResumableSession& s, uint64_t offset, const void* data, size_t len,
                                             uint64_t totalSize, const CallOptions& = {});
  GsOutcome<UploadStatus> QueryUploadStatus(const ResumableSession& s, const CallOptions& = {});
  GsOutcome<GsDone> CancelUpload(const ResumableSession& s, const CallOptions& = {});

  // One request as the operations build it (exposed for the layer's own files).
  struct Call {
    const char* op = "";
    http::Method method = http::Method::Get;
    std::string path;   // below the endpoint, encoded ("/storage/v1/b/B/o/N"); or a whole URL with absoluteUrl
    bool absoluteUrl = false;
    QueryList query;    // not encoded; userProject is added from the options
    http::HeaderList headers;
    std::shared_ptr<const http::BodySource> body;
    http::SinkFactory sink;
    std::vector<long> alsoOk;  // statuses that count as answers (308 of a chunk)
  };
  GsOutcome<http::HttpResponse> Execute(const Call& call, const CallOptions& options);
  // "/storage/v1/b/BUCKET/o/NAME" with both encoded as one segment each.
  static std::string ObjectPath(const std::string& prefix, const std::string& bucket, const std::string& name);

 private:
  std::string UrlFor(const Call& call, const CallOptions& options) const;
  GsOutcome<GsDone> SendChunk(const ResumableSession& s, uint64_t offset, const char* data, size_t len,
                              std::optional<uint64_t> total, ObjectMetadata* done, const CallOptions& options);

  GsClientConfig config_;
  std::string endpoint_;  // without a trailing "/"
  std::shared_ptr<http::HttpTransport> transport_;
  GsRetryPolicy retry_;
};

// Header names whose values are secrets; RedactedHeaderValue shows them as "<redacted>".
bool IsSecretGsHeader(const std::string& name);

}  // namespace tavo::gs
