#include "cloud/s3/client/S3RequestHelpers.h"

#include <cerrno>

#include "cloud/s3/client/S3Client.h"
#include "common/CloudLog.h"

int64_t RetryAfterDelayMs(const tavo::s3::S3Error& error) {
  // A busy server (503 SlowDown) names its wait as a throttling one does.
  if (error.httpStatus != 429 && error.httpStatus != 503) return -1;
  const std::string* header = error.Header("retry-after");
  if (!header) return -1;
  int64_t seconds = ParseRetryAfter(*header);
  if (seconds == -1) return -1;
  // The retry loop caps the wait; only the multiplication must not overflow.
  constexpr int64_t kLargest = INT64_MAX / 1000;
  return (seconds > kLargest ? kLargest : seconds) * 1000;
}

int S3Errno(const tavo::s3::S3Error& error) {
  if (error.httpStatus == 404) return ENOENT;
  if (error.httpStatus == 403) return EACCES;
  // The protocol layer refuses some requests before sending them (an empty
  // key, a customer key over plain http): the caller asked for something
  // that cannot be.
  if (error.kind == tavo::s3::S3ErrorKind::Service && error.httpStatus == 0) return EINVAL;
  return EIO;
}

tavo::s3::CallOptions NamedRetryCallOptions(const S3Client& client) {
  tavo::s3::CallOptions options = RetryHelperCallOptions();
  options.requestPayer = client.billing == "requester";
  return options;
}

tavo::s3::CallOptions SingleCallOptions(const S3Client& client) {
  tavo::s3::CallOptions options;
  options.requestPayer = client.billing == "requester";
  return options;
}

std::shared_ptr<tavo::s3::S3ProtocolClient> UsableSdkClient(const std::shared_ptr<S3Client>& client, const char* op) {
  std::shared_ptr<tavo::s3::S3ProtocolClient> sdk = client ? client->GetSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[%s] S3 client unavailable", op);
    errno = EACCES;
  }
  return sdk;
}
