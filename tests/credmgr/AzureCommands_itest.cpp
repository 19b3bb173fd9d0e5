// tavomgr on Azure Blob against azurite (devstoreaccount1), in process,
// through the fault proxy and the Azure endpoint override: import of an
// account-key file, setposix as container metadata read back, pairing by
// shared access signature and public pairing. No output may hold the
// account key or a signature.
// TAVO_WHOLE_PROGRAM_TEST: azurite starts once for every case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "cloud/az/protocol/AzBlobClient.h"
#include "common/EnvMap.h"
#include "credmgr/AzCloud.h"
#include "credmgr/Console.h"
#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using namespace tavo::credmgr;
using test::AzuriteEnvironment;
using test::kAzuriteAccount;
using test::kAzuriteKey;
using test::ReadFileText;

namespace {
// Runs tavomgr commands inside the test process against azurite and checks their exit status,
// output, pairing files and container metadata. The commands reach the server through the fault
// proxy, while admin_, set up from the server's own configuration, prepares containers and reads
// results back. Server and proxy are shared by all cases, so SetUp clears both, and TearDown
// undoes the process-wide settings. The environment is registered during static initialisation,
// before the tests run, and gtest owns and deletes the object.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

class AzureCommandsTest : public testing::Test {
 protected:
  // A skip or a failed assertion here leaves the function at once, but gtest still calls TearDown.
  // TearDown therefore uses neither proxy_ nor admin_, which may be null by then.
  void SetUp() override {
    test::AzuriteServer* server = AzuriteEnvironment::Server();
    if (!server) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
    proxy_ = AzuriteEnvironment::Proxy();
    if (!proxy_) GTEST_SKIP() << "no fault proxy";
    // The proxy outlives a case, so a fault or log entry left by a case that stopped early would
    // otherwise show up in this one.
    proxy_->Clear();
    proxy_->ClearRequestLog();
    admin_ = std::make_unique<az::AzBlobClient>(server->ClientConfig());
    // Every case starts from an account without containers.
    auto listed = admin_->ListContainers("");
    ASSERT_TRUE(listed.ok()) << listed.error().Describe();
    for (const az::ContainerItem& c : listed.value().containers) ASSERT_TRUE(admin_->DeleteContainer(c.name).ok());
    SetOverride(proxy_->endpoint());
    setenv("TAVO_CREDENTIALS", (dir_ / "store").c_str(), 1);
    home_ = dir_ / "store/bindpoint/";
    sas_ = "?" + test::AccountSas(kAzuriteAccount, kAzuriteKey,
                                  std::chrono::system_clock::now() + std::chrono::hours(2));
  }
  // Commands run in this process, so what they or a case set would carry over to the next case,
  // such as the page size of 2 in the import test or the global switches.
  void TearDown() override {
    unsetenv("TAVO_CREDENTIALS");
    SetOverride("");
    SetAzContainerPageSizeForTesting(0);
    Global() = Switches{};
  }
  // Sets the variable in the C environment and through EnvMap, because the commands share this
  // process and may look it up either way. An empty origin removes the variable instead of setting
  // it to an empty value.
  static void SetOverride(const std::string& origin) {
    if (origin.empty()) {
      unsetenv(az::kEndpointOverrideEnv);
      UnsetEnvIfLoaded(az::kEndpointOverrideEnv);
    } else {
      setenv(az::kEndpointOverrideEnv, origin.c_str(), 1);
      SetEnvIfLoaded(az::kEndpointOverrideEnv, origin.c_str(), 1);
    }
  }
  // A failed ASSERT returns from this helper only, and the calling test goes on. The same holds
  // for ImportKey.
  void MakeContainers(const std::vector<std::string>& names) {
    for (const std::string& c : names) {
      auto made = admin_->CreateContainer(c);
      ASSERT_TRUE(made.ok()) << c << " " << made.error().Describe();
    }
  }
  // Each call rewrites the same file. Its name matters: the tests expect devstore.azc in the
  // pairing's Credpath and in the message about an existing pairing.
  std::string KeyFile(const std::string& key = kAzuriteKey) {
    const std::string path = dir_ / "devstore.azc";
    test::WriteFileText(path, "azure_storage_account = " + std::string(kAzuriteAccount) +
                                  "\nazure_storage_access_key = " + key + "\n");
    chmod(path.c_str(), 0600);
    return path;
  }
  // Cases run their commands through here, so that both output streams are searched for secrets
  // each time. The wrapper knows only the real key and sas_; a case that uses another secret has
  // to check for it itself.
  test::TavomgrRun Tavomgr(std::vector<std::string> args) {
    test::TavomgrRun r = test::RunTavomgrInProcess(std::move(args));
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find(kAzuriteKey), std::string::npos) << "the account key leaked";
    const size_t sig = sas_.find("sig=");
    // Only the text after "sig=" is searched for, since a listing may show the parameter's name
    // but not its value.
    EXPECT_EQ(all.find(sas_.substr(sig + 4)), std::string::npos) << "the signature leaked";
    return r;
  }
  void ImportKey() {
    test::TavomgrRun r = Tavomgr({"import", KeyFile()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // home_ already ends in a slash. For "cnt" the result is
  // store/bindpoint/az/bucketstore/devstoreaccount1_cnt.azc below dir_.
  std::string PairingPath(const std::string& container) {
    return home_ + "az/bucketstore/" + kAzuriteAccount + "_" + container + ".azc";
  }
  // Reads through admin_, so the marks are checked without relying on tavomgr's own output. A
  // failed request is recorded as a failure and gives an empty map.
  az::Metadata Marks(const std::string& container) {
    auto got = admin_->GetContainerProperties(container);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got.value().metadata : az::Metadata{};
  }

  // Borrowed from the test environment, which keeps it across cases; the fixture must not delete
  // it.
  test::FaultProxy* proxy_ = nullptr;
  std::unique_ptr<az::AzBlobClient> admin_;
  // gtest builds a new fixture for each test, so each case starts with its own temporary folder
  // and an empty credential store.
  test::TempDir dir_;
  std::string home_, sas_;
};
}  // namespace

TEST_F(AzureCommandsTest, ImportPairsEveryContainerAndCountsProgressPerPage) {
  MakeContainers({"con1", "con2", "con3"});
  // Three containers at two a page make pages of 2 and 1. Progress therefore reads 1/2, 2/2 and
  // then 1/1, while the closing summary counts over both pages: 3/3.
  SetAzContainerPageSizeForTesting(2);
  test::TavomgrRun r = Tavomgr({"-p", "import", KeyFile()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Two pages: the positions count within each.
  EXPECT_NE(r.out.find("1/2 50.00 con1 \n2/2 100.00 con2 \n1/1 100.00 con3 \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Paired 3/3 buckets: \n"), std::string::npos) << r.out;
  for (const char* c : {"con1", "con2", "con3"}) {
    Result<BucketAttrs> a = ReadPairingFile(PairingPath(c));
    ASSERT_TRUE(a.ok()) << c;
    // The path is relative to home_, where the imported copy is looked up below.
    EXPECT_EQ(a.value.Credpath, "az/credstore/devstore.azc");
    EXPECT_EQ(a.value.Region, "");
    EXPECT_EQ(a.value.Billing, "");
    EXPECT_EQ(a.value.SAS, "");
    // atoll gives 0 for text that is not a number, which is far outside the 600 seconds allowed,
    // so this also proves that the timestamp is written as decimal seconds.
    const long long seconds = std::atoll(a.value.Timestamp.c_str());
    EXPECT_NEAR(seconds, static_cast<long long>(time(nullptr)), 600) << a.value.Timestamp;
  }
  struct stat st {};
  ASSERT_EQ(stat((home_ + "az/credstore/devstore.azc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AzureCommandsTest, WrongKeyFailsWithTheListingsError) {
  MakeContainers({"con1"});
  const std::string wrong = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5";
  test::TavomgrRun r = Tavomgr({"import", KeyFile(wrong)});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[Error] service error 403"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ServiceCode="), std::string::npos) << r.err;
  // Tavomgr() looks for the real key only, so the wrong one is searched for here.
  EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << "the key leaked";
  EXPECT_FALSE(credmgr::PathExists(PairingPath("con1")));
}

TEST_F(AzureCommandsTest, SetPosixWritesContainerMetadata) {
  MakeContainers({"cnt"});
  ImportKey();
  const std::string uri = "az://devstoreaccount1/cnt";
  struct Step {
    const char* word;
    const char* out;
    const char* posix;     // the "tavoposix" read back; null: absent
    const char* metadata;  // "tavoposixmetadata"
  };
  // The steps share one container and their order matters, as each starts from the marks the last
  // one left. The first "unset" finds both marks and removes them, so the second finds none; the
  // second "false" warns because the first already wrote that value.
  const Step steps[] = {
      {"true", "Added \"tavoposix\" with value \"true\" to container cnt\n", "true", nullptr},
      {"metadata",
       "Added \"tavoposix\" with value \"true\" to container cnt\n"
       "Added \"tavoposixmetadata\" with value true to container cnt\n",
       "true", "true"},
      {"unset", "Removed \"tavoposix\" from container cnt\nRemoved \"tavoposixmetadata\" from container cnt\n", nullptr,
       nullptr},
      // Neither mark: the warning with an empty value, nothing removed.
      {"unset", "[warn] 'tavoposix' already set to ''\n", nullptr, nullptr},
      {"false", "Added \"tavoposix\" with value \"false\" to container cnt\n", "false", nullptr},
      {"false", "[warn] 'tavoposix' already set to 'false'\nAdded \"tavoposix\" with value \"false\" to container cnt\n",
       "false", nullptr},
  };
  for (const Step& s : steps) {
    // Without this, a metadata request from an earlier step would satisfy the check at the end of
    // this one.
    proxy_->ClearRequestLog();
    test::TavomgrRun r = Tavomgr({"setposix", uri, s.word});
    ASSERT_EQ(r.status, 0) << s.word << r.out << r.err;
    EXPECT_EQ(r.out, s.out) << s.word;
    az::Metadata marks = Marks("cnt");
    EXPECT_EQ(marks.count("tavoposix") != 0, s.posix != nullptr) << s.word;
    // The value is compared only when one is expected, because comparing a string with a null
    // pointer is undefined.
    if (s.posix) {
      EXPECT_EQ(marks["tavoposix"], s.posix) << s.word;
    }
    EXPECT_EQ(marks.count("tavoposixmetadata") != 0, s.metadata != nullptr) << s.word;
    // The whole metadata goes back in every case, even when nothing changed.
    EXPECT_NE(proxy_->RequestLog().find("comp=metadata"), std::string::npos) << s.word;
  }
  test::TavomgrRun missing = Tavomgr({"setposix", "az://devstoreaccount1/nothere", "true"});
  EXPECT_NE(missing.status, 0);
}

TEST_F(AzureCommandsTest, PairBySasKeepsTheSignaturePrivateAndPlain) {
  MakeContainers({"cnt"});
  test::TavomgrRun r = Tavomgr({"pair", "az://devstoreaccount1/cnt", sas_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string path = PairingPath("cnt");
  const std::string text = ReadFileText(path);
  Result<BucketAttrs> a = ReadPairingFile(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.Credpath, "");
  EXPECT_EQ(a.value.SAS, sas_);
  EXPECT_FALSE(a.value.Timestamp.empty());
  EXPECT_NE(text.find("&"), std::string::npos);
  EXPECT_EQ(text.find("\\u0026"), std::string::npos);
  // The layout the core's reader is tested against.
  EXPECT_EQ(text, test::EncodePairingFile({"", "", a.value.Timestamp, "", sas_}, /*escapeHtml=*/false));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::TavomgrRun listed = Tavomgr({"list"});
  // The listing shows the shape of the signature, while Tavomgr() has already checked that its
  // value is absent.
  EXPECT_NE(listed.out.find("SAS: ?"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("&sig="), std::string::npos) << listed.out;

  // Again without -f: the question is answered no and nothing changes.
  const std::string other = sas_ + "&x=1";
  test::TavomgrRun again = Tavomgr({"pair", "az://devstoreaccount1/cnt", other});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"az://devstoreaccount1/cnt\" is already paired with a SAS. No changes made."),
            std::string::npos)
      << again.out;
  // Declining also exits with 0, so only the unchanged file proves that nothing was written.
  EXPECT_EQ(ReadFileText(path), text);
  test::TavomgrRun forced = Tavomgr({"pair", "-f", "az://devstoreaccount1/cnt", other});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(ReadPairingFile(path).value.SAS, other);
}

TEST_F(AzureCommandsTest, SasOverAPairingWithACredentialFileNamesTheFile) {
  MakeContainers({"cnt"});
  ImportKey();
  test::TavomgrRun r = Tavomgr({"pair", "az://devstoreaccount1/cnt", sas_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"az://devstoreaccount1/cnt\" is paired with \"devstore.azc\". No changes made."),
            std::string::npos)
      << r.out;
  // The message gives the bare file name, but the pairing keeps its full relative path and is not
  // replaced by the signature.
  EXPECT_EQ(ReadPairingFile(PairingPath("cnt")).value.Credpath, "az/credstore/devstore.azc");
}

TEST_F(AzureCommandsTest, RefusedSasPairingsNameTheirCause) {
  MakeContainers({"cnt"});
  struct Case {
    const char* name;
    std::string uri, signature, fault;
    const char* err;
  };
  // An empty fault leaves the answer to azurite. The last two cases are both refusals, yet must
  // give different messages: AuthenticationFailed is injected for one, and the other sends a
  // made-up signature.
  const Case cases[] = {
      {"missing container", "az://devstoreaccount1/nothere", sas_, "", "[Error] provided container does not exist\n"},
      {"signature refused", "az://devstoreaccount1/cnt", sas_,
       R"({"kind":"status","status":403,"code":"AuthenticationFailed","headers":{"x-ms-error-code":"AuthenticationFailed"}})",
       "[Error] authentication using SAS failed\n"},
      {"other refusal", "az://devstoreaccount1/cnt", "?sv=2021-12-02&sig=bogus", "",
       "[Error] the provided SAS is invalid\n"},
  };
  for (const Case& c : cases) {
    // Removes the injected refusal, so that it cannot answer the case that follows.
    proxy_->Clear();
    if (!c.fault.empty()) proxy_->Inject(c.fault);
    test::TavomgrRun r = Tavomgr({"pair", c.uri, c.signature});
    EXPECT_EQ(r.status, 1) << c.name;
    // The whole error output is compared, so an extra line fails the case too.
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(credmgr::PathExists(PairingPath("cnt"))) << c.name;
  }
}

TEST_F(AzureCommandsTest, PublicContainerPairsAnonymously) {
  MakeContainers({"private"});
  // Built by hand because MakeContainers passes only a name, and this container needs the header
  // that opens it to anonymous reading and listing.
  az::AzBlobClient::Call create = az::AzBlobClient::MakeCall("CreateContainer", http::Method::Put, "pub", "",
                                                             {{"restype", "container"}});
  create.body = std::make_shared<http::StringBody>("");
  create.headers.emplace_back("x-ms-blob-public-access", "container");
  ASSERT_TRUE(admin_->Execute(create, {}, az::DefaultRetry()).ok());

  test::TavomgrRun r = Tavomgr({"pair", "az://devstoreaccount1/pub", "public"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // No key was imported in this case; a public pairing points to the _public_.azc entry instead of
  // an account's key file.
  EXPECT_EQ(ReadPairingFile(PairingPath("pub")).value.Credpath, "az/credstore/_public_.azc");

  test::TavomgrRun refused = Tavomgr({"pair", "az://devstoreaccount1/private", "public"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not correspond to a public bucket/container"), std::string::npos) << refused.err;
  EXPECT_FALSE(credmgr::PathExists(PairingPath("private")));
}
