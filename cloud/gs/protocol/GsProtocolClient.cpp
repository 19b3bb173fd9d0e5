// Request execution: URLs, authorisation, the transport and the retry loop.
#include "cloud/gs/protocol/GsProtocolClient.h"

#include <strings.h>

#include <algorithm>

#include "cloud/http/PercentEncode.h"
#include "cloud/http/RetryWait.h"
#include "common/CloudLog.h"

namespace tavo::gs {

http::TransportConfig DefaultGsTransport() {
  http::TransportConfig t;
  t.maxConnections = 64;
  t.connectTimeoutMs = 10000;
  t.stallTimeoutMs = kStallTimeoutMs;
  return t;
}

// Compares whole names without regard to case. Execute prints the value of each header not listed
// here in its trace, so a new header that carries a key or token must be added.
bool IsSecretGsHeader(const std::string& name) {
  static const char* const kSecret[] = {"authorization", "x-goog-encryption-key",
                                        "x-goog-copy-source-encryption-key"};
  return std::any_of(std::begin(kSecret), std::end(kSecret),
                     [&](const char* s) { return strcasecmp(name.c_str(), s) == 0; });
}

// retry_ reads config_ and not the moved-from parameter; this works because config_ is declared
// first in the class.
GsProtocolClient::GsProtocolClient(GsClientConfig config) : config_(std::move(config)), retry_(config_.retry) {
  endpoint_ = config_.endpoint.empty() ? kDefaultEndpoint : config_.endpoint;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  if (!config_.transport.verifyTls)
    CloudLogPrintf(LOG_WARNING, "GCS: TLS certificate verification cannot be turned off; it stays on\n");
  // Has to be set before the transport is created from this configuration below.
  config_.transport.verifyTls = true;
  if (!config_.credentials) config_.credentials = std::make_shared<AnonymousCredentials>();
  transport_ = config_.transportOverride ? config_.transportOverride : http::CreateCurlTransport(config_.transport);
}

GsProtocolClient::~GsProtocolClient() = default;

// A name such as "a/b" becomes "a%2Fb", so its slash does not split the path.
std::string GsProtocolClient::ObjectPath(const std::string& prefix, const std::string& bucket,
                                         const std::string& name) {
  return prefix + "/b/" + http::PercentEncode(bucket) + "/o/" + http::PercentEncode(name);
}

std::string GsProtocolClient::UrlFor(const Call& call, const CallOptions& options) const {
  std::string url = call.absoluteUrl ? call.path : endpoint_ + call.path;
  QueryList query = call.query;
  // An absolute URL is used as given, without the user project, though the call's own query is
  // still appended.
  if (!options.userProject.empty() && !call.absoluteUrl) query.emplace_back("userProject", options.userProject);
  // A URL that already has a query is continued with "&".
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : query) {
    url += sep + http::PercentEncode(k) + "=" + http::PercentEncode(v);
    sep = '&';
  }
  return url;
}

// Sends one call until it succeeds, fails for good or is cancelled. The URL is fixed before the
// loop, so one bearer check covers all attempts; the headers are rebuilt each time.
GsOutcome<http::HttpResponse> GsProtocolClient::Execute(const Call& call, const CallOptions& options) {
  const GsRetryPolicy& retry = options.retry ? *options.retry : retry_;
  GsCredentials& creds = *config_.credentials;
  http::HttpRequest req;
  req.method = call.method;
  req.url = UrlFor(call, options);
  req.body = call.body;
  req.sink = call.sink;
  req.keepGoing = options.keepGoing;
  if (!creds.anonymous() && !BearerTokenAllowed(req.url))
    return LocalError(GsCode::InvalidArgument, std::string(call.op) + ": refusing to send a bearer token over plain "
                                                                      "http to a host that is not loopback");

  bool renewed = false;  // a 401 renews the token once per call, outside the failure count
  int failures = 0;
  for (int attempt = 1;; ++attempt) {
    // Starting from the call's own headers keeps an earlier attempt's Authorization from being
    // sent along with the new one.
    req.headers = call.headers;
    auto auth = creds.AuthorizationHeader(false);
    if (!auth) {
      GsError e = auth.error();
      e.attempts = attempt;
      return e;
    }
    if (!auth.value().empty()) req.headers.emplace_back("Authorization", auth.value());
    if (CloudLogIsEnabled(LOG_TRACE)) {
      CloudLogPrintf(LOG_TRACE, "GCS %s %s %s (attempt %d)\n", call.op, http::MethodName(call.method),
                     req.url.c_str(), attempt);
      for (const auto& [name, value] : req.headers)
        CloudLogPrintf(LOG_TRACE, "  %s: %s\n", name.c_str(), IsSecretGsHeader(name) ? "<redacted>" : value.c_str());
    }
    http::HttpResponse resp = transport_->Perform(req);
    // Lets a caller take a non-2xx status as an answer, for example 308 for an upload chunk. A
    // transport error does not qualify.
    bool alsoOk = resp.error == http::TransportError::None &&
                  std::find(call.alsoOk.begin(), call.alsoOk.end(), resp.status) != call.alsoOk.end();
    if (resp.ok() || alsoOk) return resp;
    GsError error = ErrorFromResponse(resp);
    error.attempts = attempt;
    // Comes before the token renewal and the retry policy, so a cancelled call sends nothing more.
    // The status and message of the last failure are kept.
    if (error.code == GsCode::Cancelled || (options.keepGoing && !options.keepGoing())) {
      error.code = GsCode::Cancelled;
      error.retryable = false;
      return error;
    }
    // The first 401 forces a new token and tries again at once. The attempt counts but the failure
    // does not: 401, 503, 200 makes three attempts and one failure. A second 401 goes to the retry
    // policy like other errors.
    if (error.httpStatus == 401 && !creds.anonymous() && !renewed) {
      renewed = true;
      auto fresh = creds.AuthorizationHeader(true);
      if (!fresh) {
        GsError e = fresh.error();
        e.attempts = attempt;
        return e;
      }
      continue;
    }
    // No delay means the policy gives up, and the last error is returned with its attempt count.
    std::optional<std::chrono::milliseconds> delay = retry.NextDelay(error, ++failures);
    if (!delay) {
      CloudLogPrintf(LOG_DEBUG, "GCS %s: %s\n", call.op, error.Describe().c_str());
      return error;
    }
    CloudLogPrintf(LOG_DEBUG, "GCS %s: %s; retrying after %lldms\n", call.op, error.Describe().c_str(),
                   static_cast<long long>(delay->count()));
    // The wait also ends when keepGoing says stop, so a long delay does not hold up a
    // cancellation.
    if (!http::WaitWhileWanted(*delay, options.keepGoing)) {
      error.code = GsCode::Cancelled;
      error.retryable = false;
      return error;
    }
  }
}

}  // namespace tavo::gs
