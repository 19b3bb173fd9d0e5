#include "tests/support/S3ClientSandbox.h"

#include <cstdlib>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3HostSettings.h"
#include "cloud/s3/client/S3RequestOptions.h"

namespace tavo::test {

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      SetEnv(it->first.c_str(), it->second->c_str(), 1);
    else
      UnsetEnv(it->first.c_str());
  }
}

void ScopedEnvironment::Save(const char* name) {
  const char* old = ::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnvironment::Set(const char* name, const std::string& value) {
  Save(name);
  SetEnv(name, value.c_str(), 1);
}

void ScopedEnvironment::Unset(const char* name) {
  Save(name);
  UnsetEnv(name);
}

http::HttpResponse RecordingTransport::Perform(const http::HttpRequest& request) {
  std::lock_guard<std::mutex> guard(mu_);
  requests_.push_back(request);
  http::HttpResponse response;
  response.status = status_;
  response.headers = headers_;
  return response;
}

std::vector<http::HttpRequest> RecordingTransport::Requests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return requests_;
}

void RecordingTransport::Answer(long status, http::HeaderMap headers) {
  std::lock_guard<std::mutex> guard(mu_);
  status_ = status;
  headers_ = std::move(headers);
}

RedirectingTransport::RedirectingTransport(std::string endpoint)
    : ForwardingTransport(http::CreateCurlTransport(http::TransportConfig())),
      endpoint_(std::move(endpoint)) {}

http::HttpResponse RedirectingTransport::Perform(const http::HttpRequest& request) {
  http::HttpRequest redirected = request;
  size_t scheme = redirected.url.find("://");
  size_t path = scheme == std::string::npos ? 0 : redirected.url.find('/', scheme + 3);
  redirected.url = endpoint_ + (path == std::string::npos ? "/" : redirected.url.substr(path));
  return next_->Perform(redirected);
}

S3ClientSandbox::S3ClientSandbox() : recorder_(std::make_shared<RecordingTransport>()) {
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
        "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_EC2_METADATA_DISABLED",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT", "https_proxy", "http_proxy", "HTTP_PROXY",
        "HTTPS_PROXY", "S3_AGENT", "S3_TIMEOUT", "TAVO_S3_MAX_CONNECTIONS", "ALT_AWS_REGION",
        "ALT_AWS_PROFILE", "ALT_AWS_ACCESS_KEY_ID", "ALT_AWS_SECRET_ACCESS_KEY",
        "ALT_AWS_S3OPTIONS", "AWS_S3OPTIONS"})
    env_.Unset(name);
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", dir_ / "no-credentials");
  env_.Set("AWS_CONFIG_FILE", dir_ / "no-config");
  WriteFileText(dir_ / "uuid", "4a1e-not-a-cloud\n");
  WriteFileText(dir_ / "vendor", "QEMU\n");
  SetEc2ProbePaths(dir_ / "uuid", dir_ / "vendor");
  SetS3TransportOverride(recorder_);
}

S3ClientSandbox::~S3ClientSandbox() {
  SetS3TransportOverride(nullptr);
  SetEc2ProbePaths("", "");
  SetS3OptionsOverride(std::nullopt);
}

void S3ClientSandbox::SetEc2(bool onEc2) {
  WriteFileText(dir_ / "vendor", onEc2 ? "Amazon EC2\n" : "QEMU\n");
}

void S3ClientSandbox::UseTransport(std::shared_ptr<http::HttpTransport> transport) {
  SetS3TransportOverride(std::move(transport));
}

}  // namespace tavo::test
