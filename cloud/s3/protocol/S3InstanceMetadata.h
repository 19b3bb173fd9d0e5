// The EC2 instance-metadata service: a session token first (PUT
// /latest/api/token), then the older token-less requests when that fails,
// with a warning on a terminal. Gives the instance role's credentials (with
// their expiration) and the instance's region. The endpoint is
// AWS_EC2_METADATA_SERVICE_ENDPOINT when set (tests point it at loopback),
// else http://169.254.169.254. Thread-safe; calls block for at most the
// short time-outs of the metadata service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/http/HttpTransport.h"
#include "cloud/s3/protocol/S3Credentials.h"

namespace tavo::s3 {

// True when AWS_EC2_METADATA_DISABLED is "true" (any letter case).
bool InstanceMetadataDisabled();

class InstanceMetadataClient {
 public:
  // endpoint empty: the variable, else the link-local address.
  explicit InstanceMetadataClient(std::string endpoint = "");
  // GET of a metadata path (e.g. "/latest/meta-data/placement/region");
  // nullopt when the service does not answer 200.
  std::optional<std::string> Get(const std::string& path);
  // Whether the last Get used the older token-less form.
  bool usedFallback() const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::optional<std::string> FetchToken();
  std::string endpoint_;
  std::shared_ptr<http::HttpTransport> transport_;
  mutable std::mutex mu_;  // guards fallback_
  bool fallback_ = false;
};

// The role's credentials from the metadata service, fetched again five
// minutes before they expire.
class InstanceMetadataCredentialsProvider final : public CredentialsProvider {
 public:
  explicit InstanceMetadataCredentialsProvider(std::string endpoint = "");
  AwsCredentials GetCredentials() override;
  const char* Name() const override { return "instance-metadata"; }

 private:
  InstanceMetadataClient client_;
  std::mutex mu_;  // guards cached_
  AwsCredentials cached_;
};

// "2026-12-19T05:00:00Z" (fractions, kept to the millisecond, and offsets
// allowed); nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseIso8601(const std::string& text);

// AWS_DEFAULT_REGION, AWS_REGION, the active profile's region, the metadata
// service unless disabled, else "us-east-1".
std::string ResolveDefaultRegion();

}  // namespace tavo::s3
