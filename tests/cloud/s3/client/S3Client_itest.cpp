// S3 clients as the set-up builds them, on moto and the RADOS gateway
// through the fault proxy: the credential store's client, StorageGRID's
// consistency header, the region probe, an authenticating proxy, the
// instance role and fork. TAVO_WHOLE_PROGRAM_TEST: the servers start once
// for all cases.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cloud/client/GetClient.h"
#include "cloud/http/Digest.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

// Looks clients up through a manager, as a caller would, and lets them talk to running servers
// while a proxy logs the requests. Each case first arranges where the settings come from, a
// credential file paired with the bucket, environment variables or a metadata service, because the
// lookup is what builds the client. It then sends a request and compares the proxy's log, the
// client's fields or the captured log lines. The environment object is registered before any test
// runs and belongs to gtest.
const ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3ClientSetup : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    // A fatal failure or a skip in the base set-up returns from that function alone, so it has to
    // be checked here before the proxy is used.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr) << S3TestEnvironment::Why(GetParam() + "-proxy");
    // With no substitute transport the clients use the network, which the tests that read the
    // proxy's log depend on.
    sandbox_.UseTransport(nullptr);
    // Drops what the set-up itself sent, so the tests can check exact request counts.
    proxy_->ClearRequestLog();
  }

  // Pairs bucket_ with a credential file of keys, the endpoint and the
  // extra lines.
  void PairBucket(const std::string& endpoint, const std::string& extra = "",
                  const std::string& secret = kTestSecretKey) {
    // The bare pathstyle line puts the bucket into the URL path, and the "/bucket/key" paths that
    // Count compares rely on it. The extra text comes last and has to bring its own line ends.
    std::string path =
        store_.ImportCredentialFile("s3", bucket_,
                                    std::string("aws_access_key_id = ") + kTestAccessKey +
                                        "\naws_secret_access_key = " + secret +
                                        "\nendpoint = " + endpoint + "\npathstyle\n" + extra);
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket_, fields);
  }

  // A manager keeps the client it built for a bucket, so a test that changes the settings looks up
  // through a new manager.
  std::shared_ptr<S3Client> Lookup(CloudClientManager& manager, const std::string& key = "k") {
    return GetClient<S3Client>(manager, "s3://" + bucket_ + "/" + key, true);
  }

  // Records the failure with the error's description and also returns it, so callers can assert on
  // it and the forked child can turn it into an exit code.
  static bool PutThrough(S3Client& client, const std::string& bucket, const std::string& key,
                         const std::string& data, const s3::CallOptions& options = {}) {
    s3::PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.body = std::make_shared<http::StringBody>(data);
    auto out = client.GetSdkClient()->PutObject(r, options);
    if (!out.ok()) ADD_FAILURE() << key << ": " << out.error().Describe();
    return out.ok();
  }

  // The proxy's requests, control requests left out.
  nlohmann::json Requests() { return nlohmann::json::parse(proxy_->RequestLog()); }
  // Matches the whole path, so "/bucket" counts bucket requests and not those for objects in it.
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : Requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }

  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
};

TEST_P(S3ClientSetup, StoreClientWritesAndReadsWithoutProbing) {
  PairBucket(proxy_->endpoint());
  S3ClientManager manager;
  auto client = Lookup(manager);
  ASSERT_TRUE(client && client->GetSdkClient());
  EXPECT_TRUE(client->credentials.uses_credential_store);
  ASSERT_TRUE(PutThrough(*client, bucket_, "dir/object", "stored bytes"));
  s3::GetObjectRequest get;
  get.bucket = bucket_;
  get.key = "dir/object";
  auto got = client->GetSdkClient()->GetObject(get);
  ASSERT_TRUE(got.ok()) << got.error().Describe();
  EXPECT_EQ(got.value().body, "stored bytes");
  // A HEAD on the bucket is the region probe that clients using environment keys send.
  EXPECT_EQ(Count("HEAD", "/" + bucket_), 0) << "the store's client sends no HeadBucket";
  EXPECT_EQ(Count("PUT", "/" + bucket_ + "/dir/object"), 1);
}

// Every request of a StorageGRID bucket's clients, a retry included,
// carries the consistency header; other buckets' never do.
TEST_P(S3ClientSetup, StorageGridConsistencyHeaderOnEveryAttempt) {
  PairBucket(proxy_->endpoint(), "host = storagegrid\n");
  S3ClientManager grid;
  auto client = Lookup(grid);
  ASSERT_TRUE(client);
  // The fault applies to a single PUT, so the first attempt gets the 503 and the retry reaches the
  // server.
  proxy_->Inject(R"({"kind":"status","status":503,"method":"PUT","count":1})");
  ASSERT_TRUE(PutThrough(*client, bucket_, "grid-object", "x"));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << "the injected 503, then the retry";
  for (const auto& r : requests)
    EXPECT_EQ(r["headers"].value("consistency-control", ""), "strong-site");

  proxy_->ClearRequestLog();
  // Pairing again without the host line replaces the earlier setting. The new manager matters as
  // well, since grid still holds the client built with the header.
  PairBucket(proxy_->endpoint());
  S3ClientManager plain;
  auto other = Lookup(plain);
  ASSERT_TRUE(PutThrough(*other, bucket_, "plain-object", "y"));
  for (const auto& r : Requests()) EXPECT_FALSE(r["headers"].contains("consistency-control"));
}

// The environment's keys probe the region once; an answer naming the
// bucket's region switches the client to it.
TEST_P(S3ClientSetup, EnvironmentKeysFollowTheBucketRegion) {
  // The client addresses Amazon host names here; this transport leads the requests to the proxy
  // instead.
  sandbox_.UseTransport(std::make_shared<RedirectingTransport>(proxy_->endpoint()));
  sandbox_.env().Set("AWS_ACCESS_KEY_ID", kTestAccessKey);
  sandbox_.env().Set("AWS_SECRET_ACCESS_KEY", kTestSecretKey);
  sandbox_.env().Set("AWS_REGION", "eu-west-9");
  // The probe's answer names eu-west-1. So the region goes from eu-west-9, which is rejected, to
  // us-east-2 for the probe and then to eu-west-1.
  proxy_->Inject(R"({"kind":"status","status":301,"method":"HEAD","region":"eu-west-1"})");
  LogCapture log;
  S3ClientManager manager;
  auto client = Lookup(manager);
  ASSERT_TRUE(client);
  EXPECT_EQ(Count("HEAD", "/" + bucket_), 1);
  EXPECT_TRUE(log.Contains(
      "Specified region: eu-west-9 doesn't look right. I will use 'us-east-2 instead.'"));
  EXPECT_TRUE(log.Contains("Auto-detected region: eu-west-1"));
  EXPECT_EQ(client->GetSdkClient()->config().region, "eu-west-1");
  // The credentials keep the region as it was specified; only the SDK client's configuration
  // follows the probe.
  EXPECT_EQ(client->credentials.region, "eu-west-9");
  // The gateway reads an Amazon host name as a bucket of its own, so only
  // moto can take a request signed for the Amazon endpoint.
  if (!IsRgw()) {
    EXPECT_TRUE(PutThrough(*client, bucket_, "regional", "z"));
  }
}

TEST_P(S3ClientSetup, AuthenticatingProxyNeverLogsThePassword) {
  // The pairing names the server directly, so a request in the proxy's log can only have come
  // through HTTP_PROXY.
  PairBucket(server_->endpoint());
  const std::string password = "pw-Secret7";
  sandbox_.env().Set("HTTP_PROXY", "http://proxyuser:" + password + "@127.0.0.1:" +
                                       std::to_string(proxy_->port()));
  // Capturing starts before the lookup because the proxy line is written while the client is being
  // built.
  LogCapture log;
  S3ClientManager manager;
  auto client = Lookup(manager);
  ASSERT_TRUE(client);
  ASSERT_TRUE(PutThrough(*client, bucket_, "via-proxy", "p"));
  EXPECT_EQ(Count("PUT", "/" + bucket_ + "/via-proxy"), 1) << "the request went through the proxy";
  // The password did reach the proxy in the Basic header, which gives the log check at the end its
  // meaning.
  EXPECT_NE(proxy_->Stats().find("Basic " + http::Base64Encode("proxyuser:" + password)),
            std::string::npos);
  EXPECT_TRUE(log.Contains("Proxy detected: http://127.0.0.1:" + std::to_string(proxy_->port()) +
                           " ** user: proxyuser"));
  EXPECT_FALSE(log.Contains(password));
}

TEST_P(S3ClientSetup, InstanceRoleKeysFromTheMetadataService) {
  for (const char* mode : {"token", "legacy"}) {
    SCOPED_TRACE(mode);
    // A new metadata service for each mode starts with counters at zero, and the new manager below
    // keeps the second round from getting the first round's client.
    MetadataFixture imds;
    std::string why;
    ASSERT_TRUE(imds.Start(mode, &why)) << why;
    sandbox_.SetEc2(true);
    sandbox_.env().Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint());
    sandbox_.UseTransport(std::make_shared<RedirectingTransport>(proxy_->endpoint()));
    // The second round would otherwise still see the first round's HeadBucket and count two
    // requests.
    proxy_->ClearRequestLog();
    S3ClientManager manager;
    auto client = Lookup(manager);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->credentials.access_key_id, "ASIAFIXTUREKEY");
    EXPECT_EQ(client->SdkCredentials().sessionToken, "fixture-role-session");
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << "one HeadBucket";
    // The access key in the signature shows that the probe was already signed with the keys
    // fetched for the role.
    EXPECT_NE(requests[0]["headers"].value("authorization", "").find("Credential=ASIAFIXTUREKEY/"),
              std::string::npos);
    nlohmann::json stats = nlohmann::json::parse(imds.Stats());
    // Token mode must have been read with a token and legacy mode without one, so each round
    // proves its own way of fetching.
    EXPECT_GT(stats[std::string(mode) == "token" ? "token_gets" : "plain_gets"].get<int>(), 0)
        << stats.dump();
  }
}

// A wrong secret is refused once: one request, one log line, no retries.
TEST_P(S3ClientSetup, WrongSecretFailsOnce) {
  TAVO_SKIP_ON("moto", "moto does not check signatures");
  PairBucket(proxy_->endpoint(), "", "not-the-secret");
  S3ClientManager manager;
  auto client = Lookup(manager);
  ASSERT_TRUE(client);
  // Opened after the lookup, so it holds the lines of the refused request and not those of
  // building the client.
  LogCapture log;
  s3::PutObjectRequest r;
  r.bucket = bucket_;
  r.key = "refused";
  r.body = std::make_shared<http::StringBody>("no");
  auto out = client->GetSdkClient()->PutObject(r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().httpStatus, 403);
  // A 403 is final: trying again with the same secret would be refused again, so one attempt is
  // expected even with retries available.
  EXPECT_EQ(out.error().attempts, 1);
  EXPECT_EQ(Count("PUT", "/" + bucket_ + "/refused"), 1);
  EXPECT_EQ(log.Count("S3 PutObject " + bucket_ + "/refused: "), 1);
  EXPECT_FALSE(log.Contains("not-the-secret"));
}

// After fork the parent and the child each use their own client of the
// same bucket; the child never touches the parent's connections.
TEST_P(S3ClientSetup, ParentAndChildKeepWorkingAfterFork) {
  PairBucket(proxy_->endpoint());
  // Empties the global manager first, so that the lookup builds a client from this test's pairing
  // and does not return an earlier one.
  S3ClientManagerShutdown(true);
  auto parentClient = Lookup(S3ClientManager::Inst());
  ASSERT_TRUE(parentClient);
  ASSERT_TRUE(PutThrough(*parentClient, bucket_, "before-fork", "0"));
  pid_t pid = fork();
  if (pid == 0) {
    // The child inherits the parent's cached client with its open sockets. It has to drop that
    // before its own lookup, or it would get the same client back.
    S3ClientManagerDropInChild();
    auto childClient = Lookup(S3ClientManager::Inst());
    // parentClient keeps the inherited object alive in the child, so a different pointer really
    // means a different client.
    bool ok = childClient && childClient != parentClient &&
              PutThrough(*childClient, bucket_, "from-child", "c");
    // _exit skips destructors, exit handlers and the rest of the test run in the child. Failures
    // recorded there are invisible to the parent, so the exit code carries the result.
    _exit(ok ? 0 : 1);
  }
  // Not an assertion that returns, so the parent still gets to wait for the child.
  EXPECT_TRUE(PutThrough(*parentClient, bucket_, "from-parent", "p"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetBody("from-child"), "c");
  EXPECT_EQ(GetBody("from-parent"), "p");
  EXPECT_TRUE(PutThrough(*parentClient, bucket_, "after-fork", "1"));
  // Leaves no client of this test's bucket in the global manager for the tests that follow.
  S3ClientManagerShutdown(true);
}

TAVO_S3_SERVERS(S3ClientSetup);

}  // namespace
}  // namespace tavo::test
