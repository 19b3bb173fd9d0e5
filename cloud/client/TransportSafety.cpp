#include "cloud/client/TransportSafety.h"

#include "common/CloudLog.h"

namespace {

// No endpoint means Amazon's own; so does any amazonaws host.
bool IsAmazonEndpoint(const std::string& endpoint) {
  return endpoint.empty() || endpoint.find("amazonaws.com") != std::string::npos;
}

}  // namespace

std::string NoVerifyTlsBucket(const Credentials& c) {
  if (!c.skip_ssl_verify || IsAmazonEndpoint(c.endpoint)) return {};
  return c.bucket;
}

void WarnInsecureTransport(const Credentials& c) {
  if (c.skip_ssl_verify) {
    if (IsAmazonEndpoint(c.endpoint)) {
      CloudLogPrintf(LOG_WARNING,
                     "Bucket %s: skip-ssl ignored, certificates of Amazon endpoints are always "
                     "verified",
                     c.bucket.c_str());
    } else {
      CloudLogPrintf(LOG_WARNING, "Bucket %s: TLS certificate verification is off for %s",
                     c.bucket.c_str(), c.endpoint.c_str());
    }
  }
  if (c.disable_ssl) {
    CloudLogPrintf(LOG_WARNING, "Bucket %s: plain HTTP without TLS (disable-ssl)",
                   c.bucket.c_str());
  }
}
