/*
 * Points the process at the test server through environment variables and global retry hooks,
 * which TearDown takes back so that nothing leaks into the next test.
 */
#include "tests/support/GsClientTest.h"

#include "common/CloudUri.h"
#include "cloud/gs/protocol/GsTypes.h"

namespace tavo::test {

void GsClientTest::SetUp() {
  GcsServerTest::SetUp();
  // A skip or fatal failure in the base only returns from the base's SetUp, and server_ may then
  // be null.
  if (IsSkipped() || HasFatalFailure()) return;
  store_ = std::make_unique<CredentialStoreFixture>();
  SetEnv(gs::kStorageEndpointEnv, server_->endpoint().c_str());
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", server_->keyFile().c_str());
  SetDefaultRetryHooksForTesting(&hooks_);
}

void GsClientTest::TearDown() {
  // hooks_ dies with the fixture, so the global pointer to it must go first.
  SetDefaultRetryHooksForTesting(nullptr);
  UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  UnsetEnv(gs::kStorageEndpointEnv);
  store_.reset();
}

std::shared_ptr<GSClient> GsClientTest::MakeClient(const std::string& bucket) const {
  CLOUDURI location;
  location.bucket = bucket.empty() ? bucket_ : bucket;
  location.prefix = "/";
  location.scheme = "gs";
  return std::make_shared<GSClient>(location, false);
}

CLOUDURI GsClientTest::Uri(const std::string& path, const std::string& bucket) const {
  return ParseGenericUri("gs://" + (bucket.empty() ? bucket_ : bucket) + "/" + path, "gs");
}

}  // namespace tavo::test
