// The S3 provider client of tavomgr, for Amazon S3 and S3-compatible
// stores: the access check of one bucket (with the path-style, requester-
// pays and region corrections), the detection of every usable bucket on
// its endpoint with a pool of workers, and the import steps. Its Session
// is an S3ProtocolClient made for the file's keys, region and endpoint.
// One command's thread drives it; AvailableBuckets' workers share it, and
// only PathStyle changes under them (atomically, 0 to 2).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "credmgr/Cloud.h"

namespace tavo::credmgr {

struct S3Settings {
  std::string key, secret;
  std::string region = "us-east-2";
  std::string endpoint;  // empty: Amazon S3; without a scheme: https, or http with plainHttp
  bool pathStyle = false;
  bool plainHttp = false;
  bool skipVerify = false;  // this endpoint's certificate is not verified
  std::string serverType;
};

// "RequestError" when the request got no answer, "BucketRegionError" for a
// 301, else the server's code.
std::string S3ErrorCode(const s3::S3Error& e);
// Access point ARNs ("arn:aws:s3:…") carry their region as the fourth
// ":"-separated element (empty when absent).
bool IsAccessPoint(const std::string& bucket);
std::string AccessPointRegion(const std::string& arn);
// The code, then ": " and the message when there is one.
std::string S3ErrorText(const s3::S3Error& e);
// The endpoint URL a client sends to ("" for Amazon S3).
std::string EndpointUrl(const std::string& endpoint, bool plainHttp);

class S3Cloud final : public Cloud {
 public:
  // Null with a line on standard error when no session can be made.
  static std::unique_ptr<S3Cloud> New(const S3Settings& settings);
  // A client without credentials, for public buckets.
  static std::unique_ptr<S3Cloud> NewAnonymous(const std::string& region, const std::string& endpoint);

  std::string Provider() const override { return "s3"; }
  void SetCredPath(const std::string& relativePath) override { credPath_ = relativePath; }
  Error ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) override;
  std::vector<BucketInfo> AvailableBuckets(Spinner& spinner, int workers, Error* error) override;
  ImportedPairings ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                 Spinner& spinner) override;
  Error FinalizeImport(const std::string& home) override;
  std::optional<BucketInfo> AvailableBucket(const std::string& bucket, Spinner& spinner) override;
  Error SetPosixMode(const std::string& bucket, bool enable, bool unset, bool metadata, bool permissive) override;

  // Whether the bucket can be used with these credentials, and how.
  std::optional<BucketInfo> AccessCheck(const std::shared_ptr<s3::S3ProtocolClient>& session,
                                        const std::string& bucket, bool allowRegionCorrection,
                                        const std::string& billing);
  // The bucket's region, from x-amz-bucket-region of a HEAD of the bucket
  // sent to session's own endpoint and signed as session signs.
  Result<std::string> EnquireRegion(const std::shared_ptr<s3::S3ProtocolClient>& session, const std::string& bucket);

  const std::string& Host() const { return settings_.serverType; }
  void SetHost(const std::string& host) { settings_.serverType = host; }
  int PathStyle() const { return pathStyle_.load(); }
  const std::shared_ptr<s3::S3ProtocolClient>& Session() const { return session_; }
  // A session like the client's for region, in path style when the client
  // uses it.
  std::shared_ptr<s3::S3ProtocolClient> SessionFor(const std::string& region);

 private:
  explicit S3Cloud(S3Settings settings) : settings_(std::move(settings)) {}
  // Seconds since 1970 of the bucket's creation from ListBuckets; empty
  // when unknown.
  std::string CreationTime(const std::string& bucket);
  // A session like base but for another region, or with path style forced.
  std::shared_ptr<s3::S3ProtocolClient> Derived(const std::shared_ptr<s3::S3ProtocolClient>& base,
                                                const std::string& region, bool forcePathStyle);

  S3Settings settings_;
  std::string credPath_;
  std::shared_ptr<s3::S3ProtocolClient> session_;
  std::shared_ptr<s3::S3ProtocolClient> pathSession_;  // session_ with path style forced
  // 0 virtual hosts; 1 path style asked for by the file; 2 found to be needed.
  std::atomic<int> pathStyle_{0};
};

}  // namespace tavo::credmgr
