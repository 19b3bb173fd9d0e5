#include "cloud/s3/protocol/S3Credentials.h"

#include <cctype>
#include <fstream>

#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "common/EnvMap.h"

namespace tavo::s3 {

namespace {
std::string Env(const char* name) {
  const char* v = GetEnv(name);
  return v ? v : "";
}
std::string Trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
std::string HomeFile(const char* override, const char* rel) {
  std::string o = Env(override);
  if (!o.empty()) return o;
  return Env("HOME") + rel;
}
}  // namespace

std::string AwsCredentials::Describe() const {
  if (IsAnonymous()) return "anonymous";
  std::string out = "key " + accessKeyId.substr(0, 4) + "****";
  if (!sessionToken.empty()) out += " with session token";
  return out;
}

AwsCredentials EnvironmentCredentialsProvider::GetCredentials() {
  AwsCredentials c;
  c.accessKeyId = Env("AWS_ACCESS_KEY_ID");
  c.secretAccessKey = Env("AWS_SECRET_ACCESS_KEY");
  c.sessionToken = Env("AWS_SESSION_TOKEN");
  if (c.IsAnonymous()) return {};
  return c;
}

std::string SharedCredentialsFile() { return HomeFile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"); }
std::string SharedConfigFile() { return HomeFile("AWS_CONFIG_FILE", "/.aws/config"); }
std::string ActiveProfileName() {
  std::string p = Env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

std::string ReadProfileValue(const std::string& file, const std::string& profile, const std::string& key,
                             bool configStyle) {
  std::ifstream in(file);
  if (!in) return "";
  const std::string wanted = (configStyle && profile != "default") ? "profile " + profile : profile;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inSection = Trim(line.substr(1, line.size() - 2)) == wanted;
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
  }
  return "";
}

ProfileCredentialsProvider::ProfileCredentialsProvider(std::string profile, std::chrono::milliseconds refresh)
    : profile_(std::move(profile)), refresh_(refresh) {}

AwsCredentials ProfileCredentialsProvider::GetCredentials() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (loaded_ && now - loadedAt_ < refresh_) return cached_;
  const std::string profile = profile_.empty() ? ActiveProfileName() : profile_;
  AwsCredentials c;
  for (auto [file, configStyle] : {std::pair{SharedCredentialsFile(), false}, std::pair{SharedConfigFile(), true}}) {
    c.accessKeyId = ReadProfileValue(file, profile, "aws_access_key_id", configStyle);
    c.secretAccessKey = ReadProfileValue(file, profile, "aws_secret_access_key", configStyle);
    c.sessionToken = ReadProfileValue(file, profile, "aws_session_token", configStyle);
    if (!c.IsAnonymous()) break;
  }
  cached_ = c.IsAnonymous() ? AwsCredentials{} : c;
  loadedAt_ = now;
  loaded_ = true;
  return cached_;
}

AwsCredentials CredentialsChain::GetCredentials() {
  for (auto& p : providers_) {
    AwsCredentials c = p->GetCredentials();
    if (!c.IsAnonymous() && !c.Expired()) return c;
  }
  return {};
}

std::shared_ptr<CredentialsProvider> DefaultCredentialsChain() {
  std::vector<std::shared_ptr<CredentialsProvider>> list{std::make_shared<EnvironmentCredentialsProvider>(),
                                                         std::make_shared<ProfileCredentialsProvider>()};
  if (!InstanceMetadataDisabled()) list.push_back(std::make_shared<InstanceMetadataCredentialsProvider>());
  return std::make_shared<CredentialsChain>(std::move(list));
}

}  // namespace tavo::s3
