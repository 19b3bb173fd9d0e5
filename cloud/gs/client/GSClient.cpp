#include "cloud/gs/client/GSClient.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"
#include "libc/RealFunctions.h"

namespace {

// The sources of an ordinary client; an alternate one uses {0, 5}.
const std::vector<int>& OrdinarySources() {
  static const std::vector<int>* sources =
      new std::vector<int>{GSClient::kCredentialStore, GSClient::kEnvironmentFile, GSClient::kAnonymous};
  return *sources;
}

bool ReadKeyFile(const std::string& path, std::string* text) {
  FILE* file = real_fopen(path.c_str(), "r");
  if (!file) return false;
  for (int c; (c = real_fgetc(file)) != EOF;) text->push_back(static_cast<char>(c));
  real_fclose(file);
  return true;
}

// -1 for a missing key, 0 for a value that is not a number.
int32_t IntegerOption(const nlohmann::json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end()) return -1;
  if (!it->is_number()) return 0;
  return it->get<int32_t>();
}

}  // namespace

void ApplyGsKeyOptions(const std::string& documentText, Credentials& c) {
  nlohmann::json document = nlohmann::json::parse(documentText, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return;
  c.min_part_size_mb = IntegerOption(document, "min-part-size-mb");
  c.max_part_size_mb = IntegerOption(document, "max-part-size-mb");
  c.part_size_mb = IntegerOption(document, "part-size-mb");
  c.part_inc_interval = IntegerOption(document, "part-inc-interval");
  if (int32_t element = IntegerOption(document, "max-path-element"); element != -1) {
    c.max_path_element_size = std::clamp(element, 20, 4096);
    CloudLogPrintf(LOG_TRACE, "max_path_element_size set to %d", c.max_path_element_size);
    c.split_at = c.max_path_element_size < 23 ? 20 : c.max_path_element_size - 3;
    CloudLogPrintf(LOG_TRACE, "split_at set to %d", c.split_at);
  }
  if (int32_t path = IntegerOption(document, "max-path"); path != -1) {
    c.max_path_size = std::clamp(path, 256, 4096);
    CloudLogPrintf(LOG_TRACE, "max_path_size set to %d", c.max_path_size);
  }
  if (auto it = document.find("posix"); it != document.end()) {
    const bool on = it->is_boolean() && it->get<bool>();
    c.posix_mode = on ? Credentials::PosixMode::Enabled : Credentials::PosixMode::Disabled;
    CloudLogPrintf(LOG_TRACE, "Credentials posix mode is %s", on ? "enabled" : "disabled");
  }
}

void GSCredentials::Load(const std::string& path, Credentials& credentials, const std::string& caBundle) {
  path_ = path;
  std::string text;
  if (!ReadKeyFile(path, &text)) {
    CloudLogPrintf(LOG_TRACE, "Could not load GS credentials file: %s", path.c_str());
    return;
  }
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    CloudLogPrintf(LOG_TRACE, "Failed to parse GS credentials file: %s", path.c_str());
    CloudLogPrintf(LOG_TRACE, "Could not load GS credentials file: %s", path.c_str());
    return;
  }
  ApplyGsKeyOptions(text, credentials);
  tavo::http::TransportConfig tokenTransport;
  tokenTransport.maxConnections = 2;
  tokenTransport.connectTimeoutMs = 10000;
  tokenTransport.stallTimeoutMs = tavo::gs::kStallTimeoutMs;
  tokenTransport.caFile = caBundle;
  auto account = tavo::gs::ServiceAccountCredentials::FromJson(document.dump(), path,
                                                              tavo::http::CreateCurlTransport(tokenTransport));
  if (!account.ok()) {
    CloudLogPrintf(LOG_TRACE, "Could not load GS credentials file: %s", path.c_str());
    return;
  }
  credentials_ = account.value();
  auto project = document.find("project_id");
  projectId_ = project != document.end() && project->is_string() ? project->get<std::string>() : std::string();
}

unsigned GsConnectionPoolSize(const char* dlThreads, long onlineProcessors) {
  return static_cast<unsigned>(8 * DownloadThreadsFrom(onlineProcessors, dlThreads));
}

tavo::gs::GsClientConfig GsClientConfigFor(std::shared_ptr<tavo::gs::GsCredentials> credentials,
                                           const std::string& caBundle) {
  tavo::gs::GsClientConfig config;
  config.endpoint = tavo::gs::StorageEndpoint();
  config.credentials = std::move(credentials);
  config.transport = tavo::gs::DefaultGsTransport();
  config.transport.caFile = caBundle;
  config.transport.maxConnections = GsConnectionPoolSize(GetEnv("TAVO_DL_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
  config.retry.maxTransientFailures = 1;
  config.retry.initialDelay = std::chrono::milliseconds(0);
  config.retry.maxDelay = std::chrono::milliseconds(100);
  config.retry.multiplier = 1.2;
  return config;
}

GSClient::GSClient(const CLOUDURI& where, bool isAlternate) : location(where) {
  CloudLogPrintf(LOG_TRACE, "Creating GS Client for bucket: %s obj: %s", where.bucket.c_str(), where.name.c_str());
  alternate = isAlternate;
  billing.clear();  // GCS bills the bucket's owner unless the pairing names a project
  LoadClient(alternate ? std::vector<int>{kAlternateFile, kAnonymous} : OrdinarySources());
}

GSClient::~GSClient() = default;

bool GSClient::IsSchemeRoot() const {
  const std::string& bucket = credentials.bucket.empty() ? location.bucket : credentials.bucket;
  return bucket == kDefaultClientKey || bucket == std::string(kAlternateKeyPrefix) + std::string(kDefaultClientKey);
}

tavo::gs::CallOptions GSClient::Options(bool namedRetry) const {
  tavo::gs::CallOptions options;
  options.userProject = GetRequestPayerOption();
  if (namedRetry) options.retry = &tavo::gs::GsRetryPolicy::None();
  return options;
}

bool GSClient::LoadNamedFile(const char* path) {
  credentials.uses_credential_store = false;
  if (*path != '\0') LoadCredentialsFile(path);
  if (holder_ && holder_->GetCredentials()) {
    BuildStorageClient(holder_->GetCredentials());
    return true;
  }
  return false;
}

void GSClient::LoadClient(const std::vector<int>& sources) {
  for (int source : sources) {
    if (source == kAlternateFile && alternate) {
      const char* path = GetEnv("ALT_GOOGLE_APPLICATION_CREDENTIALS");
      if (!path || *path == '\0') {
        CloudLogPrintf(LOG_WARNING, "%s", "ALT_GOOGLE_APPLICATION_CREDENTIALS not set, falling back to anonymous client.");
        continue;
      }
      // A key file that was named but yields nothing must not turn into
      // anonymous access: the client stays without a protocol client.
      (void)LoadNamedFile(path);
      return;
    }
    if (source == kEnvironmentFile || source == kAlternateFile) {
      const char* path = GetEnv("GOOGLE_APPLICATION_CREDENTIALS");
      if (!path) continue;
      (void)LoadNamedFile(path);  // as above: no fall-through to anonymous
      return;
    }
    if (source == kCredentialStore) {
      LoadBucketFile(*this, location, {kCredentialStore});
      if (holder_ && holder_->GetCredentials()) {
        BuildStorageClient(holder_->GetCredentials());
        return;
      }
      continue;
    }
    if (source == kAnonymous) {
      LoadBucketFile(*this, location, sources);
      BuildStorageClient(std::make_shared<tavo::gs::AnonymousCredentials>());
      return;
    }
  }
  CloudLogPrintf(LOG_TRACE, "%s",
                 "LoadClient couldn't find any of the credentials in cred_priority and anonymous wasn't included.");
}

void GSClient::BuildStorageClient(std::shared_ptr<tavo::gs::GsCredentials> account) {
  storage_ = std::make_shared<tavo::gs::GsProtocolClient>(GsClientConfigFor(std::move(account), SetupCaBundle()));
}

void GSClient::LoadCredentialsFile(const std::string& path) {
  if (!holder_) holder_ = std::make_shared<GSCredentials>();
  holder_->Load(path, credentials, SetupCaBundle());
}

bool GSClient::VerifyClient() { return IsSchemeRoot() || storage_ != nullptr; }

std::string GSClient::BucketStorePath() {
  CLOUDURI entry = location;
  entry.bucket = credentials.bucket.empty() ? location.bucket : credentials.bucket;
  return GSBucketStorePath(entry);
}
