// tavomgr on Google Cloud Storage against the loopback GCS server, in
// process, through the storage and resource-manager endpoint overrides:
// import of a service-account key over several projects, requester-pays
// buckets and their billing project, the minimum permissions, setposix as
// labels read back, and public buckets. No output may hold the private key
// or a token.
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for every case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/gs/protocol/GsProtocolClient.h"
#include "common/EnvMap.h"
#include "credmgr/Console.h"
#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "tests/support/GcsServer.h"
#include "tests/support/TavomgrOnTerminal.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using namespace tavo::credmgr;
using test::GcsTestEnvironment;
using test::kGcsTestAccount;

namespace {
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

const char kMinimumPermissions[] =
    " Minimum permissions missing. Please add a role that includes \"storage.objects.get\" and "
    "\"storage.objects.list\" permissions.";

void SetVariable(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
    UnsetEnvIfLoaded(name);
  } else {
    setenv(name, value.c_str(), 1);
    SetEnvIfLoaded(name, value.c_str(), 1);
  }
}

class GcsCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = GcsTestEnvironment::Server();
    if (!server_) GTEST_SKIP() << "GCS server: " << GcsTestEnvironment::Why();
    server_->Reset();
    SetVariable(gs::kStorageEndpointEnv, server_->endpoint());
    SetVariable(gs::kResourceManagerEndpointEnv, server_->endpoint());
    setenv("TAVO_CREDENTIALS", (dir_ / "store").c_str(), 1);
    home_ = dir_ / "store/bindpoint/";
    key_ = dir_ / "service.gsc";
    test::WriteFileText(key_, test::ReadFileText(server_->keyFile()));
    chmod(key_.c_str(), 0600);
  }
  void TearDown() override {
    unsetenv("TAVO_CREDENTIALS");
    SetVariable(gs::kStorageEndpointEnv, "");
    SetVariable(gs::kResourceManagerEndpointEnv, "");
    Global() = Switches{};
  }
  // The account reaches p1 and p2 besides its own project; more: further
  // members of the settings, each after a ",".
  void TwoProjects(const std::string& more = "") {
    server_->Iam(R"({"projects": {")" + std::string(kGcsTestAccount) + R"(": ["p1", "p2"]})" + more + "}");
  }
  test::TavomgrRun Tavomgr(std::vector<std::string> args) {
    test::TavomgrRun r = test::RunTavomgrInProcess(std::move(args));
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos) << "the private key leaked";
    EXPECT_EQ(all.find("ya29."), std::string::npos) << "a token leaked";
    return r;
  }
  Result<BucketAttrs> Pairing(const std::string& bucket) {
    return ReadPairingFile(home_ + "gs/bucketstore/" + bucket + ".gsc");
  }
  std::map<std::string, std::string> Labels(const std::string& bucket) {
    gs::GsProtocolClient client(server_->ClientConfig());
    auto got = client.GetBucketMetadata(bucket);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got.value().labels : std::map<std::string, std::string>{};
  }

  test::GcsServer* server_ = nullptr;
  test::TempDir dir_;
  std::string home_, key_;
};
}  // namespace

TEST_F(GcsCommandsTest, ImportPairsTheBucketsOfEveryProjectItCanList) {
  const std::string account = kGcsTestAccount;
  server_->Iam(R"({"projects": {")" + account + R"(": ["p1", "p2", "p3"]}, "list_denied": {")" + account +
               R"(": ["p2"]}})");
  ASSERT_TRUE(server_->CreateBucket("own-bucket"));
  ASSERT_TRUE(server_->CreateBucket("one-bucket", "{}", "p1"));
  ASSERT_TRUE(server_->CreateBucket("hidden-bucket", "{}", "p2"));
  ASSERT_TRUE(server_->CreateBucket("three-bucket", "{}", "p3"));
  test::TavomgrRun r = Tavomgr({"-j", "import", key_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The refused project is named; the others are paired with their project.
  EXPECT_NE(r.err.find("[Error] Cannot scan remote buckets of project with ID \"p2\" due to insufficient "
                       "permissions. Please enable \"storage.buckets.list\" permission and try again.\n"),
            std::string::npos)
      << r.err;
  for (const auto& [bucket, project] : {std::pair<const char*, const char*>{"own-bucket", "tavo-fixture"},
                                        {"one-bucket", "p1"},
                                        {"three-bucket", "p3"}}) {
    EXPECT_NE(r.out.find("{\"uri\":\"gs://" + std::string(bucket) + "\",\"timestamp\":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"project\":\"" + std::string(project) + "\"}"), std::string::npos) << r.out;
    Result<BucketAttrs> a = Pairing(bucket);
    ASSERT_TRUE(a.ok()) << bucket;
    EXPECT_EQ(a.value.Credpath, "gs/credstore/service.gsc");
    EXPECT_EQ(a.value.Billing, "");
    EXPECT_FALSE(a.value.Timestamp.empty());
  }
  EXPECT_FALSE(Pairing("hidden-bucket").ok());
}

TEST_F(GcsCommandsTest, RequesterPaysBucketsNeedABillingProjectWithTheRight) {
  TwoProjects(R"(, "service_usage": {")" + std::string(kGcsTestAccount) + R"(": ["p1"]},)"
              R"( "buckets": {"pays": {"requester_pays": true}})");
  ASSERT_TRUE(server_->CreateBucket("pays"));
  ASSERT_TRUE(server_->CreateBucket("plain"));

  // No billing project, no terminal: left out without a word.
  test::TavomgrRun silent = Tavomgr({"import", key_});
  ASSERT_EQ(silent.status, 0) << silent.err;
  EXPECT_EQ(silent.err, "");
  EXPECT_EQ(silent.out.find("pays"), std::string::npos) << silent.out;
  EXPECT_FALSE(Pairing("pays").ok());
  EXPECT_TRUE(Pairing("plain").ok());

  // A project without serviceusage.services.use: refused, then skipped.
  test::TavomgrRun refused = Tavomgr({"import", "-f", "-b", "q", key_});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find("[Error] Cannot set a billing project \"q\". Please enable the "
                             "\"serviceusage.services.use\" permission for the given service account in \"q\".\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("[Warning] Skipping pairing bucket \"gs://pays\"\n"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("[Error] Cannot pair bucket gs://\"pays\". " + std::string(kMinimumPermissions)),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(Pairing("pays").ok());

  // A project with the right pays, without a question.
  test::TavomgrRun paid = Tavomgr({"import", "-f", "-b", "p1", key_});
  ASSERT_EQ(paid.status, 0) << paid.err;
  EXPECT_EQ(paid.err, "");
  ASSERT_TRUE(Pairing("pays").ok()) << paid.out;
  EXPECT_EQ(Pairing("pays").value.Billing, "p1");
  test::TavomgrRun billing = Tavomgr({"billing"});
  EXPECT_NE(billing.out.find("gs://pays"), std::string::npos) << billing.out;
  EXPECT_NE(billing.out.find("p1"), std::string::npos) << billing.out;
}

// On a terminal the projects are offered for each requester-pays bucket,
// one bucket at a time even with two workers.
TEST_F(GcsCommandsTest, TheBillingProjectIsChosenOnTheTerminal) {
  TwoProjects(R"(, "service_usage": {")" + std::string(kGcsTestAccount) + R"(": ["p1"]},)"
              R"( "buckets": {"pays-a": {"requester_pays": true}, "pays-b": {"requester_pays": true}})");
  ASSERT_TRUE(server_->CreateBucket("pays-a"));
  ASSERT_TRUE(server_->CreateBucket("pays-b"));
  const std::string prompt = "is a \"requester pays\" bucket. Please select one of the following project IDs";
  // The second row is p1 (the key's own project comes first).
  test::TerminalRun r = test::OnTerminal(dir_ / "store", {"-i", "import", "-t", "2", key_},
                                         {{prompt, "j\r"}, {prompt, "j\r"}},
                                         {{gs::kStorageEndpointEnv, server_->endpoint()},
                                          {gs::kResourceManagerEndpointEnv, server_->endpoint()}});
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t first = r.out.find(prompt);
  ASSERT_NE(first, std::string::npos) << r.out;
  for (const char* row : {"tavo-fixture", "p1", "p2", "Do not pair"})
    EXPECT_NE(r.out.find(row, first), std::string::npos) << row << r.out;
  // One list per bucket, the second shown once the first was answered
  // (typed only after it appears, each answer reaches its own list).
  const size_t second = r.out.find(prompt, first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(prompt, second + 1), std::string::npos) << r.out;
  for (const char* bucket : {"pays-a", "pays-b"}) {
    ASSERT_TRUE(Pairing(bucket).ok()) << bucket << r.out;
    EXPECT_EQ(Pairing(bucket).value.Billing, "p1") << bucket;
  }
  EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(GcsCommandsTest, ABucketMissingAnObjectPermissionIsNotPaired) {
  server_->Iam(R"({"buckets": {"few": {"grants": {")" + std::string(kGcsTestAccount) +
               R"(": ["storage.objects.list"]}}}})");
  ASSERT_TRUE(server_->CreateBucket("few"));
  test::TavomgrRun r = Tavomgr({"import", key_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[Error] Cannot pair bucket gs://\"few\". " + std::string(kMinimumPermissions) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Pairing("few").ok());
}

TEST_F(GcsCommandsTest, SetPosixWritesLabels) {
  ASSERT_TRUE(server_->CreateBucket("marked", R"({"keep": "yes"})"));
  ASSERT_EQ(Tavomgr({"import", key_}).status, 0);
  struct Step {
    const char* word;
    const char* out;
    std::map<std::string, std::string> labels;
  };
  const Step steps[] = {
      {"true",
       "Removed label \"tavoposixmetadata\" from bucket marked\n"
       "Added label \"tavoposix\" with value \"true\" to bucket marked\n",
       {{"keep", "yes"}, {"tavoposix", "true"}}},
      {"permissive-with-metadata",
       "Added label \"tavoposixmetadata\" with value \"true\" to bucket marked\n"
       "Added label \"tavoposix\" with value \"permissive\" to bucket marked\n",
       {{"keep", "yes"}, {"tavoposix", "permissive"}, {"tavoposixmetadata", "true"}}},
      {"unset",
       "Removed label \"tavoposixmetadata\" from bucket marked\n"
       "Removed label \"tavoposix\" from bucket marked\n",
       {{"keep", "yes"}}},
  };
  for (const Step& s : steps) {
    test::TavomgrRun r = Tavomgr({"setposix", "gs://marked", s.word});
    ASSERT_EQ(r.status, 0) << s.word << r.out << r.err;
    EXPECT_EQ(r.out, s.out) << s.word;
    EXPECT_EQ(Labels("marked"), s.labels) << s.word;
  }
}

TEST_F(GcsCommandsTest, PublicBucketsPairAnonymously) {
  server_->Iam(R"({"buckets": {"pub": {"grants": {"allUsers": ["storage.objects.get", "storage.objects.list"]}}}})");
  ASSERT_TRUE(server_->CreateBucket("pub"));
  ASSERT_TRUE(server_->CreateBucket("closed"));
  test::TavomgrRun r = Tavomgr({"pair", "gs://pub", "public"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Pairing("pub").value.Credpath, "gs/credstore/_public_.gsc");
  EXPECT_FALSE(Pairing("pub").value.Timestamp.empty());

  test::TavomgrRun refused = Tavomgr({"pair", "gs://closed", "public"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not correspond to a public bucket/container"), std::string::npos) << refused.err;
}

TEST_F(GcsCommandsTest, BadKeysFailWithoutShowingTheKey) {
  // A key file without its project.
  const std::string noProject = dir_ / "noproject.gsc";
  test::WriteFileText(noProject, "{\"type\": \"service_account\"}\n");
  chmod(noProject.c_str(), 0600);
  test::TavomgrRun invalid = Tavomgr({"import", noProject});
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.err, "[Error] File \"" + noProject + "\" is invalid.\n");

  // The account's listing refused: the listing's error.
  ASSERT_TRUE(server_->CreateBucket("any-bucket"));
  server_->Iam(R"({"list_denied": {")" + std::string(kGcsTestAccount) + R"(": ["tavo-fixture"]}})");
  test::TavomgrRun denied = Tavomgr({"import", key_});
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_NE(denied.err.find("Cannot scan remote buckets of project with ID \"tavo-fixture\""), std::string::npos)
      << denied.err;
  EXPECT_NE(denied.out.find("Paired 0/0 buckets"), std::string::npos) << denied.out;
}
