// The credential chain and the region against the loopback metadata
// service, in its token form and in the older token-less form.
#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/S3Servers.h"

namespace tavo::test {
namespace {

using namespace tavo::s3;

// Runs the credential and region lookups against a local metadata fixture, once for each form of
// the service. SetUp starts the fixture, points the endpoint variable at it and clears the
// variables that could answer first. Environment changes go through Set, which records the old
// value, and TearDown puts the old values back. The tests judge the client by the values it
// returns and by the request counters the fixture keeps.
class InstanceMetadata : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(fixture_.Start(GetParam(), &why)) << why;
    Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fixture_.endpoint().c_str());
    for (const char* v : {"AWS_EC2_METADATA_DISABLED", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION"})
      Set(v, nullptr);
    // Nothing here creates this file, so a developer's own credentials or config cannot supply the
    // answer.
    Set("AWS_SHARED_CREDENTIALS_FILE", (home_ / "none").c_str());
    Set("AWS_CONFIG_FILE", (home_ / "none").c_str());
  }
  void TearDown() override {
    // Undone newest first, because a variable can be recorded more than once: ChainAndRegion sets
    // AWS_REGION twice after SetUp, and only the oldest record holds the value from before the
    // test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) tavo::test::SetEnv(it->first.c_str(), it->second->c_str(), 1);
      else tavo::test::UnsetEnv(it->first.c_str());
    }
  }
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // Copied before the change, since the pointer from getenv may not outlive it; nullopt marks a
    // variable that was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) tavo::test::SetEnv(name, value, 1);
    else tavo::test::UnsetEnv(name);
  }
  bool Legacy() const { return GetParam() == "legacy"; }

  MetadataFixture fixture_;
  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(InstanceMetadata, RoleCredentialsWithExpiration) {
  InstanceMetadataCredentialsProvider provider;
  AwsCredentials c = provider.GetCredentials();
  EXPECT_EQ(c.accessKeyId, "ASIAFIXTUREKEY");
  EXPECT_EQ(c.secretAccessKey, "fixture/secret/key");
  EXPECT_EQ(c.sessionToken, "fixture-role-session");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(c.expiration), 4070908800);  // 2099-01-01T00:00:00Z
  const std::string stats = fixture_.Stats();
  if (Legacy()) {
    EXPECT_NE(stats.find("\"plain_gets\": 2"), std::string::npos) << stats;
  } else {
    EXPECT_NE(stats.find("\"token_gets\": 2"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"plain_gets\": 0"), std::string::npos) << stats;
  }
  EXPECT_EQ(provider.GetCredentials().accessKeyId, c.accessKeyId);  // cached until near expiry
  // The counter still stands at 2, so the second call sent no further GET.
  EXPECT_NE(fixture_.Stats().find(Legacy() ? "\"plain_gets\": 2" : "\"token_gets\": 2"), std::string::npos);
}

TEST_P(InstanceMetadata, FallbackIsNoticed) {
  InstanceMetadataClient client;
  ASSERT_TRUE(client.Get("/latest/meta-data/placement/region").has_value());
  EXPECT_EQ(client.usedFallback(), Legacy());
}

TEST_P(InstanceMetadata, ChainAndRegion) {
  EXPECT_EQ(ResolveDefaultRegion(), "eu-west-3");
  EXPECT_EQ(DefaultCredentialsChain()->GetCredentials().accessKeyId, "ASIAFIXTUREKEY");
  Set("AWS_REGION", "ca-central-1");
  EXPECT_EQ(ResolveDefaultRegion(), "ca-central-1");
  Set("AWS_REGION", nullptr);
  // With the variable gone and the service disabled, the region falls back to a fixed default and
  // the chain ends in anonymous credentials.
  Set("AWS_EC2_METADATA_DISABLED", "true");
  EXPECT_EQ(ResolveDefaultRegion(), "us-east-1");
  EXPECT_TRUE(DefaultCredentialsChain()->GetCredentials().IsAnonymous());
}

INSTANTIATE_TEST_SUITE_P(Modes, InstanceMetadata, ::testing::Values("token", "legacy"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace tavo::test
