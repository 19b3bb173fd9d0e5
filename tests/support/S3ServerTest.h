// Base fixture of tests that run on every S3 test server: parameterised by
// server name, it gives a client for the server (and one through its fault
// proxy), a fresh bucket per test, and small helpers. A test that a server
// cannot pass says so with SkipOn.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {

class CredentialStoreFixture;

class S3ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;

  bool IsRgw() const { return GetParam() == "rgw"; }
  // A client for the server with the settings changed by edit.
  std::unique_ptr<s3::S3ProtocolClient> Client(const std::function<void(s3::S3ClientConfig&)>& edit = {}) const;
  // The same through the fault proxy.
  std::unique_ptr<s3::S3ProtocolClient> ProxiedClient(
      const std::function<void(s3::S3ClientConfig&)>& edit = {}) const;
  void Put(const std::string& key, const std::string& data);
  // Pairs the test's bucket in creds with a POSIX credential file for this
  // server (path-style, the test keys), as tavomgr import would.
  void PairPosixBucket(CredentialStoreFixture& creds);
  // Gives the object at key the tag colour=blue and the canned ACL
  // public-read (the owner's grant and a public read).
  void TagAndShare(const std::string& key);
  // Empty objects at every key, uploaded by 16 threads at once.
  void PutEmpty(const std::vector<std::string>& keys);
  std::string GetBody(const std::string& key);
  // Every key below prefix, listed straight from the server, page by page.
  std::set<std::string> ListKeys(const std::string& prefix = "");

  S3Server* server_ = nullptr;
  FaultProxy* proxy_ = nullptr;
  std::unique_ptr<s3::S3ProtocolClient> client_;
  std::string bucket_;
};

// Instantiates a suite for both servers, named after them.
#define TAVO_S3_SERVERS(suite) \
  INSTANTIATE_TEST_SUITE_P(Servers, suite, ::testing::Values("moto", "rgw"), [](const auto& i) { return i.param; })

// Leaves the test on one server only, saying why.
#define TAVO_SKIP_ON(server, reason) \
  if (GetParam() == (server)) GTEST_SKIP() << (server) << ": " << (reason)

}  // namespace tavo::test
