// Where a GSClient's credentials come from, against the loopback GCS
// server: a bucket paired in the credential store, a malformed key file
// paired or named by GOOGLE_APPLICATION_CREDENTIALS, the alternate client
// without its variable, and the scheme root's bucket listing.
#include <gtest/gtest.h>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSOps.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/LogCapture.h"

namespace tavo::test {
namespace {

using namespace tavo::gs;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

class GSClientCredentials : public GsClientTest {
 protected:
  void SetUp() override {
    GsClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
    GSClientManager::Destroy();
  }
  void TearDown() override {
    GSClientManager::Destroy();
    GsClientTest::TearDown();
  }
  // Pairs the test bucket with a key file of the given text, as tavomgr
  // import stores it; returns the key file's path.
  std::string Pair(const std::string& keyText) {
    PairingFields fields;
    fields.credpath = store_->ImportCredentialFile("gs", bucket_, keyText);
    fields.timestamp = "1700000000";
    store_->PairBucket("gs", bucket_, fields);
    return store_->Home() + fields.credpath;
  }
  std::shared_ptr<GSClient> Lookup() { return GetClient<GSClient>(GSClientManager::Inst(), "gs://" + bucket_ + "/f", false); }
  bool Anonymous(const GSClient& client) {
    auto& credentials = client.GetStorageClient()->config().credentials;
    return !credentials || credentials->anonymous();
  }
};

TEST_F(GSClientCredentials, APairedBucketGetsAClientWithOneTokenFetch) {
  Pair(ReadFileText(server_->keyFile()));
  const int before = server_->Stat("token_fetches");
  auto client = Lookup();
  ASSERT_TRUE(client && client->GetStorageClient());
  EXPECT_TRUE(client->credentials.uses_credential_store);
  EXPECT_EQ(client->CloudType(), CloudClient::kCloudGcs);
  EXPECT_EQ(GSOps::CreateEmptyFile(*client, Uri("a"), false), 0);
  EXPECT_TRUE(GSOps::ObjectExists(client->GetStorageClient(), "", Uri("a")));
  EXPECT_EQ(GSOps::Rm(*client, Uri("a"), 0), 0);
  EXPECT_EQ(server_->Stat("token_fetches") - before, 1);
}

TEST_F(GSClientCredentials, AMalformedPairedKeyIsLoggedByNameAndFallsThroughToAnonymous) {
  server_->Settings(R"({"require_auth": true})");
  LogCapture log;
  const std::string path = Pair("{ not json");
  auto client = Lookup();
  ASSERT_TRUE(client && client->GetStorageClient());
  EXPECT_TRUE(Anonymous(*client));
  EXPECT_TRUE(log.Contains("Failed to parse GS credentials file: " + path));
  // The private bucket refuses the anonymous client.
  auto answer = client->GetStorageClient()->GetObjectMetadata(bucket_, "x");
  EXPECT_EQ(answer.code(), GsCode::Unauthenticated);
}

// A key file named by GOOGLE_APPLICATION_CREDENTIALS that yields nothing
// used to leave an anonymous client, so requests went out without the
// account the user named; now there is no client at all.
TEST_F(GSClientCredentials, ANamedKeyFileThatYieldsNothingGivesNoClient) {
  TempDir dir;
  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"malformed", dir / "bad.json"}, {"missing", dir / "missing.json"}, {"empty name", ""}};
  WriteFileText(dir / "bad.json", R"({"type": "service_account"})");
  for (const auto& c : cases) {
    GSClientManager::Destroy();
    LogCapture log;
    SetEnv("GOOGLE_APPLICATION_CREDENTIALS", c.path.c_str());
    EXPECT_EQ(Lookup(), nullptr) << c.what;
    if (!c.path.empty()) {
      EXPECT_TRUE(log.Contains("Could not load GS credentials file: " + c.path)) << c.what;
    }
  }
  UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
}

TEST_F(GSClientCredentials, AnAlternateClientWithoutItsVariableWarnsOnceAndIsAnonymous) {
  UnsetEnv("ALT_GOOGLE_APPLICATION_CREDENTIALS");
  LogCapture log;
  auto client = GetClient<GSClient>(GSClientManager::Inst(), "altgs://" + bucket_ + "/f", false);
  ASSERT_TRUE(client && client->GetStorageClient());
  EXPECT_TRUE(client->alternate);
  EXPECT_TRUE(Anonymous(*client));
  EXPECT_EQ(log.Count("ALT_GOOGLE_APPLICATION_CREDENTIALS not set, falling back to anonymous client."), 1);
}

TEST_F(GSClientCredentials, BucketListingsGoToTheLogNotToTheProgramsOutput) {
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", server_->keyFile().c_str());
  ASSERT_TRUE(server_->CreateBucket("second-bucket"));
  // The scheme root's client lists only its "." entry.
  auto root = GetClient<GSClient>(GSClientManager::Inst(), "gs://", true);
  ASSERT_TRUE(root);
  CloudList::RecordList records;
  root->ListBuckets(records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->path, "gs://");

  // A bucket's client lists the key's project.
  LogCapture log;
  records.clear();
  testing::internal::CaptureStdout();
  MakeClient()->ListBuckets(records);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]->path, "gs://second-bucket/");
  EXPECT_EQ(records[2]->path, "gs://tavo-bucket/");
  EXPECT_TRUE(log.Contains("bucket: tavo-bucket"));

  SetEnv("GOOGLE_CLOUD_PROJECT", "no-such-project");
  records.clear();
  MakeClient()->ListBuckets(records);
  UnsetEnv("GOOGLE_CLOUD_PROJECT");
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(GSClientCredentials, AnHttpsServerIsTrustedThroughTheNamedCertificate) {
  GcsServer tls;
  std::string why;
  ASSERT_TRUE(tls.Start(&why, nullptr, /*https=*/true)) << why;
  ASSERT_TRUE(tls.CreateBucket(bucket_));
  SetEnv(kStorageEndpointEnv, tls.endpoint().c_str());
  SetEnv("GOOGLE_APPLICATION_CREDENTIALS", tls.keyFile().c_str());
  SetEnv("TAVO_CRT_PATH", tls.certificate().c_str());
  auto client = MakeClient();
  EXPECT_EQ(GSOps::CreateEmptyFile(*client, Uri("over-tls"), false), 0);
  EXPECT_TRUE(GSOps::ObjectExists(client->GetStorageClient(), "", Uri("over-tls")));
  EXPECT_EQ(tls.Stat("token_fetches"), 1);
  // Without it the server's certificate is not trusted.
  UnsetEnv("TAVO_CRT_PATH");
  EXPECT_FALSE(GSOps::ObjectExists(MakeClient()->GetStorageClient(), "", Uri("over-tls")));
  UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  SetEnv(kStorageEndpointEnv, server_->endpoint().c_str());
}

}  // namespace
}  // namespace tavo::test
