// GSClient: the CloudClient of one Google Cloud Storage bucket (or of the
// "gs" / "altgs" scheme root). While it is built it reads the bucket's
// pairing entry and credentials file, takes the first credential source
// that yields one (the alternate key file, the credential store's file,
// GOOGLE_APPLICATION_CREDENTIALS, else anonymous) and builds the protocol
// client every GCS request of the system goes through. A key file that is
// named by a variable but yields no credentials leaves the client without a
// protocol client, so VerifyClient refuses it rather than going anonymous.
//
// Always owned through a shared pointer (the client lookup makes it), built
// under the GCS manager's write lock and read-only afterwards: any thread
// may use it. GetStorageClient hands out a shared reference that outlives
// the GSClient.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client/CloudClient.h"
#include "cloud/gs/protocol/GsProtocolClient.h"

// The credentials of one client: the service account of the last accepted
// key document (null until one was accepted) and the file it came from.
// Owned by its client alone; used while the client is built.
class GSCredentials {
 public:
  // Reads the key file (through the real_ stubs), applies its per-bucket
  // options to credentials and, when its text makes a service account,
  // keeps it. An unreadable or malformed file is logged by its path and
  // keeps what was there before.
  void Load(const std::string& path, Credentials& credentials, const std::string& caBundle);
  [[nodiscard]] const std::shared_ptr<tavo::gs::GsCredentials>& GetCredentials() const { return credentials_; }
  [[nodiscard]] const std::string& Path() const { return path_; }
  // The accepted document's "project_id"; empty when it has none.
  [[nodiscard]] const std::string& ProjectId() const { return projectId_; }

 private:
  std::shared_ptr<tavo::gs::GsCredentials> credentials_;
  std::string path_;
  std::string projectId_;
};

// The per-bucket options of a parsed key document applied to credentials:
// the part sizes, "max-path-element" (20..4096, split-at derived from it),
// "max-path" (256..4096) and "posix" (a boolean; anything else disables).
void ApplyGsKeyOptions(const std::string& documentText, Credentials& credentials);

// The connection pool of a client: 8 per download thread, the thread count
// by the one rule of TAVO_DL_THREADS (DownloadThreadsFrom) over the online
// processors; so 64..4096.
[[nodiscard]] unsigned GsConnectionPoolSize(const char* dlThreads, long onlineProcessors);

// The protocol client settings of a client: the storage endpoint (under
// TAVO_GCS_STORAGE_ENDPOINT), the CA bundle, a 30 s stall time-out, the
// pool of GsConnectionPoolSize and one tolerated transient failure
// with a 0 -> 100 ms back-off (x 1.2).
[[nodiscard]] tavo::gs::GsClientConfig GsClientConfigFor(std::shared_ptr<tavo::gs::GsCredentials> credentials,
                                                         const std::string& caBundle);

class GSClient final : public CloudClient {
 public:
  // Credential source codes, in the order a list may name them.
  static constexpr int kAlternateFile = 0;
  static constexpr int kCredentialStore = 1;
  static constexpr int kEnvironmentFile = 2;
  static constexpr int kAnonymous = 5;

  GSClient(const CLOUDURI& location, bool alternate);
  ~GSClient() override;

  // Null when no credential source succeeded.
  [[nodiscard]] std::shared_ptr<tavo::gs::GsProtocolClient> GetStorageClient() const { return storage_; }
  // The billing project every request of the bucket is charged to; empty
  // when none is configured.
  [[nodiscard]] std::string GetRequestPayerOption() const { return billing; }
  // Call options for a request: the user project, the protocol layer's own
  // retries unless a named retry loop drives the call.
  [[nodiscard]] tavo::gs::CallOptions Options(bool namedRetry) const;

  // The queries of the bucket (GSClientQueries.cpp).
  // 0, 2, 16, 32 or 64 (DirectoryStatus); flags bit 0x40 retries a failed
  // or empty listing up to 64 attempts.
  [[nodiscard]] int32_t RequestDirectoryStatus(const CLOUDURI& location, int flags, int unused) override;
  void ListBuckets(CloudList::RecordList& records) override;
  [[nodiscard]] int CloudType() const override { return kCloudGcs; }
  [[nodiscard]] int BucketComponentCount(const char* path) override { return 1; }
  [[nodiscard]] bool VerifyClient() override;
  [[nodiscard]] std::string BucketStorePath() override;
  void LoadCredentialsFile(const std::string& path) override;
  // From the bucket labels "tavoposix" and "tavoposixmetadata".
  [[nodiscard]] PosixMode QueryBucketPosixMode(const std::string& bucketUri) override;
  [[nodiscard]] std::optional<bool> BucketExists() override;
  // True for a scheme root's client, else whether the bucket's metadata reads.
  [[nodiscard]] bool BucketAccessible(const std::string& bucket);
  [[nodiscard]] bool IsSchemeRoot() const;
  // The credentials holder; null before the first key file was read.
  [[nodiscard]] const std::shared_ptr<GSCredentials>& Holder() const { return holder_; }

  const CLOUDURI location;

 private:
  void LoadClient(const std::vector<int>& sources);
  // false when the file yields no credentials.
  bool LoadNamedFile(const char* path);
  void BuildStorageClient(std::shared_ptr<tavo::gs::GsCredentials> credentials);

  std::shared_ptr<GSCredentials> holder_;
  std::shared_ptr<tavo::gs::GsProtocolClient> storage_;
  std::atomic<bool> bucketSeen_{false};  // a request showed the bucket exists
};
