// AZClient: the CloudClient of one Azure Blob container of one storage
// account (or of the "az" / "altaz" scheme root). While it is built it reads
// the container's pairing entry and credentials file, takes the first
// credential source that yields one (the alternate pair, the credential
// store's key or SAS, the environment pair of the location's own account,
// else anonymous) and builds the protocol client that every Azure request
// of the system goes through. A key beats a SAS token.
//
// The container's existence is asked once it is first needed and then
// answered from two flags; only a definite answer (exists, or 404) is kept,
// so a transient failure costs that one call, not the client's life.
//
// Always owned through a shared pointer (the client lookup makes it), built
// under the Azure manager's write lock and read-only afterwards: any thread
// may use it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/client/CloudClient.h"

// The protocol settings of a client: a key beats a SAS token, neither is
// anonymous; the endpoint is TAVO_AZURE_BLOB_ORIGIN's when set, else the
// account's default; the proxy comes from http_proxy / HTTP_PROXY for plain
// http and https_proxy / HTTPS_PROXY for https.
[[nodiscard]] tavo::az::AzClientConfig AzClientConfigFor(const std::string& account, const std::string& key,
                                                         const std::string& sas, bool noSsl, bool skipVerify,
                                                         const std::string& caBundle, const std::string& container);

// Whether a container name may be asked about: not empty, not a scheme
// root's key, and not ending in "._p".
[[nodiscard]] bool IsLookupContainer(const std::string& container);

class AZClient final : public CloudClient {
 public:
  // Credential source codes, in the order a list may name them.
  static constexpr int kAlternatePair = 0;
  static constexpr int kCredentialStore = 1;
  static constexpr int kEnvironmentPair = 2;
  static constexpr int kAnonymous = 5;

  AZClient(const CLOUDURI& location, bool alternate);
  ~AZClient() override;

  // The protocol client when the container exists, else null. longRetry
  // makes the first existence check try 64 times, 1 s apart, instead of 5.
  [[nodiscard]] std::shared_ptr<tavo::az::AzBlobClient> GetContainer(bool longRetry = false);
  // True once the container is known not to exist (or may not be asked).
  [[nodiscard]] bool ContainerMissing() const {
    return containerResolved_.load(std::memory_order_acquire) && !containerExists_.load(std::memory_order_acquire);
  }
  // True while the last existence check was refused (403: an expired or
  // too narrow SAS, a wrong key).
  [[nodiscard]] bool ContainerRefused() const { return containerRefused_.load(std::memory_order_acquire); }
  // Null when no credential source built one.
  [[nodiscard]] std::shared_ptr<tavo::az::AzBlobClient> GetBlobClient() const { return blob_; }
  // Whether requests go over TLS (an endpoint override may be plain http).
  [[nodiscard]] bool UsesHttps() const { return blob_ ? blob_->UsesHttps() : https_; }
  // Equal storage keys and accounts: a server-side copy between the two works.
  [[nodiscard]] bool SameCredentials(const AZClient& other) const;
  // Whether the location's blob exists; false on any failure.
  [[nodiscard]] bool FileExists(const CLOUDURI& location);
  // A client of the scheme root (no container of its own).
  [[nodiscard]] bool IsSchemeRoot() const;

  // The queries of the container (AZClientQueries.cpp).
  [[nodiscard]] int32_t RequestDirectoryStatus(const CLOUDURI& location, int flags, int maxResults) override;
  void ListBuckets(CloudList::RecordList& records) override;
  [[nodiscard]] int ListBucketsOf(const CLOUDURI& location, CloudList::RecordList& records) override;
  // The containers of one account, or the scheme root's accounts when
  // account is empty. 0, or -1 with errno ENOENT for an account this client
  // does not serve (records then empty) or EIO when the service failed.
  [[nodiscard]] int ListContainers(CloudList::RecordList& records, const std::string& account);
  [[nodiscard]] int CloudType() const override { return kCloudAzure; }
  [[nodiscard]] int BucketComponentCount(const char* path) override { return 2; }
  [[nodiscard]] bool VerifyClient() override;
  [[nodiscard]] std::string BucketStorePath() override;
  void LoadCredentialsFile(const std::string& path) override;
  // From the container metadata "tavoposix" and "tavoposixmetadata".
  [[nodiscard]] PosixMode QueryBucketPosixMode(const std::string& bucketUri) override;
  [[nodiscard]] std::optional<bool> BucketExists() override;

  std::string account;    // the account served
  std::string container;  // the container, or the scheme root's key

 private:
  void LoadClient(const std::vector<int>& sources);
  void CreateClient(const std::string& forAccount, const std::string& key, const std::string& sas, bool noSsl,
                    bool skipVerify);

  CLOUDURI location_;
  std::shared_ptr<tavo::az::AzBlobClient> blob_;
  bool https_ = true;
  std::mutex containerMutex_;
  std::atomic<bool> containerResolved_{false};
  std::atomic<bool> containerExists_{false};
  std::atomic<bool> containerRefused_{false};
};
