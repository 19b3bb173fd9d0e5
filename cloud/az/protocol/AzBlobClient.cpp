// Set-up, signing, the blocking retry loop and the asynchronous one.
#include "cloud/az/protocol/AzBlobClient.h"

#include <strings.h>

#include <thread>

#include "cloud/az/protocol/AzSharedKey.h"
#include "cloud/az/protocol/AzTls.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ThreadPool.h"

namespace tavo::az {

namespace {
// Waits d in slices while the call is still wanted; false when it was cancelled.
bool WaitUnlessCancelled(std::chrono::milliseconds d, const CancellationToken& cancel) {
  // The deadline is fixed on the steady clock, so changes to the wall clock don't stretch or cut
  // the wait. Sleeps are at most 50 ms: a 120 ms delay sleeps about 50, 50 and 20, and a cancel is
  // noticed at the next slice. A zero delay still checks the token once.
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (cancel.IsCancelled()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

uint64_t BodySize(const AzBlobClient::Call& c) { return c.body ? c.body->Size() : 0; }
}  // namespace

std::string EndpointOverride(const std::string& account) {
  const char* origin = GetEnv(kEndpointOverrideEnv);
  if (origin == nullptr || *origin == '\0') return {};
  std::string url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + account;
}

// HTTP header names ignore case, so the comparison does too. The copy source counts as secret
// because its URL can carry a SAS in the query.
bool IsSecretHeader(const std::string& name) {
  return strcasecmp(name.c_str(), "authorization") == 0 || strcasecmp(name.c_str(), "x-ms-copy-source") == 0 ||
         strcasecmp(name.c_str(), "proxy-authorization") == 0;
}

// The state of one asynchronous call across its attempts. The queued lambdas share ownership of
// it, so it lives until the last of them is gone. The policy is only pointed to and must outlive
// the call.
struct AzBlobClient::AsyncCall {
  Call call;
  CancellationToken cancel;
  const AzRetryPolicy* policy = nullptr;
  std::function<void(AzOutcome<http::HttpResponse>)> done;
  int attempt = 0;
};

AzBlobClient::AzBlobClient(AzClientConfig config) : config_(std::move(config)) {
  std::string ep = config_.endpoint;
  if (ep.empty()) ep = std::string(config_.useHttps ? "https" : "http") + "://" + config_.account + ".blob.core.windows.net";
  size_t sep = ep.find("://");
  scheme_ = sep == std::string::npos ? "https" : ep.substr(0, sep);
  std::string rest = sep == std::string::npos ? ep : ep.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t slash = rest.find('/');
  authority_ = rest.substr(0, slash);
  basePath_ = slash == std::string::npos ? "" : rest.substr(slash);
  if (config_.accountKey.empty()) {  // a key, when there is one, signs instead
    sas_ = config_.sasToken;
    // BuildRequest puts in the "?" or "&" itself.
    if (!sas_.empty() && sas_[0] == '?') sas_.erase(0, 1);
  }

  const bool secret = !config_.accountKey.empty() || !sas_.empty();
  // The constructor doesn't fail here: it records the reason and finishes the set-up, and Refuse
  // then turns each call away before anything is sent. A client without credentials may use plain
  // http to any host.
  if (secret && scheme_ != "https" && !IsLoopbackHost(UrlHost(ep))) {
    refusal_ = "credentials for account " + config_.account + " may go over plain http to loopback only, not to " +
               UrlHost(ep);
    CloudLogPrintf(LOG_ERROR, "Azure: %s\n", refusal_.c_str());
  }

  http::TransportConfig t = config_.transport;
  if (t.stallTimeoutMs == 0) t.stallTimeoutMs = kStallTimeoutMs;
  t.receiveBufferBytes = kReceiveBufferBytes;
  t.verifyTls = config_.verifyTls;
  t.caFile.clear();  // the process store replaces whatever the file would give
  if (scheme_ == "https" && !config_.verifyTls) {
    CloudLogPrintf(LOG_WARNING, "Azure: TLS certificate verification is off for container %s\n",
                   config_.container.c_str());
  } else if (scheme_ == "https") {
    std::string bundle = config_.caBundle;
    t.sslContextHook = [bundle](void* ctx) { InstallProcessCaStore(ctx, bundle); };
  }
  transport_ = config_.transportOverride ? config_.transportOverride : http::CreateCurlTransport(t);
  // Both asynchronous transports take the same settings and differ only in their connection limit.
  // Being separate, long downloads can't use up the connections that block uploads need.
  http::TransportConfig a = t;
  a.maxConnections = config_.asyncConnections;
  async_ = std::make_unique<http::AsyncHttpTransport>(a);
  a.maxConnections = config_.downloadConnections;
  downloads_ = std::make_unique<http::AsyncHttpTransport>(a);
  pool_ = std::make_unique<ThreadPool>("az_done", config_.completionThreads, 1);
}

AzBlobClient::~AzBlobClient() {
  // Transfers still running complete as cancelled; retries that are due
  // later see stopping_ and complete as cancelled instead of resubmitting.
  stopping_ = true;
  // The order matters. The transports go first, while the pool can still take the completions they
  // hand over; then the delayed retries are run early and waited for; the pool goes last. With
  // stopping_ already set, SubmitAttempt doesn't touch the transports that were just reset.
  async_.reset();
  downloads_.reset();
  pool_->RunDelayedNowAndWait();
  pool_.reset();
}

AzBlobClient::Call AzBlobClient::MakeCall(const char* op, http::Method method, std::string container,
                                          std::string blob, QueryParams query) {
  Call c;
  // Only the pointer is kept, so op must outlive the call; the operations pass string literals.
  c.op = op;
  c.method = method;
  c.container = std::move(container);
  c.blob = std::move(blob);
  c.query = std::move(query);
  return c;
}

std::string AzBlobClient::PathFor(const Call& call) const {
  std::string path = basePath_;
  if (!call.container.empty()) path += "/" + PercentEncode(call.container);
  if (!call.blob.empty()) path += "/" + PercentEncode(call.blob, "/");
  // A request for the account itself, with no base path, still needs a path, so it becomes "/".
  return path.empty() ? "/" : path;
}

std::optional<AzError> AzBlobClient::Refuse(const Call& call) const {
  if (!refusal_.empty()) return LocalError("InsecureTransport", refusal_);
  if (Utf8Length(call.blob) > kMaxBlobNameChars)
    return LocalError("InvalidBlobName", std::string(call.op) + ": blob names are at most 1024 characters");
  return std::nullopt;
}

// Runs anew for each attempt, so a retry after a long back-off carries a fresh date and signature;
// the service rejects a signed request whose date is too old.
http::HttpRequest AzBlobClient::BuildRequest(const Call& call, const CancellationToken& cancel) const {
  http::HttpRequest req;
  req.method = call.method;
  // The same encoded path goes into the URL and into the signature. If the two differed, the
  // service would compute another signature and reject the request.
  const std::string path = PathFor(call);
  req.url = scheme_ + "://" + authority_ + path;
  std::string query = EncodeQuery(call.query);
  // The SAS is appended as it stands, already encoded. It is absent from the query that gets
  // signed below, but no request has both: sas_ stays empty when there is an account key.
  if (!sas_.empty()) query += (query.empty() ? "" : "&") + sas_;
  if (!query.empty()) req.url += "?" + query;
  req.body = call.body;
  req.sink = call.sink;
  req.stallTimeoutMs = call.stallTimeoutMs;
  if (cancel.CanBeCancelled()) req.keepGoing = [cancel] { return !cancel.IsCancelled(); };

  req.headers.emplace_back("x-ms-date", HttpDate());
  req.headers.emplace_back("x-ms-version", kApiVersion);
  for (const auto& h : call.headers) req.headers.push_back(h);
  // Signing comes after the date, version and caller's headers are in place, because the signature
  // covers the x-ms- headers. One added later would make it invalid.
  if (!config_.accountKey.empty()) {
    SigningInput in;
    in.method = call.method;
    in.encodedPath = path;
    in.query = call.query;
    in.headers = &req.headers;
    in.contentLength = BodySize(call);
    req.headers.emplace_back("Authorization", SharedKeyAuthorization(config_.account, config_.accountKey, in));
  }
  if (CloudLogIsEnabled(LOG_TRACE)) {
    CloudLogPrintf(LOG_TRACE, "Azure %s %s %s\n", call.op, http::MethodName(call.method),
                   UrlForMessages(req.url).c_str());
    for (const auto& [name, value] : req.headers)
      CloudLogPrintf(LOG_TRACE, "  %s: %s\n", name.c_str(), IsSecretHeader(name) ? "<redacted>" : value.c_str());
  }
  return req;
}

// A service may quote a request's copy source, SAS and all, in its message:
// the token goes, and its signature in either form wherever it stands alone.
AzError AzBlobClient::Scrubbed(AzError error) const {
  if (sas_.empty()) return error;
  std::string sig;
  // The "&" in front lets one search find sig at the start of the token too. It also shifts
  // positions by one, hence at + 4: in "sig=abc&sv=1" the match is at 0 and the value starts at
  // index 4.
  if (size_t at = ("&" + sas_).find("&sig="); at != std::string::npos) sig = sas_.substr(at + 4);
  sig = sig.substr(0, sig.find('&'));
  // The whole token is replaced first. Taking out the signature first would break the token up,
  // and its other fields would stay in the message.
  for (const std::string& secret : {sas_, sig, PercentDecode(sig)}) {
    // An empty string is found at position 0 every time, so the loop below would never end.
    if (secret.empty()) continue;
    for (size_t at; (at = error.message.find(secret)) != std::string::npos;)
      error.message.replace(at, secret.size(), "<redacted>");
  }
  return error;
}

void AzBlobClient::LogFailure(const Call& call, const AzError& error,
                              const std::optional<std::chrono::milliseconds>& retryIn) {
  std::string where = config_.account + "/" + call.container + (call.blob.empty() ? "" : "/" + call.blob);
  if (retryIn)
    CloudLogPrintf(LOG_DEBUG, "Azure %s %s: %s; retrying after %lldms (attempt %d)\n", call.op, where.c_str(),
                   error.Describe().c_str(), static_cast<long long>(retryIn->count()), error.attempts);
  else
    CloudLogPrintf(LOG_DEBUG, "Azure %s %s: %s\n", call.op, where.c_str(), error.Describe().c_str());
}

AzOutcome<http::HttpResponse> AzBlobClient::Execute(const Call& call, const CallOptions& options,
                                                    const AzRetryPolicy& defaultPolicy) {
  // A refusal doesn't depend on the attempt, so it is checked once, outside the retry loop.
  if (auto refused = Refuse(call)) return *refused;
  const AzRetryPolicy& policy = options.retry ? *options.retry : defaultPolicy;
  for (int attempt = 1;; ++attempt) {
    if (options.cancel.IsCancelled()) return CancelledError();
    http::HttpResponse resp = transport_->Perform(BuildRequest(call, options.cancel));
    if (resp.ok()) return resp;
    // Scrubbed before the error can reach the log or the caller.
    AzError error = Scrubbed(ErrorFromResponse(resp));
    error.attempts = attempt;
    // An aborted transfer may come back as some other transport error, so the token is asked as
    // well; the caller then sees a cancellation and no retry follows.
    if (error.IsCancelled() || options.cancel.IsCancelled()) return CancelledError();
    auto delay = policy.NextDelay(error, attempt);
    LogFailure(call, error, delay);
    if (!delay) return error;
    if (!WaitUnlessCancelled(*delay, options.cancel)) return CancelledError();
  }
}

void AzBlobClient::ExecuteAsync(Call call, const CallOptions& options, const AzRetryPolicy& defaultPolicy,
                                std::function<void(AzOutcome<http::HttpResponse>)> done) {
  // Counted before the refusal check, because Complete lowers the count on every path, refused
  // calls included.
  ++asyncInFlight_;
  auto state = std::make_shared<AsyncCall>();
  state->call = std::move(call);
  state->cancel = options.cancel;
  state->policy = options.retry ? options.retry : &defaultPolicy;
  state->done = std::move(done);
  if (auto refused = Refuse(state->call)) {
    Complete(std::move(state), *refused, false);
    return;
  }
  SubmitAttempt(std::move(state), false);
}

void AzBlobClient::Complete(std::shared_ptr<AsyncCall> state, AzOutcome<http::HttpResponse> outcome, bool onPool) {
  if (!onPool) {  // never on the caller's thread: it may hold locks the completion takes
    // A default time point lies in the past, so the task is due at once. It enters Complete again
    // with onPool true, which takes the branch below.
    pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this, state, o = std::move(outcome)]() mutable {
      Complete(std::move(state), std::move(o), true);
    });
    return;
  }
  // Lowered before done runs, so a completion that reads AsyncInFlight no longer finds its own
  // call in it.
  --asyncInFlight_;
  state->done(std::move(outcome));
}

void AzBlobClient::SubmitAttempt(std::shared_ptr<AsyncCall> state, bool onPool) {
  // Retries come through here as well, so a cancel or shutdown during the back-off ends the call
  // without another request.
  if (stopping_ || state->cancel.IsCancelled()) {
    Complete(std::move(state), CancelledError(), onPool);
    return;
  }
  ++state->attempt;
  http::HttpRequest req = BuildRequest(state->call, state->cancel);
  // The completion runs on the transport's event thread: hand it over at once.
  http::AsyncHttpTransport& transport = state->call.download ? *downloads_ : *async_;
  transport.Submit(std::move(req), [this, state](http::HttpResponse resp) {
    pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [this, state, r = std::move(resp)]() mutable {
      OnAttemptDone(state, std::move(r));
    });
  });
}

// Runs on a pool thread, which is why its calls to Complete pass true and done runs directly.
void AzBlobClient::OnAttemptDone(std::shared_ptr<AsyncCall> state, http::HttpResponse resp) {
  if (resp.ok()) {
    Complete(std::move(state), std::move(resp), true);
    return;
  }
  AzError error = Scrubbed(ErrorFromResponse(resp));
  error.attempts = state->attempt;
  // stopping_ is checked too, so that transfers cut off by the destructor don't schedule new
  // retries while it drains the pool.
  if (error.IsCancelled() || state->cancel.IsCancelled() || stopping_) {
    Complete(std::move(state), CancelledError(), true);
    return;
  }
  auto delay = state->policy->NextDelay(error, state->attempt);
  LogFailure(state->call, error, delay);
  if (!delay) {
    Complete(std::move(state), std::move(error), true);
    return;
  }
  RetryAt(std::move(state), ThreadPool::Now() + std::chrono::duration_cast<std::chrono::microseconds>(*delay));
}

// The wait before a retry is taken in slices, so that a cancel during a
// long back-off completes the call within one slice.
void AzBlobClient::RetryAt(std::shared_ptr<AsyncCall> state, ThreadPool::TimePoint due) {
  constexpr std::chrono::microseconds kSlice{100000};
  // With 100 ms slices, a 250 ms back-off wakes at about 100, 200 and 250 ms.
  auto wake = std::min(due, ThreadPool::Now() + kSlice);
  pool_->enqueueWithStartTime(wake, [this, state, due] {
    // Due, cancelled and stopping all lead to SubmitAttempt, which either sends or completes as
    // cancelled. Without the stopping_ test, a task run early by the destructor would queue itself
    // again.
    if (ThreadPool::Now() < due && !state->cancel.IsCancelled() && !stopping_) RetryAt(state, due);
    else SubmitAttempt(state, true);
  });
}

}  // namespace tavo::az
