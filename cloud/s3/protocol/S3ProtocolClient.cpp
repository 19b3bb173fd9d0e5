// Request execution: addressing, signing, the transport and the retry loop.
#include "cloud/s3/protocol/S3ProtocolClient.h"

#include <strings.h>

#include "cloud/http/Digest.h"
#include "cloud/http/RetryWait.h"
#include "cloud/s3/protocol/S3Signer.h"
#include "common/CloudLog.h"

namespace tavo::s3 {

namespace {
const BackoffRetryStrategy& DefaultRetry() {
  static const BackoffRetryStrategy strategy;
  return strategy;
}

// A customer key is the secret that opens the object: it may not cross a
// network in clear text.
bool SendsCustomerKey(const S3ProtocolClient::Call& call) {
  for (const auto& [name, value] : call.headers)
    if (name == "x-amz-server-side-encryption-customer-key" ||
        name == "x-amz-copy-source-server-side-encryption-customer-key")
      return true;
  return false;
}

std::string_view HostOfAuthority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

S3Error LocalError(const char* code, const std::string& message) {
  S3Error e;
  e.kind = S3ErrorKind::Service;
  e.code = code;
  e.message = message;
  return e;
}
}  // namespace

bool IsSecretHeader(const std::string& name) {
  static const char* const kSecret[] = {"authorization", "x-amz-security-token",
                                        "x-amz-server-side-encryption-customer-key",
                                        "x-amz-copy-source-server-side-encryption-customer-key",
                                        "x-aws-ec2-metadata-token"};
  for (const char* s : kSecret)
    if (strcasecmp(name.c_str(), s) == 0) return true;
  return false;
}

std::string RedactedHeaderValue(const std::string& name, const std::string& value) {
  return IsSecretHeader(name) ? "<redacted>" : value;
}

S3ProtocolClient::S3ProtocolClient(S3ClientConfig config) : config_(std::move(config)) {
  std::string ep = config_.endpoint.empty() ? "https://s3." + config_.region + ".amazonaws.com" : config_.endpoint;
  size_t sep = ep.find("://");
  scheme_ = sep == std::string::npos ? "https" : ep.substr(0, sep);
  hostPort_ = sep == std::string::npos ? ep : ep.substr(sep + 3);
  while (!hostPort_.empty() && hostPort_.back() == '/') hostPort_.pop_back();
  customerKeysMayGo_ = scheme_ == "https" || http::IsLoopbackHost(HostOfAuthority(hostPort_));

  if (!config_.transport.verifyTls)
    CloudLogPrintf(LOG_WARNING, "S3: TLS verification can only be turned off for a named bucket; it stays on\n");
  config_.transport.verifyTls = !config_.noVerifyTlsEndpoint;
  if (config_.noVerifyTlsEndpoint)
    CloudLogPrintf(LOG_WARNING, "S3: TLS certificate verification is off for endpoint %s\n", ep.c_str());
  transport_ = config_.transportOverride ? config_.transportOverride : http::CreateCurlTransport(config_.transport);
  if (!config_.noVerifyTlsBucket.empty() && !config_.transportOverride) {
    CloudLogPrintf(LOG_WARNING, "S3: TLS certificate verification is off for bucket %s\n",
                   config_.noVerifyTlsBucket.c_str());
    http::TransportConfig insecure = config_.transport;
    insecure.verifyTls = false;
    insecureTransport_ = http::CreateCurlTransport(insecure);
  }
  retry_ = config_.retry;
}

S3ProtocolClient::~S3ProtocolClient() = default;

std::string S3ProtocolClient::UrlFor(const Call& call, std::string* host, std::string* path) const {
  const std::string encodedKey = UriEncode(call.key, false);
  if (config_.virtualHosted && !call.bucket.empty()) {
    *host = call.bucket + "." + hostPort_;
    *path = "/" + encodedKey;
  } else {
    *host = hostPort_;
    *path = call.bucket.empty() ? "/" : "/" + UriEncode(call.bucket, true) + (call.key.empty() ? "" : "/" + encodedKey);
  }
  std::string url = scheme_ + "://" + *host + *path;
  if (!call.query.empty()) url += "?" + UrlQuery(call.query);
  return url;
}

std::string S3ProtocolClient::PayloadHash(const Call& call) const {
  if (!call.body || call.body->Size() == 0) return kEmptyPayloadSha256;
  if (!SignsPayloadHash()) return kUnsignedPayload;
  if (std::string known = call.body->KnownSha256Hex(); !known.empty()) return known;
  http::Sha256Stream sha;
  std::string buf(1 << 16, '\0');
  for (uint64_t off = 0; off < call.body->Size();) {
    size_t n = call.body->ReadAt(off, buf.data(), buf.size());
    if (n == 0) break;
    sha.Update(buf.data(), n);
    off += n;
  }
  return sha.FinishHex();
}

S3Outcome<http::HttpResponse> S3ProtocolClient::Execute(const Call& call, const CallOptions& options) {
  if (call.needsKey && call.key.empty()) return LocalError("InvalidKey", std::string(call.op) + ": empty object key");
  if (call.bucket.empty() && call.needsKey) return LocalError("InvalidBucketName", "empty bucket name");
  if (SendsCustomerKey(call) && !customerKeysMayGo_)
    return LocalError("InsecureCustomerKey", std::string(call.op) + ": a customer key goes only over https or to loopback");
  const S3RetryStrategy& retry = options.retry ? *options.retry : retry_ ? *retry_ : DefaultRetry();
  http::HttpTransport& transport =
      (insecureTransport_ && call.bucket == config_.noVerifyTlsBucket) ? *insecureTransport_ : *transport_;

  std::string host, path;
  http::HttpRequest req;
  req.method = call.method;
  req.url = UrlFor(call, &host, &path);
  req.body = call.body;
  req.sink = call.sink;
  req.keepGoing = options.keepGoing;
  const std::string payloadHash = PayloadHash(call);

  for (int attempt = 1;; ++attempt) {
    req.headers.clear();
    req.headers.emplace_back("Host", host);
    for (const auto& h : config_.extraHeaders) req.headers.push_back(h);
    for (const auto& h : call.headers) req.headers.push_back(h);
    if (options.requestPayer) req.headers.emplace_back("x-amz-request-payer", "requester");
    AwsCredentials creds = config_.credentials ? config_.credentials->GetCredentials() : AwsCredentials{};
    SigningRequest sr;
    sr.method = call.method;
    sr.encodedPath = path;
    sr.query = call.query;
    sr.headers = &req.headers;
    sr.payloadHash = payloadHash;
    sr.region = config_.region;
    (void)SignV4(sr, creds);  // the canonical text is only for tests

    if (CloudLogIsEnabled(LOG_TRACE)) {
      CloudLogPrintf(LOG_TRACE, "S3 %s %s %s (attempt %d)\n", call.op, http::MethodName(call.method), req.url.c_str(),
                     attempt);
      for (const auto& [name, value] : req.headers)
        CloudLogPrintf(LOG_TRACE, "  %s: %s\n", name.c_str(), RedactedHeaderValue(name, value).c_str());
    }
    http::HttpResponse resp = transport.Perform(req);
    S3Error error;
    if (resp.ok()) {
      std::optional<S3Error> late = call.errorMayFollow200 ? ErrorInSuccessBody(resp) : std::nullopt;
      if (!late) return resp;
      error = std::move(*late);
    } else {
      error = ErrorFromResponse(resp);
    }
    error.attempts = attempt;
    if (error.IsCancelled() || (options.keepGoing && !options.keepGoing())) {
      error.kind = S3ErrorKind::Cancelled;
      error.retryable = false;
      return error;
    }
    std::optional<std::chrono::milliseconds> delay = retry.NextDelay(error, attempt);
    if (!delay) {
      CloudLogPrintf(LOG_DEBUG, "S3 %s %s/%s: %s\n", call.op, call.bucket.c_str(), call.key.c_str(),
                     error.Describe().c_str());
      return error;
    }
    CloudLogPrintf(LOG_DEBUG, "S3 %s %s/%s: %s; retrying after %lldms (attempt %d)\n", call.op,
                   call.bucket.c_str(), call.key.c_str(), error.Describe().c_str(),
                   static_cast<long long>(delay->count()), attempt);
    if (!http::WaitWhileWanted(*delay, options.keepGoing)) {
      error.kind = S3ErrorKind::Cancelled;
      error.retryable = false;
      return error;
    }
  }
}

}  // namespace tavo::s3

namespace tavo::s3 {

S3ProtocolClient::Call S3ProtocolClient::BucketCall(const char* op, http::Method method, const std::string& bucket,
                                                    QueryParams query) {
  Call c;
  c.op = op;
  c.method = method;
  c.bucket = bucket;
  c.query = std::move(query);
  return c;
}

S3ProtocolClient::Call S3ProtocolClient::ObjectCall(const char* op, http::Method method, const std::string& bucket,
                                                    const std::string& key, QueryParams query) {
  Call c = BucketCall(op, method, bucket, std::move(query));
  c.key = key;
  c.needsKey = true;
  return c;
}

}  // namespace tavo::s3
