// tavomgr import against moto and the RADOS gateway, in process, each case
// in a fresh TAVO_CREDENTIALS folder: the summary, the stored credential
// file and its pairing files, the import cases of a table, the corrections
// the access check makes behind the fault proxy, and an HTTPS endpoint
// reached through HTTPS_PROXY. No output may hold the secret.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for every case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "credmgr/Commands.h"
#include "credmgr/CredStore.h"
#include "credmgr/Text.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ServerTest.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using namespace tavo::credmgr;
using test::ReadFileText;
using test::WriteFileText;

namespace {
const char kMotoSecret[] = "motoSECRETvalue/1234";

struct Ran {
  std::string out, err;
  int status = -1;
};

class ImportTest : public testing::Test {
 protected:
  void SetUp() override {
    moto_ = test::S3TestEnvironment::Server("moto");
    if (!moto_) GTEST_SKIP() << "moto: " << test::S3TestEnvironment::Why("moto");
    moto_->Reset();
    proxy_ = test::S3TestEnvironment::Proxy("moto");
    if (proxy_) proxy_->Clear();
    MakeBuckets(*moto_, {"alpha", "beta"});
    setenv("TAVO_CREDENTIALS", (dir_ / "store").c_str(), 1);
    home_ = dir_ / "store/bindpoint/";
  }
  void TearDown() override {
    unsetenv("TAVO_CREDENTIALS");
    unsetenv("HTTPS_PROXY");
  }

  static void MakeBuckets(test::S3Server& server, const std::vector<std::string>& names) {
    s3::S3ProtocolClient client(server.ClientConfig());
    for (const std::string& b : names) ASSERT_TRUE(client.CreateBucket(b).ok()) << b;
  }
  // A user's credential file for endpoint, private unless told.
  std::string CredFile(const std::string& name, const std::string& endpoint, const std::string& extra = "") {
    const std::string path = dir_ / name;
    WriteFileText(path, "aws_access_key_id = AKIDMOTO\naws_secret_access_key = " + std::string(kMotoSecret) +
                            "\nendpoint = " + endpoint + "\n" + extra);
    chmod(path.c_str(), 0600);
    return path;
  }
  Ran Tavomgr(std::vector<std::string> args) {
    test::TavomgrRun run = test::RunTavomgrInProcess(std::move(args));
    Ran r{run.out, run.err, run.status};
    EXPECT_EQ((r.out + r.err).find(kMotoSecret), std::string::npos) << "the secret leaked";
    EXPECT_EQ((r.out + r.err).find(test::kTestSecretKey), std::string::npos) << "the secret leaked";
    return r;
  }
  BucketAttrs Pairing(const std::string& bucket) { return ReadPairingFile(home_ + "s3/bucketstore/" + bucket + ".s3c").value; }
  bool Paired(const std::string& bucket) { return test::ReadFileText(home_ + "s3/bucketstore/" + bucket + ".s3c") != ""; }
  // Nothing of a copy may stay behind in the temporary folder.
  void ExpectNoTempCopy() {
    EXPECT_EQ(test::RunCommand("find '" + home_ + "' -path '*tmpImport/*' | wc -l"), "0\n");
  }

  test::S3Server* moto_ = nullptr;
  test::FaultProxy* proxy_ = nullptr;
  test::TempDir dir_;
  std::string home_;
};
}  // namespace

TEST_F(ImportTest, PairsEveryBucketOfTheEndpoint) {
  const std::string source = CredFile("creds.prod.s3c", moto_->endpoint());
  Ran r = Tavomgr({"import", "-t", "1", source});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "- Examining credential file..\n"
            "- Importing credential file into Lumavault's credentials store...\n"
            "- Detecting available buckets/containers..\n"
            "- Found 2 buckets\n"
            "- Verifying access for 2 buckets...\n"
            "Detected buckets: 2     \n"
            "- Attempting to pair 2 buckets/containers..\n"
            "Paired 2/2 buckets: \n"
            " [+] s3://alpha\n"
            " [+] s3://beta\n");
  EXPECT_EQ(r.err, "");
  // The source, the server found behind the endpoint, and path style, which
  // the loopback endpoint needs (its virtual host names do not resolve).
  const std::string stored = home_ + "s3/credstore/creds.s3c";
  EXPECT_EQ(ReadFileText(stored), ReadFileText(source) + "host = Werkzeug\npathstyle\n");
  struct stat st {};
  stat(stored.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* bucket : {"alpha", "beta"}) {
    const std::string text = ReadFileText(home_ + "s3/bucketstore/" + bucket + ".s3c");
    BucketAttrs a = Pairing(bucket);
    EXPECT_EQ(a.Credpath, "s3/credstore/creds.s3c");
    EXPECT_EQ(a.Region, "us-east-2");
    EXPECT_EQ(a.Billing, "BucketOwner");
    EXPECT_FALSE(a.Timestamp.empty());
    EXPECT_EQ(text, PairingFileText(a));  // the layout, byte for byte
    // ... and the layout the core's reader is tested against.
    EXPECT_EQ(text, test::EncodePairingFile({a.Credpath, a.Region, a.Timestamp, a.Billing, a.SAS}));
  }
  ExpectNoTempCopy();

  // Importing the same file again changes nothing.
  const std::string before = test::RunCommand("cd '" + home_ + "' && find . -type f | sort | xargs md5sum");
  Ran again = Tavomgr({"import", "-t", "1", source});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::RunCommand("cd '" + home_ + "' && find . -type f | sort | xargs md5sum"), before);
  ExpectNoTempCopy();
}

TEST_F(ImportTest, ImportCases) {
  const std::string ep = moto_->endpoint();
  const struct {
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for the file below
    std::string file;               // empty: none is written
    int status;
    std::string out, err;  // texts the output must hold ("" : no check)
    bool pairs;
  } cases[] = {
      {"too few workers", {"import", "-t", "0", "FILE"}, "k", 0,
       "[Warning] Invalid maximum concurrent checkers value (0 too small), using 1 checker\n", "", true},
      {"too many workers", {"import", "-t", "5000", "FILE"}, "k", 0,
       "[Warning] Invalid maximum concurrent checkers value (5000 too big), using 1000 concurrent checkers\n", "", true},
      {"missing file", {"import", "FILE"}, "", 2, "", "[Error] File \"" + dir_ / "c.s3c" + "\" does not exist.\n", false},
      {"public name", {"import", "FILE"}, "k", 2, "",
       "[Error] this filename is not allowed, please use an alternative name for the credential file\n", false},
      {"no keys", {"import", "FILE"}, "region = us-east-1\n", 2, "",
       "[Error] Cannot process credentials in \"" + dir_ / "c.s3c" + "\".\n", false},
      {"a Google key", {"import", "FILE"}, "  {\n\"aws_access_key_id\": \"x\"\naws_access_key_id=a\naws_secret_access_key=b\n",
       2, "", "[Error] File \"" + dir_ / "c.s3c" + "\" is invalid.\n", false},
      {"an Azure account without its key", {"import", "FILE"}, "azure_storage_account=acct\n", 2, "",
       "[Error] Cannot process credentials in \"" + dir_ / "c.s3c" + "\".\n", false},
      {"dead endpoint", {"import", "FILE"}, "dead", 0,
       "[Warning] Bucket detection is unavailable for the specified endpoint. Please use the pair command to add "
       "buckets.\n", "", false},
      {"dead endpoint in JSON", {"-j", "import", "FILE"}, "dead", 0, "[]\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunCommand("rm -rf '" + dir_ / "store" + "'");
    const std::string name = std::string(c.name) == "public name" ? "_public_.x.s3c" : "c.s3c";
    std::string path = dir_ / name;
    unlink(path.c_str());
    if (c.file == "k") path = CredFile(name, ep);
    else if (c.file == "dead") path = CredFile(name, "http://127.0.0.1:1");
    else if (!c.file.empty()) WriteFileText(path, c.file);
    chmod(path.c_str(), 0600);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "FILE") a = path;
    Ran r = Tavomgr(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (std::string(c.name) == "dead endpoint in JSON") {
      EXPECT_EQ(r.out, "[]\n");
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    EXPECT_EQ(Paired("alpha"), c.pairs);
    if (c.file == "dead") {
      EXPECT_NE(ReadFileText(home_ + "s3/credstore/c.s3c"), "");  // stored all the same
    }
    ExpectNoTempCopy();
  }
}

TEST_F(ImportTest, JsonModePrintsOnlyTheList) {
  const std::string source = CredFile("creds.s3c", moto_->endpoint());
  chmod(source.c_str(), 0644);
  Ran r = Tavomgr({"-j", "-i", "import", "-t", "1", source});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string alpha = Pairing("alpha").Timestamp, beta = Pairing("beta").Timestamp;
  EXPECT_EQ(r.out, "[{\"uri\":\"s3://alpha\",\"region\":\"us-east-2\",\"billing\":\"BucketOwner\",\"timestamp\":\"" +
                       alpha + "\"},{\"uri\":\"s3://beta\",\"region\":\"us-east-2\",\"billing\":\"BucketOwner\","
                       "\"timestamp\":\"" + beta + "\"}]\n");
  // A source others may read is worth a warning, in JSON mode too.
  EXPECT_NE(r.err.find("can be read by other users"), std::string::npos) << r.err;
}

// The keys are read in any case, with blanks around "=" and in quotes; a
// named pipe is stored under the time of the import. The gateway checks
// the signature, so a key read wrongly would show; a wrong secret fails.
TEST_F(ImportTest, KeysAsWrittenAndFromAPipeOnTheGateway) {
  test::S3Server* rgw = test::S3TestEnvironment::Server("rgw");
  if (!rgw) GTEST_SKIP() << "rgw: " << test::S3TestEnvironment::Why("rgw");
  const std::string bucket = test::UniqueBucketName("cred");
  MakeBuckets(*rgw, {bucket});
  const std::string text = std::string("AWS_ACCESS_KEY_ID = '") + test::kTestAccessKey + "'\n  Aws_Secret_Access_Key=\"" +
                           test::kTestSecretKey + "\"\nEndpoint = " + rgw->endpoint() + "\nREGION = us-east-1\n";
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { WriteFileText(fifo, text); });
  Ran r = Tavomgr({"import", fifo});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" [+] s3://" + bucket + "\n"), std::string::npos) << r.out;
  const std::string stored = test::RunCommand("ls '" + home_ + "s3/credstore/' | grep -v _public_");
  EXPECT_EQ(stored.size(), std::string("2024-05-01T10-20-30Z.s3c\n").size()) << stored;
  EXPECT_EQ(stored.substr(stored.size() - 6), "Z.s3c\n");
  EXPECT_EQ(Pairing(bucket).Region, "us-east-1");
  ExpectNoTempCopy();

  const std::string wrong = dir_ / "wrong.s3c";
  WriteFileText(wrong, std::string("aws_access_key_id=") + test::kTestAccessKey + "\naws_secret_access_key=" +
                           kMotoSecret + "\nendpoint=" + rgw->endpoint() + "\nregion=us-east-1\n");
  chmod(wrong.c_str(), 0600);
  Ran refused = Tavomgr({"import", wrong});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("[Error] SignatureDoesNotMatch"), std::string::npos) << refused.err;
  ExpectNoTempCopy();
}

// New content under an imported stem changes nothing without -f; with -f
// the old file and all its pairings go before the new ones are made.
TEST_F(ImportTest, NewContentNeedsForce) {
  ASSERT_EQ(Tavomgr({"import", CredFile("creds.s3c", moto_->endpoint())}).status, 0);
  WriteFileText(home_ + "s3/bucketstore/gone.s3c", PairingFileText({"s3/credstore/creds.s3c", "", "", "", ""}));
  const std::string changed = CredFile("creds.v2.s3c", moto_->endpoint(), "# rotated\n");
  const std::string before = test::RunCommand("cd '" + home_ + "' && find . -type f | sort | xargs md5sum");
  Ran refused = Tavomgr({"import", changed});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "[Error] \"" + changed + "\" has been already imported. You have to remove the old entry "
                         "first. Run \"tavo creds -h\" for details.\n");
  EXPECT_EQ(test::RunCommand("cd '" + home_ + "' && find . -type f | sort | xargs md5sum"), before);
  ExpectNoTempCopy();

  Ran forced = Tavomgr({"import", "-f", changed});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("[Warning] Removed pairing with s3://gone"), std::string::npos) << forced.out;
  EXPECT_FALSE(Paired("gone"));
  EXPECT_TRUE(Paired("alpha"));
  EXPECT_NE(ReadFileText(home_ + "s3/credstore/creds.s3c").find("# rotated"), std::string::npos);
}

// Behind the fault proxy: a 301 with x-amz-bucket-region, and a 400
// AuthorizationHeaderMalformed, send the check to the region that a HEAD of
// the bucket at the same endpoint names; AccessDenied without the
// requester-pays header makes a requester-pays pairing once confirmed.
TEST_F(ImportTest, AccessCheckCorrections) {
  if (!proxy_) GTEST_SKIP() << "no fault proxy";
  const std::string source = CredFile("creds.s3c", proxy_->endpoint(), "pathstyle\n");
  proxy_->Inject(R"({"kind":"status","status":301,"path":"/alpha","query":"list-type=2","region":"eu-west-3"})");
  proxy_->Inject(R"({"kind":"status","status":301,"method":"HEAD","path":"/alpha","region":"eu-west-3"})");
  proxy_->Inject(R"({"kind":"status","status":400,"code":"AuthorizationHeaderMalformed","path":"/beta"})");
  Ran r = Tavomgr({"import", "-t", "1", source});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Pairing("alpha").Region, "eu-west-3");
  EXPECT_EQ(Pairing("beta").Region, "us-east-1");  // moto's answer to the HEAD

  // Requester pays: skipped without -f (no one to confirm), paired with it.
  const std::string payer = R"({"kind":"status","status":403,"code":"AccessDenied","path":"/alpha",)"
                            R"("header":{"x-amz-request-payer":""},"count":1000})";
  for (bool force : {false, true}) {
    proxy_->Clear();
    proxy_->Inject(payer);
    test::RunCommand("rm -rf '" + dir_ / "store" + "'");
    Ran paid = force ? Tavomgr({"import", "-f", source}) : Tavomgr({"import", source});
    EXPECT_EQ(paid.status, 0) << paid.err;
    EXPECT_NE(paid.out.find("\"alpha\" is a requester pays bucket"), std::string::npos) << paid.out;
    EXPECT_EQ(Paired("alpha"), force);
    if (force) {
      EXPECT_EQ(Pairing("alpha").Billing, "requester");
    }
    EXPECT_EQ(Pairing("beta").Billing, "BucketOwner");
  }
  proxy_->Clear();
}

// An HTTPS endpoint with a self-signed certificate, through HTTPS_PROXY:
// requests tunnel through the proxy, which the tool moved aside from its
// environment; skip-ssl turns verification off for that endpoint only,
// with a warning each run, and without it the endpoint is not trusted.
TEST_F(ImportTest, HttpsEndpointThroughProxy) {
  if (!proxy_) GTEST_SKIP() << "no fault proxy";
  test::FaultProxy tls;
  std::string why;
  ASSERT_TRUE(tls.Start(moto_->port(), &why, true)) << why;
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(tls.port());
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip-ssl" : "verified");
    test::RunCommand("rm -rf '" + dir_ / "store" + "'");
    proxy_->Clear();
    setenv("HTTPS_PROXY", proxy_->endpoint().c_str(), 1);
    Ran r = Tavomgr({"import", CredFile("tls.s3c", endpoint, skip ? "skip-ssl\n" : "")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getenv("HTTPS_PROXY"), nullptr);
    EXPECT_EQ(proxy_->Stats().find("\"connects\": 0"), std::string::npos) << "not tunnelled: " << proxy_->Stats();
    EXPECT_EQ(Paired("alpha"), skip);
    if (skip) {
      EXPECT_NE(r.err.find("[Warning] TLS certificates of endpoint " + endpoint + " are not verified"),
                std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.out.find("[Warning] Bucket detection is unavailable"), std::string::npos) << r.out;
    }
  }
}

// The whole road on both servers: the tavomgr program imports a credential
// file naming the server, and programs under preload then copy, read and
// list the bucket with nothing but that store (and a private metadata
// cache, so that no other test's records are seen).
class ImportThenPreload : public test::S3ServerTest {};

TEST_P(ImportThenPreload, CopyCatAndListThroughTheImportedStore) {
  test::TempDir dir;
  const std::string source = dir / "creds.prod.s3c";
  WriteFileText(source, std::string("aws_access_key_id = ") + test::kTestAccessKey + "\naws_secret_access_key = " +
                            test::kTestSecretKey + "\nendpoint = " + server_->endpoint() + "\n");
  chmod(source.c_str(), 0600);
  const std::string env = "TAVO_CREDENTIALS='" + dir / "store" + "' XDG_CACHE_HOME='" + dir / "cache" + "'";
  int status = -1;
  const std::string imported =
      test::RunCommand(env + " '" + test::BinaryDir() + "/tavomgr' import -t 4 '" + source + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << imported;
  ASSERT_NE(imported.find(" [+] s3://" + bucket_ + "\n"), std::string::npos) << imported;
  EXPECT_EQ(imported.find(test::kTestSecretKey), std::string::npos) << "the secret leaked";

  const std::string uri = "s3://" + bucket_ + "/imported/";
  WriteFileText(dir / "local", "paired by import\n");
  EXPECT_EQ(RunUnderPreload(env, "cp '" + dir / "local" + "' " + uri + "f"), "");
  EXPECT_EQ(GetBody("imported/f"), "paired by import\n");
  EXPECT_EQ(RunUnderPreload(env, "cat " + uri + "f"), "paired by import\n");
  const std::string listing = RunUnderPreload(env, "ls -l " + uri);
  EXPECT_NE(listing.find(" 17 "), std::string::npos) << listing;
  EXPECT_EQ(listing.substr(listing.size() - 2), "f\n") << listing;
  // A fresh process reads back what the first one wrote.
  EXPECT_EQ(RunUnderPreload(env, "cp " + uri + "f '" + dir / "back" + "' && cat '" + dir / "back" + "'"),
            "paired by import\n");
}

TAVO_S3_SERVERS(ImportThenPreload);

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new test::S3TestEnvironment);
  return RUN_ALL_TESTS();
}
