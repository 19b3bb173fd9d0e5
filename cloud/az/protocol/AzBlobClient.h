// The Azure Blob client: one storage account, its credential (Shared Key,
// a SAS token, or none) and endpoint; every Blob operation the system uses.
// Blocking calls sign, send through the pooled HTTP transport and retry
// under the call's or the operation's AzRetryPolicy. Put Block and ranged
// Get Blob also come asynchronously: they run on the multi transport
// (hundreds in flight), their completions and delayed retries run on the
// client's own thread pool, never on the transport's event thread. Every
// call takes a CancellationToken that aborts its transfer and its retries.
// Safe for any number of threads; the client must outlive its calls.
// Keys, SAS tokens and Authorization values never reach a log or an error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cloud/az/protocol/AzOutcome.h"
#include "cloud/az/protocol/AzRetryPolicy.h"
#include "cloud/az/protocol/AzTypes.h"
#include "cloud/az/protocol/AzUrl.h"
#include "cloud/http/AsyncHttpTransport.h"
#include "cloud/http/HttpTransport.h"

class ThreadPool;

namespace tavo::az {

inline constexpr const char* kApiVersion = "2021-12-02";
inline constexpr long kStallTimeoutMs = 5000;
// curl's own default: against azurite a larger buffer made single streams
// slower (about 0.75 of the curl tool's rate at 256 KiB, on par at 16 KiB).
inline constexpr long kReceiveBufferBytes = 16 * 1024;

struct AzClientConfig {
  std::string account;
  std::string accountKey;  // Base64 shared key; when set it wins over sasToken
  std::string sasToken;    // with or without the leading "?"
  // Empty: https://ACCOUNT.blob.core.windows.net (http when useHttps is
  // false). Else the service URL, which may carry the account as its path
  // ("http://127.0.0.1:10000/devstoreaccount1").
  std::string endpoint;
  bool useHttps = true;
  bool verifyTls = true;  // false: logged once, naming the container
  std::string caBundle;   // PEM file for the process-wide store; empty: the system's
  std::string container;  // the container the client is for; used in messages only
  // Pool size, time-outs and proxy of both transports. The client sets the
  // stall time-out (when 0) to kStallTimeoutMs and the receive buffer to
  // kReceiveBufferBytes; caFile, verifyTls and the TLS hook are its own.
  http::TransportConfig transport;
  unsigned asyncConnections = 64;  // transfers on the wire at once; more wait in the multi transport
  // Asynchronous Get Blob transfers on the wire at once, on a transport of
  // their own. Each holds its range (a reader's 8 MiB chunk) until the chunk
  // is dropped, so this bounds a reader's memory; more wait in curl's queue.
  unsigned downloadConnections = 8;
  int completionThreads = 8;
  std::shared_ptr<http::HttpTransport> transportOverride;  // tests: a wrapped blocking transport
  int containerPageSize = 0;  // tests: containers per ListContainers page; 0: the service's
};

// The environment variable that points every Azure client of the system at
// another Blob service (an emulator such as azurite): its value is the
// origin ("http://127.0.0.1:10000") and the account goes in the path.
inline constexpr const char* kEndpointOverrideEnv = "TAVO_AZURE_BLOB_ORIGIN";
// The service URL for account under the override; empty without one.
std::string EndpointOverride(const std::string& account);

// How long a pending copy is polled before it is aborted.
struct CopyWait {
  std::chrono::milliseconds interval{500};
  int maxPolls = 1200;  // 10 minutes at the default interval
};

class AzBlobClient {
 public:
  explicit AzBlobClient(AzClientConfig config);
  ~AzBlobClient();
  AzBlobClient(const AzBlobClient&) = delete;
  AzBlobClient& operator=(const AzBlobClient&) = delete;

  const AzClientConfig& config() const { return config_; }
  // False when the set-up was refused (a credential over plain http to a
  // host that is not loopback); every call then fails without sending.
  bool usable() const { return refusal_.empty(); }
  // Whether requests go over TLS: the endpoint's scheme, whatever the
  // configuration asked for.
  bool UsesHttps() const { return scheme_ == "https"; }

  // Containers
  AzOutcome<ListContainersResult> ListContainers(const std::string& marker, const CallOptions& = {});
  AzOutcome<ContainerProperties> GetContainerProperties(const std::string& container, const CallOptions& = {});
  // Replaces all of the container's metadata.
  AzOutcome<AzDone> SetContainerMetadata(const std::string& container, const Metadata& metadata,
                                         const CallOptions& = {});
  AzOutcome<AzDone> CreateContainer(const std::string& container, const Metadata& metadata = {},
                                    const CallOptions& = {});
  AzOutcome<AzDone> DeleteContainer(const std::string& container, const CallOptions& = {});
  AzOutcome<ListBlobsResult> ListBlobs(const ListBlobsRequest& r, const CallOptions& = {});

  // Blobs
  AzOutcome<AzDone> PutBlob(const PutBlobRequest& r, const CallOptions& = {});
  AzOutcome<GetBlobResult> GetBlob(const GetBlobRequest& r, const CallOptions& = {});
  AzOutcome<BlobProperties> GetBlobProperties(const std::string& container, const std::string& blob,
                                              const CallOptions& = {});
  // Replaces all of the blob's metadata.
  AzOutcome<AzDone> SetBlobMetadata(const std::string& container, const std::string& blob, const Metadata& metadata,
                                    const Conditions& conditions = {}, const CallOptions& = {});
  // Snapshots go with the blob. A missing blob is no error: existed is false.
  AzOutcome<DeleteBlobResult> DeleteBlob(const std::string& container, const std::string& blob,
                                         const CallOptions& = {});
  AzOutcome<CopyBlobResult> CopyBlob(const CopyBlobRequest& r, const CallOptions& = {});
  // Polls a pending copy until it ends; past the bound it aborts the copy
  // and fails with "CopyTimedOut". Aborted and failed copies are errors.
  AzOutcome<BlobProperties> WaitForCopy(const std::string& container, const std::string& blob,
                                        const CopyBlobResult& started, const CopyWait& wait = {},
                                        const CallOptions& = {});
  AzOutcome<AzDone> AbortCopyBlob(const std::string& container, const std::string& blob, const std::string& copyId,
                                  const CallOptions& = {});

  // Block blobs
  AzOutcome<AzDone> PutBlock(const PutBlockRequest& r, const CallOptions& = {});
  AzOutcome<AzDone> PutBlockList(const PutBlockListRequest& r, const CallOptions& = {});
  AzOutcome<BlockList> GetBlockList(const std::string& container, const std::string& blob, BlockListFilter filter,
                                    const CallOptions& = {});

  // Asynchronous forms: done runs exactly once, on a thread of the client's
  // pool. The request's body source, sink factory and the options' retry
  // policy must stay valid until then.
  void GetBlobAsync(GetBlobRequest r, CallOptions options, std::function<void(AzOutcome<GetBlobResult>)> done);
  void PutBlockAsync(PutBlockRequest r, CallOptions options, std::function<void(AzOutcome<AzDone>)> done);
  // Asynchronous transfers submitted and not yet completed.
  size_t AsyncInFlight() const { return asyncInFlight_.load(); }

  // One request as the operations build it (for the layer's own files).
  struct Call {
    const char* op = "";
    http::Method method = http::Method::Get;
    std::string container;  // empty: an account request
    std::string blob;       // empty: a container (or account) request
    QueryParams query;
    http::HeaderList headers;
    std::shared_ptr<const http::BodySource> body;
    http::SinkFactory sink;
    bool download = false;  // asynchronous: sent on the download transport
    long stallTimeoutMs = 0;  // above 0: in place of the transport's
  };
  static Call MakeCall(const char* op, http::Method method, std::string container, std::string blob = "",
                       QueryParams query = {});
  AzOutcome<http::HttpResponse> Execute(const Call& call, const CallOptions& options,
                                        const AzRetryPolicy& defaultPolicy);
  void ExecuteAsync(Call call, const CallOptions& options, const AzRetryPolicy& defaultPolicy,
                    std::function<void(AzOutcome<http::HttpResponse>)> done);

 private:
  struct AsyncCall;
  std::optional<AzError> Refuse(const Call& call) const;
  http::HttpRequest BuildRequest(const Call& call, const CancellationToken& cancel) const;
  std::string PathFor(const Call& call) const;
  // onPool: the caller is one of the pool's threads, where done may run.
  void SubmitAttempt(std::shared_ptr<AsyncCall> call, bool onPool);
  void Complete(std::shared_ptr<AsyncCall> call, AzOutcome<http::HttpResponse> outcome, bool onPool);
  void OnAttemptDone(std::shared_ptr<AsyncCall> call, http::HttpResponse response);
  void RetryAt(std::shared_ptr<AsyncCall> call, std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> due);
  AzError Scrubbed(AzError error) const;
  void LogFailure(const Call& call, const AzError& error, const std::optional<std::chrono::milliseconds>& retryIn);

  AzClientConfig config_;
  std::string scheme_, authority_, basePath_;  // of the endpoint
  std::string sas_;                            // without its "?"; empty when a key signs
  std::string refusal_;                        // why the client may not send; empty: it may
  std::shared_ptr<http::HttpTransport> transport_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<http::AsyncHttpTransport> async_;
  std::unique_ptr<http::AsyncHttpTransport> downloads_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> asyncInFlight_{0};
};

// Properties from the headers of a HEAD or GET reply.
BlobProperties BlobPropertiesFromHeaders(const http::HttpResponse& r);
// Header names whose values are secrets or may carry one.
bool IsSecretHeader(const std::string& name);

}  // namespace tavo::az
