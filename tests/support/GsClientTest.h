// Base fixture of the GCS client tests: the loopback GCS server of
// GcsServerTest, an empty credential store, the environment that points
// every GSClient at the server with its service account, and retries that
// neither wait nor log. Helpers make clients and locations of the test
// bucket. One test at a time per process.
#pragma once

#include <memory>
#include <string>

#include "cloud/gs/client/GSClient.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/GcsServerTest.h"
#include "tests/support/RecordingRetryHooks.h"

namespace tavo::test {

class GsClientTest : public GcsServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A client of the bucket ("" : the test bucket) as the manager builds one.
  std::shared_ptr<GSClient> MakeClient(const std::string& bucket = "") const;
  // "gs://" + bucket + "/" + path parsed as the GCS manager parses it.
  CLOUDURI Uri(const std::string& path, const std::string& bucket = "") const;

  std::unique_ptr<CredentialStoreFixture> store_;
  NoSleepRetryHooks hooks_;
};

}  // namespace tavo::test
