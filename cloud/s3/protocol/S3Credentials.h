// AWS credentials and the providers that find them: fixed keys, anonymous,
// the environment, the shared credentials and config files, the instance
// metadata service (in S3InstanceMetadata.h) and the chain of them.
// Providers are safe for concurrent use and may block (files, network).
// Secrets never leave through Describe, a log line or an error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo::s3 {

struct AwsCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  std::chrono::system_clock::time_point expiration = std::chrono::system_clock::time_point::max();

  // No keys: requests go unsigned.
  bool IsAnonymous() const { return accessKeyId.empty() || secretAccessKey.empty(); }
  bool Expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
    return expiration <= now;
  }
  // For logs: the key id's first four characters, never the secret or token.
  std::string Describe() const;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Anonymous (empty) credentials when the source has none.
  virtual AwsCredentials GetCredentials() = 0;
  virtual const char* Name() const = 0;
};

class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(AwsCredentials c) : creds_(std::move(c)) {}
  AwsCredentials GetCredentials() override { return creds_; }
  const char* Name() const override { return "static"; }

 private:
  AwsCredentials creds_;
};

class AnonymousCredentialsProvider final : public CredentialsProvider {
 public:
  AwsCredentials GetCredentials() override { return {}; }
  const char* Name() const override { return "anonymous"; }
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, read on every call.
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  AwsCredentials GetCredentials() override;
  const char* Name() const override { return "environment"; }
};

// The profile (the given one, else AWS_PROFILE, else "default") of the
// shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials), then of the config file (AWS_CONFIG_FILE, else
// ~/.aws/config, section "profile NAME" or "default"). Files are read again
// once refreshInterval has passed.
class ProfileCredentialsProvider final : public CredentialsProvider {
 public:
  explicit ProfileCredentialsProvider(std::string profile = "",
                                      std::chrono::milliseconds refreshInterval = std::chrono::milliseconds(300000));
  AwsCredentials GetCredentials() override;
  const char* Name() const override { return "profile"; }

 private:
  std::string profile_;
  std::chrono::milliseconds refresh_;
  std::mutex mu_;  // guards the cache below
  AwsCredentials cached_;
  std::chrono::steady_clock::time_point loadedAt_{};
  bool loaded_ = false;
};

// Tries its providers in order and keeps the first that gives keys; asks
// again once those expire.
class CredentialsChain final : public CredentialsProvider {
 public:
  explicit CredentialsChain(std::vector<std::shared_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}
  AwsCredentials GetCredentials() override;
  const char* Name() const override { return "chain"; }

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

// environment, profile, then instance metadata unless
// AWS_EC2_METADATA_DISABLED is "true"; anonymous when none has keys.
std::shared_ptr<CredentialsProvider> DefaultCredentialsChain();

// Values of one profile in the shared config/credentials files; empty when
// absent. configStyle: sections are "[profile NAME]" (except "default").
std::string ReadProfileValue(const std::string& file, const std::string& profile, const std::string& key,
                             bool configStyle);
std::string SharedCredentialsFile();
std::string SharedConfigFile();
std::string ActiveProfileName();

}  // namespace tavo::s3
