// S3Client: the configured connection to one S3 bucket (or to the root of
// the "s3" or "alts3" scheme). While it is built it reads the bucket's
// pairing and credential file, picks a credential source (alternate keys,
// the credential store, the environment, the profile files, the instance
// role, else anonymous), fills one protocol configuration (pool, time-outs,
// user agent, CA bundle, proxy, endpoint, region) and builds two protocol
// clients from it: the single-object client and the transfer client that
// uploads, server-side copies and listings use.
//
// Always owned through a shared pointer (the client lookup makes it).
// Built on the looking-up thread under the manager's write lock; afterwards
// read-only but for the owner of new objects it learns once (under its own
// lock), so any thread may use it. GetSdkClient and
// GetTransferSdkClient hand out shared references that keep a protocol
// client alive after the S3Client itself is replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/client/CloudClient.h"
#include "cloud/client/ObjectRemoteMetadata.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"

// The credential sources, in the order in which a list may name them.
enum class CredentialSource : int {
  ALTFS = 0,     // ALT_AWS_ACCESS_KEY_ID and ALT_AWS_SECRET_ACCESS_KEY
  QKMAN = 1,     // the bucket's credential file from the credential store
  EnvCreds = 2,  // the environment's AWS keys
  AWSPath = 3,   // the shared credentials and config files
  IAMRole = 4,   // the EC2 instance role
  None = 5,      // selects nothing
};

// The source's half of a clone of an object's tags or ACL (S3Client's
// Read...ToClone): what was read, or why nothing is to be written.
struct S3CloneRead {
  bool off = false;     // cloning is switched off for the destination
  bool failed = false;  // the read failed, after its log line
  int error = 0;        // the errno of a failure, for the thread that writes
  tavo::s3::TagSet tags;
  std::vector<tavo::s3::Grant> grants;  // grantee types made explicit
  std::string ownerId;                  // the source's owner, with the grants
};

// The kind of S3-compatible server a bucket's credential file names.
using S3ServerKind = Credentials::ServerType;

class S3Client : public CloudClient, public std::enable_shared_from_this<S3Client> {
 public:
  // Never fails outward: without a usable source the client is anonymous,
  // and the alternate client without region or keys has no protocol
  // clients (VerifyClient then refuses it).
  S3Client(const CLOUDURI& location, bool alternate);
  ~S3Client() override;

  // Empty when none was built.
  [[nodiscard]] std::shared_ptr<tavo::s3::S3ProtocolClient> GetSdkClient() const;
  [[nodiscard]] std::shared_ptr<tavo::s3::S3ProtocolClient> GetTransferSdkClient() const;
  // The credentials the protocol clients sign with (empty: anonymous).
  [[nodiscard]] const tavo::s3::AwsCredentials& SdkCredentials() const { return sdkCredentials_; }
  // Monotonic nanoseconds of construction; NeedsReload sets it again when
  // it answers true. Atomic: lookups ask NeedsReload under a read lock.
  std::atomic<int64_t> loadTimeNs{0};
  // Monotonic nanoseconds of the last reload of this bucket's client (0:
  // none), carried over to the replacement by the manager.
  std::atomic<int64_t> lastReloadNs{0};
  // Credentials expiring before this time call for a reload.
  std::chrono::system_clock::time_point referenceExpiry =
      std::chrono::system_clock::time_point::max();

  // The queries of the bucket (S3ClientQueries.cpp). RequestDirectoryStatus
  // sends one ListObjectsV2 of a few keys (10 when maxKeys is below 1);
  // flags bit kDirStatusRetryEmpty retries failures and empty listings up
  // to 64 attempts. Every failure answers kDirStatusUnknown.
  // ListDirectoryStatus is the same, empty when the listing failed.
  [[nodiscard]] std::optional<int32_t> ListDirectoryStatus(const CLOUDURI& location, int flags, int maxKeys);
  [[nodiscard]] int32_t RequestDirectoryStatus(const CLOUDURI& location, int flags,
                                               int maxKeys) override;
  static constexpr int kDirStatusRetryEmpty = 0x40;
  // The "s3://" (or "alts3://") record, then one 'D' record per bucket.
  void ListBuckets(CloudList::RecordList& records) override;
  [[nodiscard]] int CloudType() const override { return kCloudS3; }
  [[nodiscard]] int BucketComponentCount(const char* path) override;
  [[nodiscard]] bool InvalidDirDetectionEnabled() override;
  // One HeadObject, then (when it finds no object) a one-key listing.
  [[nodiscard]] std::optional<bool> IsDeadDir(const CLOUDURI& location) override;
  // Acts only on locations inside a hidden metadata folder; with 2 or more
  // threads on a pool "dir_markers" of at most min(threads, locations).
  bool UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toRemove, const std::vector<CLOUDURI>& toCreate,
                            int threads) override;
  // Credentials that expire reload within their last hour, at most once per
  // 300 s per bucket until they have expired; others after 7200 s.
  [[nodiscard]] bool NeedsReload() override;
  [[nodiscard]] bool VerifyClient() override;
  // From the bucket tags "tavoposix" and "tavoposixmetadata"; Unset when
  // there are none or they cannot be read.
  [[nodiscard]] PosixMode QueryBucketPosixMode(const std::string& bucketUri) override;
  [[nodiscard]] std::optional<bool> BucketExists() override;

  // Tags and ACLs of objects (S3ClientMetadata.cpp). The clone operations
  // run on the destination's client, whose switches apply; sourceClient
  // (null: this one) reads the source. 0 done or switched off, -1 failed
  // (errno EACCES only for an unusable client). The grants cloned are
  // exactly the source's.
  int CloneTags(CLOUDURI source, CLOUDURI destination, const std::shared_ptr<S3Client>& sourceClient);
  int CloneACL(CLOUDURI source, CLOUDURI destination, const std::shared_ptr<S3Client>& sourceClient);
  // The two halves of each clone, so that the source's half can be read
  // while the destination is still being made: the reads may run on any
  // thread, the writes need the destination to exist. A clone is
  // WriteCloned...(destination, Read...ToClone(source)).
  [[nodiscard]] S3CloneRead ReadTagsToClone(const CLOUDURI& source,
                                            const std::shared_ptr<S3Client>& sourceClient) const;
  [[nodiscard]] S3CloneRead ReadAclToClone(const CLOUDURI& source,
                                           const std::shared_ptr<S3Client>& sourceClient) const;
  int WriteClonedTags(const CLOUDURI& destination, const S3CloneRead& read);
  // source only tells whether the grants cross into another bucket.
  // madeByCopy: this client has just made the destination (a copy, which
  // S3 gives the private ACL of its maker); the grants are then not written
  // when they are only the owner's full control and that owner is the one
  // this client's new objects get, as the copy has exactly that ACL.
  int WriteClonedAcl(const CLOUDURI& source, const CLOUDURI& destination, const S3CloneRead& read,
                     bool madeByCopy);
  // The object's tags and ACL; null when tagging is off or unreadable.
  [[nodiscard]] std::unique_ptr<ObjectRemoteMetadata> DownloadMetadata(const CLOUDURI& uri, unsigned flags);
  // Writes a record of DownloadMetadata back; flags bit 0x40: 64 attempts.
  // False for a record of another cloud or a failed tag write.
  [[nodiscard]] bool UploadMetadata(const CLOUDURI& uri, const ObjectRemoteMetadata* record, unsigned flags);
  // Same access key id, secret access key and region.
  [[nodiscard]] bool SameCredentialsAs(const S3Client& other) const;

  [[nodiscard]] std::string BucketStorePath() override;
  void LoadCredentialsFile(const std::string& path) override;

 private:
  using Config = tavo::s3::S3ClientConfig;
  using AwsCredentials = tavo::s3::AwsCredentials;

  void LoadClient(const CLOUDURI& location, const std::vector<int>& sources);
  void LoadAlternate();
  void LoadFromStore(Config& config);
  // Sources 2-4; false when the source gave no keys.
  bool LoadFromProvider(CredentialSource source, const CLOUDURI& location, Config& config);
  void LoadAnonymous(const CLOUDURI& location, Config& config);
  // Finishes a source that probes the bucket's region.
  void UseProbedCredentials(const AwsCredentials& credentials, const CLOUDURI& location,
                            Config& config);
  void BuildTransferClient(const AwsCredentials& credentials, Config config, long minTimeoutMs);
  void ResolveRegion(const CLOUDURI& location, const AwsCredentials& credentials, Config& config);
  [[nodiscard]] bool StrongSite() const;
  // The canonical id of the owner the objects this client makes get, read
  // once from the ACL of madeObject, an object it has just made; empty when
  // that read failed (then, and on later calls, nothing is read again).
  [[nodiscard]] std::string OwnerOfNewObjects(const CLOUDURI& madeObject, tavo::s3::S3ProtocolClient& sdk);

  std::shared_ptr<tavo::s3::S3ProtocolClient> sdkClient_;
  std::shared_ptr<tavo::s3::S3ProtocolClient> transferClient_;
  std::shared_ptr<Config> sdkConfig_;
  AwsCredentials sdkCredentials_;
  std::atomic<bool> bucketSeen_{false};  // a request showed the bucket exists
  std::mutex ownerMutex_;
  std::optional<std::string> newObjectOwner_;  // guarded by ownerMutex_; set once
};

// The options of a request that runs under a named RetryHelper: the helper
// counts and paces the attempts, so the protocol layer must not retry on
// its own. Requests sent once pass default CallOptions and keep the
// client's strategy.
[[nodiscard]] tavo::s3::CallOptions RetryHelperCallOptions();

// Test seams. The clocks NeedsReload reads: monotonic nanoseconds and
// real-time seconds (an empty function: the system's clock).
struct S3ReloadClock {
  std::function<int64_t()> monotonicNs;
  std::function<int64_t()> realSeconds;
};
void SetS3ReloadClockForTesting(S3ReloadClock clock);
[[nodiscard]] int64_t S3ReloadMonotonicNs();

// The marker operations of UpdateDeadDirMarkers (empty functions:
// S3ClientFileOps::Rm and S3ClientFileOps::CreateEmptyFile).
struct DeadMarkerOps {
  std::function<int(const std::shared_ptr<S3Client>&, CLOUDURI, uint32_t)> remove;
  std::function<int(const std::shared_ptr<S3Client>&, CLOUDURI, bool, bool)> create;
};
void SetDeadMarkerOpsForTesting(DeadMarkerOps ops);

// The key RequestDirectoryStatus lists: the name with one "/" at its end,
// after the prefix (the root prefix "/" and the name "/" add nothing).
[[nodiscard]] std::string DirectoryStatusKey(const CLOUDURI& uri);

// The number of leading path components that name the bucket: 2 for an
// access-point ARN, else 1.
[[nodiscard]] int S3BucketComponentCount(const char* path);

// A transport that every protocol client built afterwards
// sends through (null: each builds its own curl transport).
void SetS3TransportOverride(std::shared_ptr<tavo::http::HttpTransport> transport);

// The protocol configuration's defaults: what a configuration holds before
// the set-up changes it.
[[nodiscard]] tavo::s3::S3ClientConfig DefaultSdkConfig();
inline constexpr long kSdkConnectTimeoutMs = 1000;
inline constexpr long kSdkRequestTimeoutMs = 3000;
inline constexpr long kTransferMinTimeoutMs = 60000;

// The 23 region names a probed client accepts without replacing them.
[[nodiscard]] const std::set<std::string>& KnownS3Regions();
[[nodiscard]] bool IsKnownS3Region(const std::string& region);

// The connection pool of a client: min(1024, 16 per online processor)
// (1024 when the count is unknown), or TAVO_S3_MAX_CONNECTIONS when that
// is a non-zero decimal number.
[[nodiscard]] unsigned ConnectionPoolSize(long processors, const char* maxConnections);
