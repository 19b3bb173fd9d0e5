// Base fixture of the Azure tests on azurite: parameterised by credential
// ("SharedKey" or "SAS"), it gives a client for the server, one through the
// fault proxy, a fresh container per test, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/http/Digest.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

// Call options with one policy, e.g. Retrying(az::NoRetry::Instance()).
inline az::CallOptions Retrying(const az::AzRetryPolicy& policy) {
  az::CallOptions o;
  // Only the address is kept, so the policy must outlive every call made with these options; don't
  // pass a temporary.
  o.retry = &policy;
  return o;
}

class AzTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip or a failed assertion returns from this function only, so a derived SetUp must check
  // for both before it uses the members.
  void SetUp() override {
    server_ = AzuriteEnvironment::Server();
    if (!server_) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
    proxy_ = AzuriteEnvironment::Proxy();
    // The proxy is shared between tests; faults left by an earlier one would hit this one.
    proxy_->Clear();
    client_ = Client();
    container_ = ContainerName();
    auto made = client_->CreateContainer(container_);
    ASSERT_TRUE(made.ok()) << made.error().Describe();
  }

  az::AzClientConfig Config() const {
    az::AzClientConfig c = server_->ClientConfig();
    if (GetParam() == "SAS") {
      // With the key gone, the SAS is the only credential left in the config.
      c.accountKey.clear();
      c.sasToken = "?" + AccountSas(kAzuriteAccount, kAzuriteKey,
                                    std::chrono::system_clock::now() + std::chrono::hours(2));
    }
    return c;
  }
  // The edit runs last, on a fresh config, so it can override anything and affects this client
  // alone.
  std::unique_ptr<az::AzBlobClient> Client(const std::function<void(az::AzClientConfig&)>& edit = {}) const {
    az::AzClientConfig c = Config();
    if (edit) edit(c);
    return std::make_unique<az::AzBlobClient>(c);
  }
  std::unique_ptr<az::AzBlobClient> ProxiedClient(const std::function<void(az::AzClientConfig&)>& edit = {}) const {
    return Client([&](az::AzClientConfig& c) {
      // Set before the caller's edit, which sees the proxy's endpoint. Requests of client_ bypass
      // the proxy, so setup through it neither meets faults nor adds to the request count.
      c.endpoint = proxy_->endpoint() + "/" + kAzuriteAccount;
      if (edit) edit(c);
    });
  }
  static std::string ContainerName() { return tavo::test::UniqueStoreName("tavo"); }

  // Returns void because ASSERT_TRUE needs it; a failed upload ends this helper but not the
  // calling test.
  void Put(const std::string& blob, const std::string& data, const az::Metadata& metadata = {}) {
    az::PutBlobRequest r;
    r.container = container_;
    r.blob = blob;
    r.body = std::make_shared<http::StringBody>(data);
    r.metadata = metadata;
    auto out = client_->PutBlob(r);
    ASSERT_TRUE(out.ok()) << blob << ": " << out.error().Describe();
  }
  az::PutBlockRequest Block(const std::string& blob, uint64_t n, const std::string& data) const {
    az::PutBlockRequest r;
    r.container = container_;
    r.blob = blob;
    // Derived from n alone, so a commit can rebuild the same id from the number. Nothing is sent
    // here.
    r.blockId = az::BlockIdFor(n);
    r.body = std::make_shared<http::StringBody>(data);
    return r;
  }
  std::string Get(const std::string& blob) {
    az::GetBlobRequest r;
    r.container = container_;
    r.blob = blob;
    auto out = client_->GetBlob(r);
    // EXPECT rather than ASSERT, as the function returns a value; a failed download gives an empty
    // string and marks the test failed.
    EXPECT_TRUE(out.ok()) << blob << ": " << out.error().Describe();
    return out.ok() ? out.value().body : "";
  }

  // Both are borrowed from the environment, and server_ stays null when the test is skipped.
  AzuriteServer* server_ = nullptr;
  FaultProxy* proxy_ = nullptr;
  std::unique_ptr<az::AzBlobClient> client_;
  std::string container_;
};

// Runs each TEST_P of the suite once per credential and ends the test's name with it.
#define TAVO_AZ_CREDENTIALS(suite) \
  INSTANTIATE_TEST_SUITE_P(Credentials, suite, ::testing::Values("SharedKey", "SAS"), [](const auto& i) { return i.param; })

}  // namespace tavo::test
