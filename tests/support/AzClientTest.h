// Base fixture of the Azure client tests on azurite: the server and the
// fault proxy of AzuriteEnvironment, an empty credential store, the
// environment that points every AZClient at the proxy with azurite's
// Shared Key, and named retries that neither wait nor log. TearDown drops
// the process-wide manager, so each test builds its clients anew. One test
// at a time per process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

class AzClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = AzuriteEnvironment::Server();
    if (!server_) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
    proxy_ = AzuriteEnvironment::Proxy();
    proxy_->Clear();
    store_ = std::make_unique<CredentialStoreFixture>();
    raw_ = std::make_unique<az::AzBlobClient>(server_->ClientConfig());
    container_ = tavo::test::UniqueStoreName("azc");
    ASSERT_TRUE(raw_->CreateContainer(container_).ok());
    SetEnv(az::kEndpointOverrideEnv, proxy_->endpoint().c_str());
    SetEnv("AZURE_STORAGE_ACCOUNT", kAzuriteAccount);
    SetEnv("AZURE_STORAGE_ACCESS_KEY", kAzuriteKey);
    SetDefaultRetryHooksForTesting(&hooks_);
  }
  void TearDown() override {
    AZClientManager::Destroy();
    SetDefaultRetryHooksForTesting(nullptr);
    UnsetEnv("AZURE_STORAGE_ACCOUNT");
    UnsetEnv("AZURE_STORAGE_ACCESS_KEY");
    UnsetEnv(az::kEndpointOverrideEnv);
    if (proxy_) proxy_->Clear();
    store_.reset();
  }

  // "az://devstoreaccount1/CONTAINER/" + rest.
  std::string Path(const std::string& rest = "", const std::string& container = "") const {
    return std::string("az://") + kAzuriteAccount + "/" + (container.empty() ? container_ : container) + "/" + rest;
  }
  std::shared_ptr<AZClient> Client(const std::string& container = "") const {
    return GetClient<AZClient>(AZClientManager::Inst(), Path("", container), true);
  }

  AzuriteServer* server_ = nullptr;
  FaultProxy* proxy_ = nullptr;
  std::unique_ptr<CredentialStoreFixture> store_;
  std::unique_ptr<az::AzBlobClient> raw_;  // straight to azurite, for set-up and checks
  std::string container_;
  NoSleepRetryHooks hooks_;
};

}  // namespace tavo::test
