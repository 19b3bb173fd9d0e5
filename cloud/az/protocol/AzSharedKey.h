// Shared Key signing of Blob requests. The string to sign is the verb, the
// standard headers in their fixed order (Content-Length empty for 0), the
// x-ms-* headers lower-cased and sorted, then "/" + account + the encoded
// path as sent and the query names lower-cased and sorted with their
// decoded values. The signature is HMAC-SHA256 under the Base64-decoded
// account key. Pure functions; any thread. The key never leaves them.
#pragma once

#include <chrono>
#include <string>

#include "cloud/az/protocol/AzUrl.h"
#include "cloud/http/HttpTypes.h"

namespace tavo::az {

struct SigningInput {
  http::Method method = http::Method::Get;
  std::string encodedPath;  // "/devstoreaccount1/c/a%20b", exactly as on the URL
  QueryParams query;        // decoded values
  const http::HeaderList* headers = nullptr;
  uint64_t contentLength = 0;
};

std::string SharedKeyStringToSign(const std::string& account, const SigningInput& in);
// "SharedKey account:signature"; empty when the key is not Base64.
std::string SharedKeyAuthorization(const std::string& account, const std::string& keyBase64,
                                   const SigningInput& in);

// The time as x-ms-date wants it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace tavo::az
