// Building S3 clients without a server: the credential sources and what
// each one puts into the protocol configuration, with every request
// answered by a recording transport.
#include "cloud/s3/client/S3Client.h"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/EnvMap.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"

namespace {

using tavo::test::CredentialStoreFixture;
using tavo::test::LogCapture;
using tavo::test::PairingFields;
using tavo::test::S3ClientSandbox;

// Nothing listens there: a client that sent anything would fail loudly.
constexpr const char* kNowhere = "http://127.0.0.1:9";

class S3ClientBuild : public testing::Test {
 protected:
  // Pairs the bucket with a credential file of the given content.
  void Pair(const std::string& bucket, const std::string& content) {
    std::string path = store_.ImportCredentialFile("s3", bucket, content);
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket, fields);
  }
  std::shared_ptr<S3Client> Build(const std::string& uri) {
    std::string path = uri;
    return std::make_shared<S3Client>(ParseS3Uri(path), path.rfind("alts3://", 0) == 0);
  }
  size_t RequestsSent() { return sandbox_.recorder().Requests().size(); }

  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
};

TEST(S3ClientSettings, ConnectionPoolTable) {
  struct Case {
    long processors;
    const char* variable;
    unsigned pool;
  } cases[] = {
      {8, nullptr, 128},  {100, nullptr, 1024}, {8, "5000", 5000}, {8, "0", 128},
      {8, "abc", 128},    {0, nullptr, 1024},   {-1, "12", 12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConnectionPoolSize(c.processors, c.variable), c.pool)
        << c.processors << " " << (c.variable ? c.variable : "unset");
}

TEST(S3ClientSettings, KnownRegions) {
  EXPECT_TRUE(IsKnownS3Region("us-east-2"));
  EXPECT_TRUE(IsKnownS3Region("sa-east-1"));
  EXPECT_FALSE(IsKnownS3Region("eu-west-9"));
  EXPECT_FALSE(IsKnownS3Region("aws-global"));
  EXPECT_FALSE(IsKnownS3Region(""));
  EXPECT_EQ(KnownS3Regions().size(), 23u);
}

// The store's client sends nothing while it is built: no region probe.
TEST_F(S3ClientBuild, StoreClientTimeOutsAndNoProbe) {
  struct Case {
    const char* timeout;  // S3_TIMEOUT, null: unset
    long connect, stall, transferConnect, transferStall;
  } cases[] = {
      {nullptr, kSdkConnectTimeoutMs, kSdkRequestTimeoutMs, 60000, 60000},
      {"5000", 5000, 5000, 60000, 60000},
      {"0", 0, 0, 60000, 0},
      {"soon", 0, 0, 60000, 0},
      {"90000", 90000, 90000, 90000, 90000},
  };
  Pair("timeouts", "aws_access_key_id=AKID\naws_secret_access_key=secret\nendpoint=" +
                       std::string(kNowhere) + "\npathstyle\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout ? c.timeout : "unset");
    if (c.timeout)
      sandbox_.env().Set("S3_TIMEOUT", c.timeout);
    else
      sandbox_.env().Unset("S3_TIMEOUT");
    auto client = Build("s3://timeouts/a");
    ASSERT_TRUE(client->GetSdkClient() && client->GetTransferSdkClient());
    const auto& single = client->GetSdkClient()->config().transport;
    const auto& transfer = client->GetTransferSdkClient()->config().transport;
    EXPECT_EQ(single.connectTimeoutMs, c.connect);
    EXPECT_EQ(single.stallTimeoutMs, c.stall);
    EXPECT_EQ(transfer.connectTimeoutMs, c.transferConnect);
    EXPECT_EQ(transfer.stallTimeoutMs, c.transferStall);
    EXPECT_EQ(client->GetSdkClient()->config().endpoint, kNowhere);
    EXPECT_FALSE(client->GetSdkClient()->config().virtualHosted);
    EXPECT_EQ(client->SdkCredentials().accessKeyId, "AKID");
  }
  EXPECT_EQ(RequestsSent(), 0u);
}

TEST_F(S3ClientBuild, StoreClientTakesTheConfiguredRegionAndPool) {
  Pair("regions", "aws_access_key_id=AKID\naws_secret_access_key=secret\nendpoint=" +
                      std::string(kNowhere) + "\n");
  sandbox_.env().Set("AWS_REGION", "ap-south-1");
  sandbox_.env().Set("TAVO_S3_MAX_CONNECTIONS", "5000");
  sandbox_.env().Set("S3_AGENT", "tavo-test/1");
  auto client = Build("s3://regions/");
  const auto& config = client->GetSdkClient()->config();
  // tavomgr writes "us-east-2" into the pairing; the store wins over the
  // environment's region.
  EXPECT_EQ(config.region, "us-east-2");
  EXPECT_EQ(config.transport.maxConnections, 5000u);
  EXPECT_EQ(config.transport.userAgent, "tavo-test/1");
  EXPECT_TRUE(config.virtualHosted);
  EXPECT_TRUE(config.signPayload);
  EXPECT_FALSE(config.transport.caFile.empty());
  EXPECT_TRUE(client->credentials.uses_credential_store);
  EXPECT_STREQ(GetEnv("AWS_EC2_METADATA_DISABLED"), "true") << "off EC2 the metadata calls stop";
}

TEST_F(S3ClientBuild, AwsGlobalStandsForTheResolvedRegion) {
  Pair("global", "aws_access_key_id=AKID\naws_secret_access_key=s\nregion=aws-global\nendpoint=" +
                     std::string(kNowhere) + "\n");
  std::string pairing = store_.Home() + "s3/bucketstore/global.s3c";
  tavo::test::WriteFileText(pairing, R"({"Credpath": "s3/credstore/global.s3c"})");
  sandbox_.env().Set("AWS_DEFAULT_REGION", "eu-north-1");
  auto client = Build("s3://global/");
  EXPECT_EQ(client->credentials.region, "eu-north-1");
  EXPECT_EQ(client->GetSdkClient()->config().region, "eu-north-1");
}

// Only StorageGRID's clients carry the consistency header.
TEST_F(S3ClientBuild, ConsistencyHeaderOnlyForStorageGrid) {
  const std::string keys = "aws_access_key_id=AKID\naws_secret_access_key=s\nendpoint=" +
                           std::string(kNowhere) + "\n";
  Pair("grid", keys + "host=storagegrid\n");
  Pair("plain", keys);
  Pair("minio", keys + "host=minio\n");
  auto hasHeader = [](const S3Client& client) {
    for (const auto& sdk : {client.GetSdkClient(), client.GetTransferSdkClient()}) {
      const auto& headers = sdk->config().extraHeaders;
      if (headers.size() != 1 || headers[0].first != "Consistency-Control" ||
          headers[0].second != "strong-site")
        return false;
    }
    return true;
  };
  EXPECT_TRUE(hasHeader(*Build("s3://grid/")));
  EXPECT_TRUE(Build("s3://plain/")->GetSdkClient()->config().extraHeaders.empty());
  EXPECT_TRUE(Build("s3://minio/")->GetTransferSdkClient()->config().extraHeaders.empty());
}

// no-verify-ssl turns certificate checks off for the bucket's own
// requests only; disable-ssl picks the plain proxy variables and keeps
// the endpoint's https.
TEST_F(S3ClientBuild, TransportWeakeningStaysNarrow) {
  Pair("weak", "aws_access_key_id=AKID\naws_secret_access_key=s\nendpoint=https://10.1.2.3:9\n"
               "no-verify-ssl\ndisable-ssl\n");
  sandbox_.env().Set("http_proxy", "http://lowproxy:3128");
  sandbox_.env().Set("HTTPS_PROXY", "http://u:p@highproxy:8080");
  auto client = Build("s3://weak/");
  const auto& config = client->GetSdkClient()->config();
  EXPECT_EQ(config.noVerifyTlsBucket, "weak");
  EXPECT_EQ(config.endpoint, "https://10.1.2.3:9");
  EXPECT_EQ(config.transport.proxy.host, "lowproxy");
  EXPECT_TRUE(config.transport.proxy.password.empty());
  EXPECT_EQ(client->GetTransferSdkClient()->config().noVerifyTlsBucket, "weak");

  // Private CAs come in through TAVO_CRT_PATH instead; every set-up of the
  // weakened bucket says so again.
  tavo::test::WriteFileText(sandbox_.dir() / "private-ca.pem", "not checked here\n");
  sandbox_.env().Set("TAVO_CRT_PATH", sandbox_.dir() / "private-ca.pem");
  LogCapture log;
  for (int build = 0; build < 2; ++build) {
    S3ClientManager manager;
    auto again = GetClient<S3Client>(manager, "s3://weak/k", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetSdkClient()->config().transport.caFile, sandbox_.dir() / "private-ca.pem");
  }
  EXPECT_EQ(log.Count("Bucket weak: TLS certificate verification is off"), 2);
}

TEST_F(S3ClientBuild, EnvironmentKeysProbeTheRegion) {
  sandbox_.env().Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  sandbox_.env().Set("AWS_SECRET_ACCESS_KEY", "envsecret");
  sandbox_.env().Set("AWS_REGION", "eu-west-9");
  sandbox_.recorder().Answer(301, {{"x-amz-bucket-region", "eu-west-1"}});
  LogCapture log;
  auto client = Build("s3://unpaired/k");
  ASSERT_EQ(RequestsSent(), 1u);
  EXPECT_EQ(sandbox_.recorder().Requests()[0].method, tavo::http::Method::Head);
  EXPECT_EQ(log.Count("Specified region: eu-west-9 doesn't look right. I will use 'us-east-2 "
                      "instead.'"),
            1);
  EXPECT_TRUE(log.Contains("Auto-detected region: eu-west-1"));
  EXPECT_EQ(client->credentials.region, "eu-west-9");
  EXPECT_EQ(client->GetSdkClient()->config().region, "eu-west-1");
  EXPECT_FALSE(client->GetSdkClient()->config().virtualHosted)
      << "the probing client is path-style";
  EXPECT_EQ(client->GetTransferSdkClient()->config().region, "eu-west-1");
  EXPECT_TRUE(client->GetTransferSdkClient()->config().virtualHosted);
  EXPECT_EQ(client->credentials.access_key_id, "ENVKEY");
}

TEST_F(S3ClientBuild, NoSourceGivesAnAnonymousClient) {
  sandbox_.recorder().Answer(403);
  LogCapture log;
  auto client = Build("s3://public-data/");
  ASSERT_TRUE(client->GetSdkClient());
  EXPECT_TRUE(client->SdkCredentials().IsAnonymous());
  EXPECT_EQ(client->GetSdkClient()->config().credentials, nullptr);
  EXPECT_TRUE(log.Contains("Using anonymous credentials"));
  EXPECT_TRUE(log.Contains("Using region us-east-1"));
  auto requests = sandbox_.recorder().Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : requests[0].headers)
    EXPECT_NE(name, "Authorization") << "anonymous requests go unsigned";
}

// A credential file that cannot be read leaves the bucket to the next
// source, here the environment's keys.
TEST_F(S3ClientBuild, UnreadableCredentialFileFallsThrough) {
  PairingFields fields;
  fields.credpath = "s3/credstore/missing.s3c";
  store_.PairBucket("s3", "lost", fields);
  sandbox_.env().Set("AWS_ACCESS_KEY_ID", "ENVKEY");
  sandbox_.env().Set("AWS_SECRET_ACCESS_KEY", "envsecret");
  auto client = Build("s3://lost/");
  EXPECT_FALSE(client->credentials.uses_credential_store);
  EXPECT_EQ(client->SdkCredentials().accessKeyId, "ENVKEY");
  EXPECT_EQ(RequestsSent(), 1u) << "the environment's keys probe the region";
}

TEST_F(S3ClientBuild, ProfileFileKeys) {
  tavo::test::WriteFileText(sandbox_.dir() / "credentials",
                            "[default]\naws_access_key_id = PROFKEY\naws_secret_access_key = ps\n");
  sandbox_.env().Set("AWS_SHARED_CREDENTIALS_FILE", sandbox_.dir() / "credentials");
  auto client = Build("s3://profiled/");
  EXPECT_EQ(client->SdkCredentials().accessKeyId, "PROFKEY");
  EXPECT_EQ(client->credentials.access_key_id, "PROFKEY");
  EXPECT_FALSE(client->credentials.uses_credential_store);
}

// Binary bytes, a 100 KB line and a secret pasted on its own line are read
// without any of the secret reaching the log.
TEST_F(S3ClientBuild, HostileCredentialFilesKeepSecretsOutOfTheLog) {
  const std::string secret = "Zq8SECRETvalueThatMustNotLeak";
  const std::string longSecret = std::string(100 * 1024, 'L') + "TAILSECRET";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"binary", std::string("aws_access_key_id=AKID\n\x01\xff\x00\x7f=\x80\n", 30) +
                     "aws_secret_access_key=" + secret + "\n\xfe\xfe\n"},
      {"long", "aws_access_key_id=AKID\naws_secret_access_key=" + longSecret + "\n"},
      {"bare", "aws_access_key_id=AKID\n" + secret + "\naws_secret_access_key=" + secret + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair(c.name, c.content + "endpoint=" + kNowhere + "\n");
    LogCapture log;
    auto client = Build(std::string("s3://") + c.name + "/");
    EXPECT_TRUE(client->credentials.uses_credential_store);
    EXPECT_FALSE(client->credentials.secret_access_key.empty());
    std::string text = log.Text();
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("TAILSECRET"), std::string::npos);
    EXPECT_EQ(text.find("LLLLLLLL"), std::string::npos);
  }
}

// The reader's edge cases, through the S3 client that reads the file.
TEST_F(S3ClientBuild, CredentialFileTable) {
  using Check = std::function<void(const Credentials&)>;
  struct Case {
    const char* name;
    const char* content;
    Check check;
  } cases[] = {
      {"minio", "host=minio\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.server_type, Credentials::kMinio);
         EXPECT_FALSE(c.write_condition);
         EXPECT_TRUE(c.directory_markers);
         EXPECT_EQ(c.max_path_size, 1015);
         EXPECT_EQ(c.max_path_element_size, 255);
       }},
      {"minio-long", "host=minio\nmax-path=2000\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.max_path_size, 2000);
         EXPECT_EQ(c.max_path_element_size, 255);
       }},
      {"grid", "host=storagegrid=x\n",
       [](const Credentials& c) { EXPECT_EQ(c.server_type, Credentials::kStorageGrid); }},
      {"corvex", "host = my corvex gateway\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.server_type, Credentials::kCorvex);
         EXPECT_TRUE(c.write_condition);
         EXPECT_TRUE(c.no_parallel_listing);
         EXPECT_TRUE(c.listing_increased_timeout);
       }},
      {"aws", "host=aws\n",
       [](const Credentials& c) { EXPECT_EQ(c.server_type, Credentials::kOtherServer); }},
      {"element-10", "max-path-element=10\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.max_path_element_size, 20);
         EXPECT_EQ(c.split_at, 20);
       }},
      {"element-100", "max-path-element=100\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.max_path_element_size, 100);
         EXPECT_EQ(c.split_at, 97);
       }},
      {"element-9000", "max-path-element=9000\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.max_path_element_size, 4096);
         EXPECT_EQ(c.split_at, 4093);
       }},
      {"posix-yes", "posix=yes\n",
       [](const Credentials& c) { EXPECT_EQ(c.posix_mode, Credentials::PosixMode::Enabled); }},
      {"posix-no", "posix=no\n",
       [](const Credentials& c) { EXPECT_EQ(c.posix_mode, Credentials::PosixMode::Disabled); }},
      {"npl-bare", "no-parallel-listing\n",
       [](const Credentials& c) { EXPECT_TRUE(c.no_parallel_listing); }},
      {"npl-yes", "no-parallel-listing=yes\n",
       [](const Credentials& c) { EXPECT_TRUE(c.no_parallel_listing); }},
      {"npl-no", "no-parallel-listing=no\n",
       [](const Credentials& c) { EXPECT_FALSE(c.no_parallel_listing); }},
      {"npl-empty", "no-parallel-listing=\n",
       [](const Credentials& c) { EXPECT_FALSE(c.no_parallel_listing); }},
      {"wc-empty", "write-condition=\n",
       [](const Credentials& c) { EXPECT_FALSE(c.write_condition); }},
      {"part-negative", "part-size-mb=-5\nmin-part-size-mb=+7\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.part_size_mb, -1);
         EXPECT_EQ(c.min_part_size_mb, 7);
       }},
      {"crlf", "aws_access_key_id=AKID\r\naws_secret_access_key=ab cd\r\nregion=eu-west-1=x\r\n",
       [](const Credentials& c) {
         EXPECT_EQ(c.access_key_id, "AKID");
         EXPECT_EQ(c.secret_access_key, "abcd");
         EXPECT_EQ(c.region, "eu-west-1");
         EXPECT_FALSE(c.keys_missing);
       }},
      {"secret-equals", "aws_access_key_id=AKID\naws_secret_access_key=a=b\n",
       [](const Credentials& c) { EXPECT_EQ(c.secret_access_key, "a=b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair(c.name, std::string(c.content) + "endpoint=" + kNowhere + "\n");
    c.check(Build(std::string("s3://") + c.name + "/")->credentials);
  }
}

TEST_F(S3ClientBuild, MinioLogLines) {
  Pair("minio-log", "host=minio\n");
  LogCapture log;
  (void)Build("s3://minio-log/");
  for (const char* line :
       {"Non aws host found: MINIO", "Detected Minio", "Write condition is disabled",
        "Parallel listing is enabled", "S3 feature enabled: Directory Markers"})
    EXPECT_EQ(log.Count(line), 1) << line;
}

// The alternate client takes the ALT_ keys and none of the settings of
// the other clients; its options stay inside this process.
TEST_F(S3ClientBuild, AlternateClient) {
  auto& env = sandbox_.env();
  env.Set("ALT_AWS_REGION", "eu-west-1");
  env.Set("ALT_AWS_ACCESS_KEY_ID", "ALTKEY");
  env.Set("ALT_AWS_SECRET_ACCESS_KEY", "altsecret");
  env.Set("ALT_AWS_S3OPTIONS", "--sse-write-c --sse-write-c-key 0123456789abcdef0123456789abcdef");
  env.Set("S3_AGENT", "agent/1");
  env.Set("S3_TIMEOUT", "5000");
  env.Set("HTTP_PROXY", "http://proxyhost:3128");
  env.Set("TAVO_S3_MAX_CONNECTIONS", "777");
  S3ClientManager manager;
  auto client = GetClient<S3Client>(manager, "alts3://altbucket/k", true);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->alternate);
  for (const auto& sdk : {client->GetSdkClient(), client->GetTransferSdkClient()}) {
    const auto& config = sdk->config();
    EXPECT_EQ(config.region, "eu-west-1");
    EXPECT_TRUE(config.transport.userAgent.empty());
    EXPECT_TRUE(config.transport.proxy.host.empty());
    EXPECT_EQ(config.transport.maxConnections, 25u);
    EXPECT_NE(config.transport.connectTimeoutMs, 5000);
    EXPECT_TRUE(config.extraHeaders.empty());
  }
  EXPECT_FALSE(client->GetSdkClient()->config().signPayload);
  EXPECT_TRUE(client->GetSdkClient()->config().virtualHosted);
  EXPECT_EQ(client->SdkCredentials().accessKeyId, "ALTKEY");
  EXPECT_EQ(RequestsSent(), 0u);

  EXPECT_EQ(GetEnv("AWS_S3OPTIONS"), nullptr) << "started programs must not inherit the keys";
  S3RequestOptions options = S3ClientManager::ParseS3Options();
  EXPECT_EQ(options.writeKeyAlgorithm, "AES256");
  EXPECT_FALSE(options.writeKey.empty());
}

TEST_F(S3ClientBuild, AlternateClientWithoutRegionIsRefused) {
  sandbox_.env().Set("ALT_AWS_ACCESS_KEY_ID", "ALTKEY");
  sandbox_.env().Set("ALT_AWS_SECRET_ACCESS_KEY", "altsecret");
  S3ClientManager manager;
  LogCapture log;
  EXPECT_FALSE(GetClient<S3Client>(manager, "alts3://altbucket/k", true));
  EXPECT_EQ(log.Count("Using ALT_S3 without region set"), 1);

  sandbox_.env().Set("ALT_AWS_REGION", "eu-west-1");
  sandbox_.env().Unset("ALT_AWS_SECRET_ACCESS_KEY");
  auto keyless = Build("alts3://other/");
  EXPECT_FALSE(keyless->GetSdkClient());
  EXPECT_TRUE(log.Contains("Using ALTFS but failed to get AWS_KEYS"));
}

// The scheme root listed from the store needs no protocol client.
TEST_F(S3ClientBuild, StoreRootHasNoProtocolClient) {
  Pair("listed", "aws_access_key_id=AKID\naws_secret_access_key=s\n");
  S3ClientManager manager;
  auto root = GetClient<S3Client>(manager, "s3://", true);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->GetSdkClient());
  EXPECT_EQ(RequestsSent(), 0u);
}

TEST(S3ClientCalls, RetryHelperRequestsAreNotRetriedByTheLayer) {
  tavo::s3::CallOptions options = RetryHelperCallOptions();
  ASSERT_NE(options.retry, nullptr);
  tavo::s3::S3Error error;
  error.retryable = true;
  error.httpStatus = 503;
  EXPECT_FALSE(options.retry->NextDelay(error, 1));
  EXPECT_EQ(tavo::s3::CallOptions().retry, nullptr) << "requests sent once keep the client's";
}

}  // namespace
