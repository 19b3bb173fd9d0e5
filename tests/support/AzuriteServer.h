// The Azure test server: azurite-blob (npm) on loopback, in memory, one per
// test program, optionally over TLS with a fresh openssl certificate for
// 127.0.0.1. It serves the well-known development account, whose key is a
// test-only constant kept here. Also the account SAS the tests and the
// benchmark sign with that key. Stopped by its own pid. One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/az/protocol/AzBlobClient.h"
#include "tests/support/S3Servers.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzuriteServer {
 public:
  // False (and a message) when azurite-blob is not installed or does not
  // come up. accounts, "name:base64key;name2:key2" as AZURITE_ACCOUNTS
  // takes them, are served beside the well-known account.
  bool Start(std::string* why, bool tls = false, const std::string& accounts = "");
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with tls)
  std::string origin() const;
  // The service URL with the account in its path.
  std::string endpoint() const { return origin() + "/" + kAzuriteAccount; }
  std::string certificate() const { return dir_ / "cert.pem"; }  // with tls
  bool tls() const { return tls_; }
  // Shared Key client settings for this server: the well-known account,
  // or another account Start was given with its key.
  az::AzClientConfig ClientConfig() const;
  az::AzClientConfig ClientConfig(const std::string& account, const std::string& key) const;

 private:
  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
  bool tls_ = false;
};

// The GoogleTest global environment of an Azure test program: azurite and
// a fault proxy in front of it, started once, stopped at the end.
class AzuriteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Null when not running; Why() then says what went wrong.
  static AzuriteServer* Server();
  static FaultProxy* Proxy();
  static std::string Why();
};

// How many reads of a blob's bytes in the container the fault proxy's
// request log holds: GETs of a blob's path without a query.
int BlobDataReads(const std::string& requestLog, const std::string& container);

// An account SAS for the Blob service (every resource type and permission)
// valid until `expiry`, signed with the account key; the query text without "?".
std::string AccountSas(const std::string& account, const std::string& keyBase64,
                       std::chrono::system_clock::time_point expiry);

// The azurite-blob program: on PATH, else where scripts/deps.sh installs it.
std::string AzuriteProgram();

}  // namespace tavo::test
