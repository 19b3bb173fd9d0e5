#include "cloud/s3/client/S3Client.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CredentialFile.h"
#include "cloud/client/TransportSafety.h"
#include "cloud/s3/client/S3HostSettings.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"

namespace {

using tavo::s3::AwsCredentials;
using tavo::s3::S3ClientConfig;
using tavo::s3::S3ProtocolClient;

constexpr std::chrono::milliseconds kProviderRefresh{300000};

std::mutex& TransportOverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<tavo::http::HttpTransport>& TransportOverrideSlot() {
  static std::shared_ptr<tavo::http::HttpTransport> transport;
  return transport;
}

std::shared_ptr<tavo::http::HttpTransport> TransportOverride() {
  std::lock_guard<std::mutex> guard(TransportOverrideMutex());
  return TransportOverrideSlot();
}

struct ClientShape {
  bool signPayload = true;
  bool virtualHosted = false;
  bool strongSite = false;  // every request carries "Consistency-Control: strong-site"
};

std::shared_ptr<S3ProtocolClient> MakeSdkClient(const AwsCredentials& credentials,
                                                S3ClientConfig config, ClientShape shape) {
  config.credentials = credentials.IsAnonymous()
                           ? nullptr
                           : std::make_shared<tavo::s3::StaticCredentialsProvider>(credentials);
  config.signPayload = shape.signPayload;
  config.virtualHosted = shape.virtualHosted;
  if (shape.strongSite) config.extraHeaders.emplace_back("Consistency-Control", "strong-site");
  if (auto transport = TransportOverride()) config.transportOverride = std::move(transport);
  return std::make_shared<S3ProtocolClient>(std::move(config));
}

int Number(CredentialSource source) { return static_cast<int>(source); }

const std::vector<int>& StoreSources() {
  static const std::vector<int> sources = {
      Number(CredentialSource::QKMAN), Number(CredentialSource::EnvCreds),
      Number(CredentialSource::AWSPath), Number(CredentialSource::IAMRole),
      Number(CredentialSource::None)};
  return sources;
}

const std::vector<int>& AlternateSources() {
  static const std::vector<int> sources = {Number(CredentialSource::ALTFS)};
  return sources;
}

// A bucket's own region wins over the configuration's; an empty one, or
// "aws-global", stands for whatever region the configuration resolved.
void ReconcileRegion(std::string& bucketRegion, std::string& configRegion) {
  if (bucketRegion == configRegion) return;
  if (!bucketRegion.empty() && bucketRegion != "aws-global") {
    configRegion = bucketRegion;
  } else if (bucketRegion.empty() || !configRegion.empty()) {
    bucketRegion = configRegion;
  }
}

// Tries the proxy variables in order and stops at the first one used.
void ApplyProxyVariables(std::initializer_list<const char*> names, S3ClientConfig& config) {
  for (const char* name : names)
    if (ParseProxyVariable(name, config)) return;
}

}  // namespace

tavo::s3::CallOptions RetryHelperCallOptions() {
  static const tavo::s3::NoRetryStrategy kNoRetry;
  tavo::s3::CallOptions options;
  options.retry = &kNoRetry;
  return options;
}

void SetS3TransportOverride(std::shared_ptr<tavo::http::HttpTransport> transport) {
  std::lock_guard<std::mutex> guard(TransportOverrideMutex());
  TransportOverrideSlot() = std::move(transport);
}

S3ClientConfig DefaultSdkConfig() {
  S3ClientConfig config;
  config.region = tavo::s3::ResolveDefaultRegion();
  config.transport.maxConnections = 25;
  config.transport.connectTimeoutMs = kSdkConnectTimeoutMs;
  // The request time-out is how long a transfer may move no byte; a large
  // download may take as long as it needs.
  config.transport.stallTimeoutMs = kSdkRequestTimeoutMs;
  return config;
}

// Never destroyed: a client may be made during exit (the attribute
// worker's last flush at shut-down), after the static destructors ran.
const std::set<std::string>& KnownS3Regions() {
  static const auto* regions = new std::set<std::string>{
      "us-east-2",      "us-east-1",      "us-west-1",      "us-west-2",      "af-south-1",
      "ap-east-1",      "ap-south-1",     "ap-northeast-3", "ap-northeast-2", "ap-southeast-1",
      "ap-southeast-2", "ap-northeast-1", "ca-central-1",   "cn-north-1",     "cn-northwest-1",
      "eu-central-1",   "eu-west-1",      "eu-west-2",      "eu-south-1",     "eu-west-3",
      "eu-north-1",     "me-south-1",     "sa-east-1"};
  return *regions;
}

bool IsKnownS3Region(const std::string& region) { return KnownS3Regions().count(region) != 0; }

unsigned ConnectionPoolSize(long processors, const char* maxConnections) {
  unsigned pool = 1024;
  if (processors > 0) pool = unsigned(std::min<long>(1024, 16 * processors));
  uint64_t asked = 0;
  if (ReadUnsignedSetting(maxConnections, &asked) == SettingNumber::kValue && asked != 0 &&
      asked <= UINT32_MAX)
    pool = unsigned(asked);
  return pool;
}

S3Client::S3Client(const CLOUDURI& location, bool alternateScheme) {
  billing = "BucketOwner";
  LoadBucketFile(*this, location, StoreSources());
  loadTimeNs = S3ReloadMonotonicNs();
  LoadClient(location, alternateScheme ? AlternateSources() : StoreSources());
}

S3Client::~S3Client() = default;

std::shared_ptr<S3ProtocolClient> S3Client::GetSdkClient() const { return sdkClient_; }

std::shared_ptr<S3ProtocolClient> S3Client::GetTransferSdkClient() const { return transferClient_; }

bool S3Client::InvalidDirDetectionEnabled() { return credentials.invalid_dir_detection; }

std::string S3Client::BucketStorePath() {
  CLOUDURI location;
  location.bucket = credentials.bucket;
  return S3BucketStorePath(location);
}

void S3Client::LoadCredentialsFile(const std::string& path) {
  (void)ApplyS3CredentialFile(credentials, path);  // a failure clears the store flag itself
}

bool S3Client::StrongSite() const { return credentials.server_type == Credentials::kStorageGrid; }

void S3Client::LoadClient(const CLOUDURI& location, const std::vector<int>& sources) {
  alternate = false;
  CloudLogPrintf(LOG_TRACE, "Loading S3Client for uri: bucket:[%s] prefix:[%s] key:[%s]",
                 location.bucket.c_str(), location.prefix.c_str(), location.name.c_str());
  if (credentials.uses_credential_store && credentials.bucket == kDefaultClientKey) {
    CloudLogPrintf(LOG_TRACE,
                   "S3Client::LoadClient using qkman and NonBucketName, so no need for a client");
    return;
  }
  if (IsRunningOnEc2()) {
    CloudLogPrintf(LOG_DEBUG, "On EC2");
  } else {
    // Fails only before the environment map has loaded.
    (void)SetEnvIfLoaded("AWS_EC2_METADATA_DISABLED", "true", 1);
    CloudLogPrintf(LOG_DEBUG, "Not On EC2");
  }
  S3ClientConfig config = DefaultSdkConfig();
  sdkCredentials_ = AwsCredentials();

  config.transport.maxConnections =
      ConnectionPoolSize(sysconf(_SC_NPROCESSORS_ONLN), GetEnv("TAVO_S3_MAX_CONNECTIONS"));
  CloudLogPrintf(LOG_TRACE, "S3 connection pool: %u", config.transport.maxConnections);
  CloudLogPrintf(LOG_TRACE, "Downstream configuration:\n%s", DownstreamConfigurationText().c_str());
  if (const char* agent = GetEnv("S3_AGENT")) {
    CloudLogPrintf(LOG_TRACE, "Setting User Agent: %s", agent);
    config.transport.userAgent = agent;
  }
  config.transport.caFile = SetupCaBundle();
  if (const char* timeout = GetEnv("S3_TIMEOUT")) {
    long ms = strtol(timeout, nullptr, 10);
    config.transport.connectTimeoutMs = ms;
    config.transport.stallTimeoutMs = ms;
  }

  ReconcileRegion(credentials.region, config.region);
  ApplyProxyVariables({"https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}, config);

  for (int number : sources) {
    const auto source = static_cast<CredentialSource>(number);
    bool applied = false;
    switch (source) {
      case CredentialSource::ALTFS:
        LoadAlternate();
        return;  // the alternate source never passes on
      case CredentialSource::QKMAN:
        if (credentials.uses_credential_store) {
          LoadFromStore(config);
          applied = true;
        }
        break;
      case CredentialSource::EnvCreds:
      case CredentialSource::AWSPath:
      case CredentialSource::IAMRole: applied = LoadFromProvider(source, location, config); break;
      case CredentialSource::None: break;
    }
    if (applied) {
      sdkConfig_ = std::make_shared<S3ClientConfig>(config);
      return;
    }
  }
  LoadAnonymous(location, config);
  sdkConfig_ = std::make_shared<S3ClientConfig>(config);
}

void S3Client::LoadAlternate() {
  CloudLogPrintf(LOG_TRACE, "Attempting to load ALTFS");
  const char* region = GetEnv("ALT_AWS_REGION");
  const char* profile = GetEnv("ALT_AWS_PROFILE");
  const char* keyId = GetEnv("ALT_AWS_ACCESS_KEY_ID");
  const char* secret = GetEnv("ALT_AWS_SECRET_ACCESS_KEY");
  const char* options = GetEnv("ALT_AWS_S3OPTIONS");
  if (profile) (void)SetEnvIfLoaded("AWS_PROFILE", profile, 1);
  // Kept inside this process: the options may hold customer keys, which
  // the programs it starts must not inherit.
  if (options) SetS3OptionsOverride(options);

  S3ClientConfig config = DefaultSdkConfig();
  config.transport.caFile = SetupCaBundle();
  if (!region) {
    CloudLogPrintf(LOG_WARNING, "Using ALT_S3 without region set");
    return;
  }
  if (!keyId || !secret) {
    CloudLogPrintf(LOG_TRACE, "Using ALTFS but failed to get AWS_KEYS");
    return;
  }
  config.region = region;
  AwsCredentials keys;
  keys.accessKeyId = keyId;
  keys.secretAccessKey = secret;
  sdkCredentials_ = keys;
  sdkClient_ = MakeSdkClient(keys, config, {.signPayload = false, .virtualHosted = true});
  BuildTransferClient(keys, config, kTransferMinTimeoutMs);
  credentials.uses_credential_store = false;
  alternate = true;
  sdkConfig_ = std::make_shared<S3ClientConfig>(config);
}

void S3Client::LoadFromStore(S3ClientConfig& config) {
  if (!credentials.endpoint.empty()) {
    CloudLogPrintf(LOG_DEBUG, "Using custom Endpoint: %s", credentials.endpoint.c_str());
    config.endpoint = credentials.endpoint;
  }
  CloudLogPrintf(LOG_TRACE, "Attempting to load QKMAN");
  AwsCredentials keys;
  keys.accessKeyId = credentials.access_key_id;
  keys.secretAccessKey = credentials.secret_access_key;
  keys.sessionToken = credentials.session_token;
  sdkCredentials_ = keys;
  // Certificate checks go off for this bucket's requests only (never for an
  // Amazon endpoint); the lookup warns about it at every set-up.
  if (credentials.skip_ssl_verify) config.noVerifyTlsBucket = NoVerifyTlsBucket(credentials);
  // disable-ssl picks the plain-HTTP proxy variables; it never turns an
  // https endpoint into http.
  if (credentials.disable_ssl) {
    config.transport.proxy.user.clear();
    config.transport.proxy.password.clear();
    ApplyProxyVariables({"http_proxy", "HTTP_PROXY"}, config);
  }
  sdkClient_ = MakeSdkClient(
      keys, config, {.virtualHosted = !credentials.path_style, .strongSite = StrongSite()});
  if (credentials.path_style) CloudLogPrintf(LOG_TRACE, "Using custom pathstyle");
  BuildTransferClient(keys, config, kTransferMinTimeoutMs);
}

bool S3Client::LoadFromProvider(CredentialSource source, const CLOUDURI& location, S3ClientConfig& config) {
  AwsCredentials keys;
  switch (source) {
    case CredentialSource::EnvCreds:
      CloudLogPrintf(LOG_TRACE, "Attempting to load EnvCreds");
      keys = tavo::s3::EnvironmentCredentialsProvider().GetCredentials();
      break;
    case CredentialSource::AWSPath:
      CloudLogPrintf(LOG_TRACE, "Attempting to load AWSPath");
      keys = tavo::s3::ProfileCredentialsProvider("", kProviderRefresh).GetCredentials();
      break;
    case CredentialSource::IAMRole:
      CloudLogPrintf(LOG_TRACE, "Attempting to load credentials from associated IAM role");
      if (!IsRunningOnEc2()) return false;
      keys = tavo::s3::InstanceMetadataCredentialsProvider().GetCredentials();
      break;
    default: return false;
  }
  if (keys.accessKeyId.empty() || keys.secretAccessKey.empty()) return false;
  UseProbedCredentials(keys, location, config);
  credentials.access_key_id = keys.accessKeyId;
  credentials.secret_access_key = keys.secretAccessKey;
  if (source != CredentialSource::EnvCreds) credentials.uses_credential_store = false;
  return true;
}

void S3Client::LoadAnonymous(const CLOUDURI& location, S3ClientConfig& config) {
  CloudLogPrintf(LOG_DEBUG, "Using anonymous credentials");
  credentials.access_key_id.clear();
  credentials.secret_access_key.clear();
  credentials.uses_credential_store = false;
  UseProbedCredentials(AwsCredentials(), location, config);
}

void S3Client::UseProbedCredentials(const AwsCredentials& keys, const CLOUDURI& location,
                                    S3ClientConfig& config) {
  sdkCredentials_ = keys;
  ResolveRegion(location, keys, config);
  BuildTransferClient(keys, config, kTransferMinTimeoutMs);
}

void S3Client::BuildTransferClient(const AwsCredentials& keys, S3ClientConfig config,
                                   long minTimeoutMs) {
  tavo::http::TransportConfig& transport = config.transport;
  if (transport.connectTimeoutMs < minTimeoutMs) transport.connectTimeoutMs = minTimeoutMs;
  // 0, no limit, stays 0.
  if (transport.stallTimeoutMs != 0 && transport.stallTimeoutMs < minTimeoutMs)
    transport.stallTimeoutMs = minTimeoutMs;
  if (credentials.path_style) CloudLogPrintf(LOG_TRACE, "Using custom pathstyle");
  transferClient_ = MakeSdkClient(
      keys, config, {.virtualHosted = !credentials.path_style, .strongSite = StrongSite()});
}

void S3Client::ResolveRegion(const CLOUDURI& location, const AwsCredentials& keys,
                             S3ClientConfig& config) {
  if (!IsKnownS3Region(config.region)) {
    CloudLogPrintf(LOG_DEBUG,
                   "Specified region: %s doesn't look right. I will use 'us-east-2 instead.'",
                   config.region.c_str());
    config.region = "us-east-2";
  }
  // The probing client is path-style whatever the bucket's setting; only
  // the transfer client follows it.
  const ClientShape shape{.strongSite = StrongSite()};
  sdkClient_ = MakeSdkClient(keys, config, shape);
  auto probe = sdkClient_->HeadBucket(location.bucket);
  if (probe.ok()) bucketSeen_.store(true, std::memory_order_release);
  const std::string* detected = probe.ok() ? nullptr : probe.error().Header("x-amz-bucket-region");
  if (detected && !detected->empty()) {
    CloudLogPrintf(LOG_DEBUG, "Auto-detected region: %s", detected->c_str());
    config.region = *detected;
    sdkClient_ = MakeSdkClient(keys, config, shape);
    return;
  }
  CloudLogPrintf(LOG_DEBUG, "Using region %s", config.region.c_str());
}
