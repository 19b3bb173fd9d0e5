// AWS Signature Version 4 for S3 requests: adds x-amz-date,
// x-amz-content-sha256, x-amz-security-token (with a session token) and
// Authorization to a request's headers. Every header present is signed
// except Authorization, User-Agent and Expect, so per-client extra headers
// (e.g. "Consistency-Control") are covered. Anonymous credentials leave the
// request unsigned. Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>

#include "cloud/http/HttpTypes.h"
#include "cloud/s3/protocol/S3Credentials.h"
#include "cloud/s3/protocol/S3UriEncode.h"

namespace tavo::s3 {

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr const char* kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningRequest {
  http::Method method = http::Method::Get;
  std::string encodedPath = "/";  // already URI-encoded, as sent
  QueryParams query;
  http::HeaderList* headers = nullptr;  // must hold "host"; changed in place
  std::string payloadHash;              // hex SHA-256 of the body, or kUnsignedPayload
  std::string region;
  std::string service = "s3";
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Returns the canonical request that was signed (empty when anonymous).
std::string SignV4(const SigningRequest& request, const AwsCredentials& credentials);

// The signing key HMAC chain of SigV4, exposed for the published vectors.
std::string DeriveSigningKey(const std::string& secret, const std::string& date, const std::string& region,
                             const std::string& service);

// "20130524T000000Z"
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace tavo::s3
