// Base fixture of the tests on the loopback GCS server: a fresh server
// state and bucket per test, a client authorised by the server's service
// account, and small helpers. The server follows the documented JSON API,
// not the real service: quotas, consistency and TLS endpoints stay
// untested here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/gs/protocol/GsComposite.h"
#include "tests/support/GcsServer.h"
#include "tests/support/S3Servers.h"  // Pattern

namespace tavo::test {

class GcsServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::shared_ptr<gs::ServiceAccountCredentials> Credentials() const;
  // A client with the service account, with the settings changed by edit.
  std::unique_ptr<gs::GsProtocolClient> Client(const std::function<void(gs::GsClientConfig&)>& edit = {}) const;
  gs::ObjectMetadata Put(const std::string& name, const std::string& data);
  std::string Get(const std::string& name);

  GcsServer* server_ = nullptr;
  std::shared_ptr<gs::ServiceAccountCredentials> credentials_;
  std::unique_ptr<gs::GsProtocolClient> client_;
  std::string bucket_ = "tavo-bucket";
};

// The big-endian CRC-32C in Base64, as the object resource carries it.
std::string Crc32cBase64(const std::string& data);

}  // namespace tavo::test
