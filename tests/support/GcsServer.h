// The loopback GCS server of the tests and benchmarks (gcs_fixture.py): a
// fresh RSA key made with openssl for one service account, whose key file
// (token_uri on the server) the tests load, the server started on a free
// port with the account's public key, and its control calls. Stopped by its
// own pid when the object goes away. With https the server speaks TLS with
// a fresh self-signed certificate for 127.0.0.1 (certificate()), which the
// control calls trust. One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cloud/gs/protocol/GsProtocolClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

inline constexpr const char* kGcsTestAccount = "tavo-tests@tavo-fixture.iam.gserviceaccount.com";
inline constexpr const char* kGcsTestProject = "tavo-fixture";

class GcsServer {
 public:
  // About a second. False (and a message in *why) when a step fails;
  // *unavailable is set when python3 lacks Flask or cryptography.
  bool Start(std::string* why, bool* unavailable = nullptr, bool https = false);
  std::string endpoint() const { return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  // The server's certificate (PEM); only with https.
  std::string certificate() const { return dir_ / "server.crt"; }
  int port() const { return port_; }
  // The service-account key file for this server, and the account's private key alone.
  std::string keyFile() const { return dir_ / "service-account.json"; }
  std::string privateKeyPem() const { return dir_ / "private.pem"; }
  const std::string& folder() const { return dir_.path(); }

  // Client settings for this server: the endpoint and the given credentials (null: anonymous).
  gs::GsClientConfig ClientConfig(std::shared_ptr<gs::GsCredentials> credentials = nullptr) const;

  // One more service account the server accepts tokens of, with a fresh
  // RSA key; returns the path of its key file (as keyFile() is for the
  // first), empty when a step failed. Kept across Reset().
  std::string AddAccount(const std::string& email);

  // Control calls; each answers the server's counters as JSON text.
  std::string Fault(const std::string& json);     // {"kind":"status","status":503,"count":2}
  std::string Settings(const std::string& json);  // {"rewrite_steps":3}
  std::string ExpireTokens();
  // Accounts' projects, refused listings, billing rights and bucket grants
  // (see gcs_fixture.py's header), merged into what was set before.
  std::string Iam(const std::string& json);
  std::string Reset();
  // One counter ("requests", "token_fetches", "chunks", "rewrite_calls", "compose_calls", "deletes", "lists";
  // 0 when unset).
  int Stat(const std::string& name);
  // Creates a bucket in project (the layer has no bucket insert); false when refused.
  bool CreateBucket(const std::string& name, const std::string& labelsJson = "{}",
                    const std::string& project = kGcsTestProject);

 private:
  std::string Control(const std::string& action, const std::string& json);
  // A control request, over TLS trusting certificate() with https.
  http::HttpResponse Request(const std::string& url, http::Method method, const std::string& body);
  bool WaitUntilServing();
  // A fresh RSA key pair at (stem + ".pem", stem + ".pub.pem"); false when openssl failed.
  bool MakeKeyPair(const std::string& stem);
  void WriteKeyFile(const std::string& path, const std::string& email, const std::string& privateKey) const;

  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
  bool https_ = false;
  std::shared_ptr<http::HttpTransport> tlsTransport_;
};

}  // namespace tavo::test

namespace tavo::test {

// The GoogleTest global environment of the GCS integration tests: one
// server per test program, started once and stopped at the end. Register
// it with ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment).
class GcsTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Null when the server did not start; Why() then says why, and
  // Unavailable() whether the Python modules it needs are missing.
  static GcsServer* Server();
  static const std::string& Why();
  static bool Unavailable();
};

}  // namespace tavo::test
