#include "credmgr/S3Cloud.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Proxy.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
// Enough connections for the largest worker count, so workers never wait
// for one another's connections.
constexpr unsigned kMaxConnections = 1000;

}  // namespace

bool IsAccessPoint(const std::string& bucket) { return bucket.rfind("arn:aws:s3", 0) == 0; }

std::string AccessPointRegion(const std::string& arn) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = arn.find(':', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  return arn.substr(pos, arn.find(':', pos) - pos);
}

std::string S3ErrorCode(const s3::S3Error& e) {
  if (e.kind == s3::S3ErrorKind::Transport) return "RequestError";
  if (e.httpStatus == 301) return "BucketRegionError";
  return e.code;
}

std::string S3ErrorText(const s3::S3Error& e) {
  std::string text = S3ErrorCode(e);
  if (!e.message.empty()) text += ": " + e.message;
  return text;
}

std::string EndpointUrl(const std::string& endpoint, bool plainHttp) {
  if (endpoint.empty() || endpoint.find("://") != std::string::npos) return endpoint;
  return (plainHttp ? "http://" : "https://") + endpoint;
}

std::unique_ptr<S3Cloud> S3Cloud::New(const S3Settings& settings) {
  std::unique_ptr<S3Cloud> client(new S3Cloud(settings));
  s3::S3ClientConfig config;
  config.endpoint = EndpointUrl(settings.endpoint, settings.plainHttp);
  config.region = settings.region;
  config.virtualHosted = !settings.pathStyle;
  if (!settings.key.empty() && !settings.secret.empty()) {
    s3::AwsCredentials keys;
    keys.accessKeyId = settings.key;
    keys.secretAccessKey = settings.secret;
    config.credentials = std::make_shared<s3::StaticCredentialsProvider>(keys);
  }
  // At most three attempts per call: a dead endpoint or bucket fails fast.
  config.retry = std::make_shared<s3::BackoffRetryStrategy>(s3::BackoffSettings{});
  config.transport.maxConnections = kMaxConnections;
  config.transport.connectTimeoutMs = 10000;
  // Verification stays on for Amazon's own endpoint whatever the file says.
  config.noVerifyTlsEndpoint = settings.skipVerify && !settings.endpoint.empty();
  Result<http::ProxySettings> proxy =
      FromEnvTLS(config.endpoint.empty() ? "https://s3." + settings.region + ".amazonaws.com" : config.endpoint);
  if (!proxy.ok()) {
    std::fprintf(stderr, "failed creating new session: %s\n", proxy.error->c_str());
    return nullptr;
  }
  config.transport.proxy = proxy.value;
  client->session_ = std::make_shared<s3::S3ProtocolClient>(config);
  config.virtualHosted = false;
  client->pathSession_ = settings.pathStyle ? client->session_ : std::make_shared<s3::S3ProtocolClient>(config);
  client->pathStyle_ = settings.pathStyle ? 1 : 0;
  return client;
}

std::unique_ptr<S3Cloud> S3Cloud::NewAnonymous(const std::string& region, const std::string& endpoint) {
  S3Settings settings;
  settings.region = region;
  settings.endpoint = endpoint;
  return New(settings);
}

std::shared_ptr<s3::S3ProtocolClient> S3Cloud::SessionFor(const std::string& region) {
  settings_.region = region;
  return Derived(session_, region, pathStyle_.load() != 0);
}

std::shared_ptr<s3::S3ProtocolClient> S3Cloud::Derived(const std::shared_ptr<s3::S3ProtocolClient>& base,
                                                       const std::string& region, bool forcePathStyle) {
  if (base == session_ && region == session_->config().region && forcePathStyle) return pathSession_;
  s3::S3ClientConfig config = base->config();
  config.region = region;
  if (forcePathStyle) config.virtualHosted = false;
  return std::make_shared<s3::S3ProtocolClient>(config);
}

std::optional<BucketInfo> S3Cloud::AccessCheck(const std::shared_ptr<s3::S3ProtocolClient>& given,
                                               const std::string& bucket, bool allowRegionCorrection,
                                               const std::string& billing) {
  std::shared_ptr<s3::S3ProtocolClient> session = given;
  std::string region = given->config().region;
  bool forced = false;
  if (IsAccessPoint(bucket)) {
    region = AccessPointRegion(bucket);
    if (region.empty()) return std::nullopt;
    session = Derived(session_, region, false);
    allowRegionCorrection = false;
  } else if (pathStyle_.load() == 2) {
    session = Derived(given, region, true);
    forced = true;
  }
  for (;;) {
    s3::ListObjectsV2Request request;
    request.bucket = bucket;
    request.delimiter = "/";
    s3::CallOptions options;
    options.requestPayer = billing == "requester";
    auto listed = session->ListObjectsV2(request, options);
    if (listed.ok()) {
      if (forced) pathStyle_.store(2);
      return BucketInfo{bucket, region, "", "", billing};
    }
    const s3::S3Error& error = listed.error();
    if (error.IsCancelled()) return std::nullopt;
    const std::string code = S3ErrorCode(error);
    // Virtual host names of some stores do not resolve: try path style once.
    // Another worker may have found that out while this request was on its
    // way, so a path style learnt meanwhile (2) retries too; only a session
    // that was path style from the start (1) has nothing else to try.
    if (code == "RequestError" && !forced && pathStyle_.load() != 1) {
      session = Derived(session, region, true);
      forced = true;
      continue;
    }
    if (code == "AccessDenied") {
      if (billing == "requester") return std::nullopt;
      return AccessCheck(given, bucket, allowRegionCorrection, "requester");
    }
    if ((code == "BucketRegionError" || code == "AuthorizationHeaderMalformed") && allowRegionCorrection) {
      Result<std::string> actual = EnquireRegion(session, bucket);
      if (!actual.ok()) return std::nullopt;
      std::optional<BucketInfo> info = AccessCheck(Derived(session, actual.value, false), bucket, false, billing);
      if (info) info->Region = actual.value;
      return info;
    }
    return std::nullopt;
  }
}

Result<std::string> S3Cloud::EnquireRegion(const std::shared_ptr<s3::S3ProtocolClient>& session,
                                           const std::string& bucket) {
  s3::NoRetryStrategy once;
  s3::CallOptions options;
  options.retry = &once;
  auto head = session->HeadBucket(bucket, options);
  const http::HeaderMap& headers = head.ok() ? head.value().headers : head.error().headers;
  auto it = headers.find("x-amz-bucket-region");
  if (it == headers.end() || it->second.empty()) return {{}, "no region found for bucket " + bucket};
  return {it->second, {}};
}

std::vector<BucketInfo> S3Cloud::AvailableBuckets(Spinner& spinner, int workers, Error* error) {
  auto listed = session_->ListBuckets();
  if (!listed.ok()) {
    std::fprintf(stderr, "%s\n", S3ErrorText(listed.error()).c_str());
    *error = S3ErrorText(listed.error());
    return {};
  }
  std::vector<s3::BucketInfo> all = listed.value().buckets;
  if (all.empty() && pathStyle_.load() == 0) {
    auto again = pathSession_->ListBuckets();
    if (!again.ok()) {
      std::fprintf(stderr, "%s\n", S3ErrorText(again.error()).c_str());
      *error = S3ErrorText(again.error());
      return {};
    }
    all = again.value().buckets;
    if (!all.empty()) pathStyle_.store(2);
  }
  const int n = static_cast<int>(all.size());
  spinner.Suffix(" Found " + std::to_string(n) + " buckets");
  if (n == 0) return {};
  spinner.Suffix(" Verifying access for " + std::to_string(n) + " buckets...");

  const bool progress = Global().progress && !Global().json;
  std::mutex mu;  // guards result and the progress lines
  std::vector<BucketInfo> result;
  if (progress)
    for (int i = 0; i < n; ++i) PrintProgressLine(i + 1, n, all[i].name);
  RunOnWorkers(n, workers, [&](int index) {
    const s3::BucketInfo& entry = all[index];
    std::optional<BucketInfo> info = AccessCheck(session_, entry.name, true, "BucketOwner");
    std::lock_guard<std::mutex> lock(mu);
    if (info) {
      info->Timestamp = EpochSecondsText(entry.creationDate);
      result.push_back(*info);
    }
    if (progress) std::printf("%d (%s) done\n", index + 1, entry.name.c_str());
  });
  return result;
}

Error S3Cloud::ImportCredFile(const std::string& home, const std::string& path, Spinner& spinner) {
  Result<std::string> stored = StoreFile("s3", home, path, spinner, settings_.serverType);
  credPath_ = stored.value;
  return stored.error;
}

ImportedPairings S3Cloud::ImportBuckets(const std::string& home, const std::vector<BucketInfo>& buckets,
                                        Spinner& spinner) {
  return credmgr::ImportBuckets("s3", home, buckets, credPath_, spinner);
}

Error S3Cloud::FinalizeImport(const std::string& home) {
  if (pathStyle_.load() != 2) return {};
  const std::string path = home.empty() ? credPath_ : JoinPath(home, credPath_);
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error;
  for (const std::string& line : Lines(text.value))
    if (Lower(Trim(line)) == "pathstyle") return {};
  return AppendCredLine(path, text.value, "pathstyle", true);
}

}  // namespace tavo::credmgr
