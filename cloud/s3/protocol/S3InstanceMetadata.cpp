#include "cloud/s3/protocol/S3InstanceMetadata.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace tavo::s3 {

namespace {
constexpr const char* kFallbackWarning =
    "tavo: [WARNING] Please check that IMDSv2 is setup correctly. If you are in a docker container then make sure to "
    "increase the 'httpPutResponseHopLimit'. Using awscli: aws ec2 modify-instance-metadata-options --instance-id "
    "<your_instance_id> --http-put-response-hop-limit 5 --http-endpoint enabled\n";

std::shared_ptr<http::HttpTransport> MetadataTransport() {
  http::TransportConfig cfg;
  cfg.maxConnections = 2;
  cfg.connectTimeoutMs = 1000;
  cfg.requestTimeoutMs = 2000;
  return http::CreateCurlTransport(cfg);
}
}  // namespace

bool InstanceMetadataDisabled() {
  const char* v = GetEnv("AWS_EC2_METADATA_DISABLED");
  return v && strcasecmp(v, "true") == 0;
}

InstanceMetadataClient::InstanceMetadataClient(std::string endpoint) : endpoint_(std::move(endpoint)) {
  if (endpoint_.empty()) {
    const char* v = GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    endpoint_ = v && *v ? v : "http://169.254.169.254";
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  transport_ = MetadataTransport();
}

std::optional<std::string> InstanceMetadataClient::FetchToken() {
  http::HttpRequest req;
  req.method = http::Method::Put;
  req.url = endpoint_ + "/latest/api/token";
  req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  req.body = std::make_shared<http::StringBody>("");
  http::HttpResponse r = transport_->Perform(req);
  if (!r.ok() || r.body.empty()) return std::nullopt;
  return r.body;
}

std::optional<std::string> InstanceMetadataClient::Get(const std::string& path) {
  std::optional<std::string> token = FetchToken();
  http::HttpRequest req;
  req.url = endpoint_ + path;
  if (token) {
    req.headers.emplace_back("X-aws-ec2-metadata-token", *token);
  } else {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = !fallback_;
      fallback_ = true;
    }
    if (first && isatty(STDOUT_FILENO)) {
      fputs(kFallbackWarning, stdout);
      fflush(stdout);
    }
    CloudLogPrintf(LOG_DEBUG, "instance metadata: no session token, using the token-less form\n");
  }
  if (token) {
    std::lock_guard lock(mu_);
    fallback_ = false;
  }
  http::HttpResponse r = transport_->Perform(req);
  if (!r.ok()) return std::nullopt;
  return r.body;
}

bool InstanceMetadataClient::usedFallback() const {
  std::lock_guard lock(mu_);
  return fallback_;
}

std::optional<std::chrono::system_clock::time_point> ParseIso8601(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // Fractions are kept to the millisecond (listings' LastModified has them).
  int milliseconds = 0;
  if (*rest == '.') {
    int scale = 100;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) milliseconds += (*rest - '0') * scale;
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = (hh * 3600L + mm * 60L) * (*rest == '+' ? 1 : -1);
    rest += 6;
  }
  if (*rest != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset) + std::chrono::milliseconds(milliseconds);
}

InstanceMetadataCredentialsProvider::InstanceMetadataCredentialsProvider(std::string endpoint)
    : client_(std::move(endpoint)) {}

AwsCredentials InstanceMetadataCredentialsProvider::GetCredentials() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  if (!cached_.IsAnonymous() && cached_.expiration - std::chrono::minutes(5) > now) return cached_;
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  std::optional<std::string> roles = client_.Get(base);
  if (!roles || roles->empty()) return {};
  std::string role = roles->substr(0, roles->find('\n'));
  std::optional<std::string> doc = client_.Get(base + role);
  if (!doc) return {};
  nlohmann::json j = nlohmann::json::parse(*doc, nullptr, false);
  if (!j.is_object()) {
    CloudLogPrintf(LOG_WARNING, "instance metadata: credentials document is not JSON\n");
    return {};
  }
  AwsCredentials c;
  c.accessKeyId = j.value("AccessKeyId", "");
  c.secretAccessKey = j.value("SecretAccessKey", "");
  c.sessionToken = j.value("Token", "");
  if (auto exp = ParseIso8601(j.value("Expiration", ""))) c.expiration = *exp;
  if (c.IsAnonymous()) return {};
  cached_ = c;
  CloudLogPrintf(LOG_DEBUG, "instance metadata: credentials for role %s: %s\n", role.c_str(), c.Describe().c_str());
  return c;
}

std::string ResolveDefaultRegion() {
  for (const char* name : {"AWS_DEFAULT_REGION", "AWS_REGION"}) {
    const char* v = GetEnv(name);
    if (v && *v) return v;
  }
  std::string fromProfile = ReadProfileValue(SharedConfigFile(), ActiveProfileName(), "region", true);
  if (!fromProfile.empty()) return fromProfile;
  if (!InstanceMetadataDisabled()) {
    InstanceMetadataClient imds;
    if (auto r = imds.Get("/latest/meta-data/placement/region"); r && !r->empty()) return *r;
  }
  return "us-east-1";
}

}  // namespace tavo::s3
