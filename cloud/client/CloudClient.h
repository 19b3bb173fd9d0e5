// CloudClient: the configured client of one bucket (or of one scheme root).
// It owns the bucket's Credentials, what the bucket's credential-store entry
// said, and the POSIX mode resolved for the bucket. S3, GCS, Azure and the
// test back ends derive from it and fill the per-cloud operations.
//
// A client is shared: its manager's map holds one reference and every
// caller of GetClient another. After GetClient has returned it, any thread
// may use it; its fields change only while it is built, and the POSIX
// switches under its manager's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CloudUri.h"
#include "cloud/client/Credentials.h"
#include "cloud/client/TransportRecord.h"

// What a directory-status request found directly under a location.
enum DirectoryStatus : int32_t {
  kDirStatusUnknown = 0,  // nothing listed, or the request failed
  kDirStatusEmpty = 2,
  kDirStatusEntries = 16,  // at least one ordinary entry
  kDirStatusSelfNames = 32,  // only empty, "." or ".." names
  kDirStatusHiddenOnly = 64,  // only the hidden metadata folder
};

class CloudClient {
 public:
  using PosixMode = Credentials::PosixMode;

  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;
  virtual ~CloudClient();

  // Lists directly under the location; a DirectoryStatus code.
  [[nodiscard]] virtual int32_t RequestDirectoryStatus(const CLOUDURI& location, int start,
                                                       int maxKeys) = 0;
  // Appends a 'D' record for the scheme root and one per bucket.
  virtual void ListBuckets(CloudList::RecordList& records) = 0;
  // The listing of a location above the buckets: the scheme root, or (for
  // a cloud with accounts) one account's buckets. 0, or -1 with errno set
  // (ENOENT: the client does not serve that account), records then empty.
  [[nodiscard]] virtual int ListBucketsOf(const CLOUDURI& location, CloudList::RecordList& records) {
    ListBuckets(records);
    return 0;
  }
  // The CA bundle to verify servers with (the search of CaBundle.h).
  [[nodiscard]] virtual std::string SetupCaBundle();
  // The cloud the client serves: kCloudS3, kCloudGcs or kCloudAzure;
  // kCloudNone for a client of no cloud (the test back ends).
  static constexpr int kCloudNone = -1;
  static constexpr int kCloudS3 = 0;
  static constexpr int kCloudGcs = 1;
  static constexpr int kCloudAzure = 2;
  [[nodiscard]] virtual int CloudType() const { return kCloudNone; }
  // How many leading components of the path name the bucket.
  [[nodiscard]] virtual int BucketComponentCount(const char* path) = 0;
  [[nodiscard]] virtual bool InvalidDirDetectionEnabled() { return false; }
  // True when a directory known to a listing has neither an object of its
  // own name nor anything below it any more; empty when the requests that
  // would tell failed (a failure says nothing about the directory).
  [[nodiscard]] virtual std::optional<bool> IsDeadDir(const CLOUDURI& location) { return false; }
  // Removes the dead-directory markers of toRemove and writes those of
  // toCreate, on up to `threads` threads (below 2: on the caller's);
  // returns after all ran, true. A client without markers says so on
  // standard error.
  virtual bool UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toRemove,
                                    const std::vector<CLOUDURI>& toCreate, int threads);
  // True when the client should be replaced by a freshly built one. May be
  // called by several lookups at once (under the manager's read lock).
  [[nodiscard]] virtual bool NeedsReload() { return false; }
  virtual void SetPosixEnabled() { credentials.posix_mode = PosixMode::Enabled; }
  virtual void SetPosixDisabled() { credentials.posix_mode = PosixMode::Disabled; }
  // True when the client is usable; a scheme root's client answers without
  // any request.
  [[nodiscard]] virtual bool VerifyClient() = 0;
  // The entry of the client's bucket (credentials.bucket, and for Azure
  // credentials.account) below the credential-store root (BucketStore.h).
  [[nodiscard]] virtual std::string BucketStorePath() = 0;
  // Reads and applies the bucket's credential file.
  virtual void LoadCredentialsFile(const std::string& path) = 0;
  // Whether the client's bucket exists: true once the server showed it,
  // false when the server says it has no such bucket, empty when it could
  // not tell (refused, unreachable) or the client has no bucket to ask. A
  // creation in a bucket that does not exist fails at once with it, rather
  // than report success and fail at its upload.
  [[nodiscard]] virtual std::optional<bool> BucketExists() { return std::nullopt; }
  // The mode the bucket's tags ask for (PosixModeFromTags); Unset here.
  [[nodiscard]] virtual PosixMode QueryBucketPosixMode(const std::string& bucketUri);

  // Resolves the client's POSIX mode once: a stored mode (other than None)
  // is taken as it is, else the bucket's tags are asked. A resolved Unset
  // keeps what the configuration set. Returns the effective mode. Runs
  // under the manager's write lock.
  PosixMode ResolvePosixMode(const std::string& bucketUri, PosixMode stored);

  bool alternate = false;  // serves "alts3://" and the like, with the alternate keys
  Credentials credentials;
  std::string billing;  // the payer text ("BucketOwner" for S3 by default)
  // The bucket-store entry as LoadBucketFile read it.
  std::string credPath;  // absolute
  std::string storeRegion;
  std::string storeTimestamp;
  std::string storeBilling;
  std::string storeSas;
  std::atomic<int32_t> resolvedPosixMode{0};  // 0 until resolved

 protected:
  CloudClient() = default;
};

// The POSIX mode that a bucket's tags ask for: "tavoposix" (key compared
// in lower case) true/false words or "permissive", "tavoposixmetadata"
// turning on the metadata variant; Unset when no tag decides. `what` names
// the bucket in the log lines: "bucket", or "container" for Azure.
struct BucketTag {
  std::string key;
  std::string value;
};
[[nodiscard]] Credentials::PosixMode PosixModeFromTags(const std::vector<BucketTag>& tags,
                                                       const std::string& bucket,
                                                       std::string_view what = "bucket");

// What a "tavoposix" tag value asks, in any case: 1 on ("true", "t",
// "yes", "y", "enabled", "enforce", "enable", "1"), -1 off ("false", "f",
// "no", "n", "disabled", "disable", "0"), 2 "permissive", 0 anything else.
[[nodiscard]] int ParsePosixTagValue(const char* value);

// True for "true", "t", "yes", "y", "enabled", "enable" or "1", in any case.
[[nodiscard]] bool IsTrueWord(std::string_view value);
