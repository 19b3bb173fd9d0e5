// Where the bearer token of GCS requests comes from. Anonymous access sends
// no Authorization. A service account (the JSON key file's client_email,
// private_key and token_uri) signs an RS256 JWT and exchanges it at
// token_uri for an access token, which is cached, renewed shortly before
// it expires and once more when the service answers 401. token_uri must be
// https (plain http only to a loopback host). Tokens, the private key and
// assertions never appear in a log line or an error. Safe for any number
// of threads; a token fetch is made under the object's lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/gs/protocol/GsOutcome.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "cloud/http/HttpTransport.h"

namespace tavo::gs {

class GsCredentials {
 public:
  virtual ~GsCredentials() = default;
  // The Authorization header's value; empty for anonymous access. renew
  // set: a fresh token even when the cached one has not expired.
  virtual GsOutcome<std::string> AuthorizationHeader(bool renew) = 0;
  virtual bool anonymous() const { return false; }
};

class AnonymousCredentials final : public GsCredentials {
 public:
  GsOutcome<std::string> AuthorizationHeader(bool) override { return std::string(); }
  bool anonymous() const override { return true; }
};

// Whether a bearer token may go to url: https, or http to a loopback host.
bool BearerTokenAllowed(const std::string& url);

class ServiceAccountCredentials final : public GsCredentials {
 public:
  // The key file at path; a malformed file, a missing field or a private
  // key OpenSSL cannot read gives InvalidArgument and a log line naming the
  // file. transport null: a small transport of its own.
  // scope: the OAuth scope the tokens are asked for.
  static GsOutcome<std::shared_ptr<ServiceAccountCredentials>> FromFile(
      const std::string& path, std::shared_ptr<http::HttpTransport> transport = nullptr,
      const std::string& scope = kCloudPlatformScope);
  // The same from the file's text; source names it in messages.
  static GsOutcome<std::shared_ptr<ServiceAccountCredentials>> FromJson(
      const std::string& text, const std::string& source, std::shared_ptr<http::HttpTransport> transport = nullptr,
      const std::string& scope = kCloudPlatformScope);
  ~ServiceAccountCredentials() override;

  GsOutcome<std::string> AuthorizationHeader(bool renew) override;
  const std::string& clientEmail() const { return clientEmail_; }
  const std::string& tokenUri() const { return tokenUri_; }
  // Token exchanges made so far.
  int tokenFetches() const;

  // The signed assertion for now (exposed for tests of the JWT's form).
  GsOutcome<std::string> MakeAssertion(std::chrono::system_clock::time_point now) const;

 private:
  ServiceAccountCredentials() = default;
  GsOutcome<std::string> FetchToken();  // called under mu_

  std::string source_;  // the file, for messages
  std::string clientEmail_;
  std::string privateKeyId_;
  std::string tokenUri_;
  std::string scope_;
  void* key_ = nullptr;  // EVP_PKEY, owned
  std::shared_ptr<http::HttpTransport> transport_;

  mutable std::mutex mu_;  // guards the fields below
  std::string token_;
  std::chrono::steady_clock::time_point expiry_;
  int fetches_ = 0;
};

}  // namespace tavo::gs
