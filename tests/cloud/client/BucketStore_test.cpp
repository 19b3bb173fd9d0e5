/*
 * Checks how a pairing file in the credential store becomes a client's settings. The fixture
 * writes pairings and credential files, LoadBucketFile fills a stub client from them, and the
 * tests compare the credentials and store fields that result. A pairing has to be written before
 * the client is loaded, since the load is what reads it. The path and classification tests need no
 * store because they only compare strings and codes, while the listing test reads the pairings
 * back as directory records.
 */
#include "cloud/client/BucketStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CredentialFile.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using tavo::test::CredentialStoreFixture;
using tavo::test::LogCapture;
using tavo::test::PairingFields;

// A client that reads the store as the S3 or Azure client does.
class StoreClient : public CloudClient {
 public:
  explicit StoreClient(bool azure = false) : azure_(azure) {}
  int32_t RequestDirectoryStatus(const CLOUDURI&, int, int) override { return 0; }
  void ListBuckets(CloudList::RecordList&) override {}
  int BucketComponentCount(const char*) override { return azure_ ? 2 : 1; }
  bool VerifyClient() override { return true; }
  // The path is built from the credentials, not from the location handed to LoadBucketFile, so the
  // bucket and account must be filled in before this is called. With account "acct" and bucket
  // "data" the Azure form is az/bucketstore/acct_data.azc.
  std::string BucketStorePath() override {
    CLOUDURI location;
    location.bucket = credentials.bucket;
    location.account = credentials.account;
    return azure_ ? AzureBucketStorePath(location) : S3BucketStorePath(location);
  }
  void LoadCredentialsFile(const std::string& path) override {
    if (azure_)
      ApplyAzureCredentialFile(credentials, path);
    else
      ApplyS3CredentialFile(credentials, path);
  }

 private:
  // Fixed at construction. It picks the path rule, the component count and the credential file
  // reader together, so one client cannot mix the two providers.
  bool azure_;
};

CLOUDURI Location(const std::string& bucket, const std::string& scheme = "s3",
                  const std::string& account = "") {
  CLOUDURI uri;
  uri.account = account;
  uri.bucket = bucket;
  uri.prefix = "/";
  uri.scheme = scheme;
  return uri;
}

// Source numbers a load may consult. The list matters to the result: SchemeRoots gets a different
// answer for {1} alone than for all five.
const std::vector<int> kAllSources = {1, 2, 3, 4, 5};

class BucketStoreTest : public testing::Test {
 protected:
  // Loads an S3 client for the bucket from the store.
  std::unique_ptr<StoreClient> Load(const std::string& bucket) {
    auto client = std::make_unique<StoreClient>();
    // Set before the load so that a test can tell a pairing that names a billing mode, which
    // replaces this value, from one whose field is empty, which leaves it.
    client->billing = "BucketOwner";
    LoadBucketFile(*client, Location(bucket), kAllSources);
    return client;
  }
  CredentialStoreFixture store_;
};

TEST_F(BucketStoreTest, PairedBucketTakesRegionBillingAndCredentialFile) {
  std::string cred = store_.ImportCredentialFile(
      "s3", "work", "aws_access_key_id = AKID\naws_secret_access_key = SECRET", "MINIO");
  store_.PairBucket("s3", "data", {cred, "eu-west-3", "1700000000", "requester", ""});
  EXPECT_EQ(CredentialStoreRoot(), store_.Home());

  auto client = Load("data");
  const Credentials& c = client->credentials;
  EXPECT_TRUE(c.uses_credential_store);
  EXPECT_EQ(c.bucket, "data");
  EXPECT_EQ(c.region, "eu-west-3");
  EXPECT_EQ(client->billing, "requester");
  // The pairing holds a path relative to the store, and it is joined to the root with nothing in
  // between, so the root has to end with a slash.
  EXPECT_EQ(client->credPath, store_.Home() + cred);
  EXPECT_EQ(client->storeTimestamp, "1700000000");
  EXPECT_EQ(c.access_key_id, "AKID");
  EXPECT_EQ(c.secret_access_key, "SECRET");
  // The server type and the limits below follow from the server name given at import; none of the
  // pairing's own fields carries them.
  EXPECT_EQ(c.server_type, Credentials::kMinio);
  EXPECT_EQ(c.max_path_size, 1015);
  EXPECT_EQ(c.max_path_element_size, 255);
  EXPECT_TRUE(c.directory_markers);
}

TEST_F(BucketStoreTest, EscapedCredentialPathAndSettingPrecedence) {
  // tavomgr writes "&" as \u0026; the file name must come back intact.
  std::string cred = store_.ImportCredentialFile("s3", "a&b", "region = us-west-1\nposix = yes\n");
  std::string pairing = store_.PairBucket("s3", "data", {cred, "eu-west-3", "1", "", ""});
  ASSERT_NE(tavo::test::ReadFileText(pairing).find("a\\u0026b"), std::string::npos);
  std::string text = tavo::test::ReadFileText(pairing);
  // The new member has to land inside the JSON object, so it goes in before the last two
  // characters, which must include the closing brace. This depends on how the fixture ends its
  // pairing files.
  text.insert(text.size() - 2, ",\n    \"posix\": \"metadata\"");
  store_.WriteRawPairing("s3", "data", text);

  auto client = Load("data");
  EXPECT_TRUE(client->credentials.uses_credential_store);
  EXPECT_EQ(client->credentials.region, "us-west-1") << "the credential file wins";
  EXPECT_EQ(client->storeRegion, "eu-west-3");
  // The pairing says "metadata" and the credential file says "yes"; Enabled rather than
  // EnabledWithMetadata shows that the file wins for this setting too.
  EXPECT_EQ(client->credentials.posix_mode, Credentials::PosixMode::Enabled);
  EXPECT_EQ(client->billing, "BucketOwner");
}

// The posix names are matched with their case, so "Metadata" leaves the mode Unset. The array in
// "Extra" checks that an unknown member which is not a string does not spoil the rest of the
// pairing.
TEST_F(BucketStoreTest, PosixMemberAndRelativeCredpath) {
  struct Case {
    const char* posix;
    Credentials::PosixMode mode;
  } cases[] = {{"true", Credentials::PosixMode::Enabled},
               {"false", Credentials::PosixMode::Disabled},
               {"metadata", Credentials::PosixMode::EnabledWithMetadata},
               {"permissive", Credentials::PosixMode::Permissive},
               {"permissive-with-metadata", Credentials::PosixMode::PermissiveWithMetadata},
               {"Metadata", Credentials::PosixMode::Unset}};
  for (const Case& c : cases) {
    store_.WriteRawPairing("s3", "p", std::string("{\"Credpath\": \"creds/a.s3c\", \"posix\": \"") +
                                          c.posix + "\", \"Extra\": [1]}");
    auto client = Load("p");
    EXPECT_EQ(client->credentials.posix_mode, c.mode) << c.posix;
    // The path is recorded even though nothing was written there, and the posix mode taken from
    // the pairing also survives the failed read of the credential file.
    EXPECT_EQ(client->credPath, store_.Home() + "creds/a.s3c");
    EXPECT_FALSE(client->credentials.uses_credential_store) << "its credential file is missing";
  }
}

// A pairing that cannot be used must not stop the load: the client still gets its bucket name, and
// the store flag stays false so that other sources can supply the keys. A single member of the
// wrong type is milder. The numeric Region is passed over, and the credential file beside it is
// still used.
TEST_F(BucketStoreTest, BadInputsLeaveTheClientToItsOtherSources) {
  std::string cred = store_.ImportCredentialFile("s3", "ok", "aws_access_key_id=AK\r\n");
  struct Case {
    const char* name;
    const char* bucket;
    std::string pairing;  // empty: no pairing file at all
    const char* logLine;
    bool usesStore;
    const char* region;
  } cases[] = {
      {"not JSON", "broken", "{\"Credpath\": ", "Failed to parse bucket file: ", false, ""},
      {"no pairing", "absent", "", "Failed to open bucket file: ", false, ""},
      {"missing Credpath target", "gone", "{\"Credpath\": \"s3/credstore/gone.s3c\"}", nullptr,
       false, ""},
      {"non-string Region", "odd", "{\"Credpath\": \"" + cred + "\", \"Region\": 5}", nullptr, true,
       ""},
      {"not an object", "array", "[\"Credpath\"]", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    if (!c.pairing.empty()) store_.WriteRawPairing("s3", c.bucket, c.pairing);
    // Made anew for each case and ahead of the load, so a message from an earlier case cannot
    // satisfy this one.
    LogCapture log;
    auto client = Load(c.bucket);
    EXPECT_EQ(client->credentials.uses_credential_store, c.usesStore) << c.name;
    EXPECT_EQ(client->credentials.region, c.region) << c.name;
    EXPECT_EQ(client->credentials.bucket, c.bucket) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(log.Contains(std::string(c.logLine) + store_.Home() + "s3/bucketstore/" +
                               c.bucket + ".s3c"))
          << c.name << "\n" << log.Text();
    }
  }
}

// A shared access signature needs no credential file, so the store flag stays false although the
// pairing was found and used. The "&" and "<" in the signature must come back from the stored file
// unchanged.
TEST_F(BucketStoreTest, SasPairingFillsTheSignature) {
  store_.PairSas("acct", "data", "1700000000", "?sv=1&sig=a<b");
  StoreClient client(/*azure=*/true);
  LoadBucketFile(client, Location("data", "az", "acct"), {1});
  EXPECT_EQ(client.credentials.sas_token, "?sv=1&sig=a<b");
  EXPECT_EQ(client.storeSas, "?sv=1&sig=a<b");
  EXPECT_TRUE(client.credPath.empty());
  EXPECT_FALSE(client.credentials.uses_credential_store) << "no credential file to read";
}

// A root location names the whole bucketstore folder instead of one bucket. With all sources the
// flag turns true only once some pairing exists, and no credential file is imported here, so the
// answer does not rest on one.
TEST_F(BucketStoreTest, SchemeRoots) {
  const std::string root(kDefaultClientKey);
  auto rootClient = [&](const std::string& scheme, const std::vector<int>& sources,
                        const std::string& key) {
    StoreClient client;
    LoadBucketFile(client, Location(key, scheme), sources);
    return client.credentials.uses_credential_store;
  };
  EXPECT_FALSE(rootClient("s3", kAllSources, root)) << "no pairing yet";
  EXPECT_TRUE(rootClient("s3", {1}, root)) << "the store-only source asks whether the folder exists";
  store_.PairBucket("s3", "b1", {"s3/credstore/x.s3c", "", "1", "", ""});
  EXPECT_TRUE(rootClient("s3", kAllSources, root));
  // The prefixed key maps to the same folder as the plain root key, yet it does not count as using
  // the store even with a pairing present.
  EXPECT_FALSE(rootClient("s3", kAllSources, std::string(kAlternateKeyPrefix) + root));
}

// Entry names are relative to the store root. The "/" of an access point would otherwise split the
// file name, so in the first ARN, which has five colons, it becomes ":". A root key gives just the
// folder, and for Azure no account is put in front of the bucket.
TEST(BucketStorePathTest, EntryNames) {
  const std::string root(kDefaultClientKey);
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {S3BucketStorePath(Location("data")), "s3/bucketstore/data.s3c"},
      {S3BucketStorePath(Location("arn:aws:s3:us-east-1:123456789012:accesspoint/ap")),
       "s3/bucketstore/arn:aws:s3:us-east-1:123456789012:accesspoint:ap.s3c"},
      {S3BucketStorePath(Location("arn:aws:s3:::us-east-1:1:accesspoint/ap")),
       "s3/bucketstore/arn:aws:s3:::us-east-1:1:accesspoint/ap.s3c"},  // six ":" keep the "/"
      {S3BucketStorePath(Location(root)), "s3/bucketstore/"},
      {S3BucketStorePath(Location(std::string(kAlternateKeyPrefix) + root)), "s3/bucketstore/"},
      {GSBucketStorePath(Location("g", "gs")), "gs/bucketstore/g.gsc"},
      {AzureBucketStorePath(Location("data", "az", "acct")), "az/bucketstore/acct_data.azc"},
      {AzureBucketStorePath(Location(root, "az")), "az/bucketstore/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, c.expected);
}

TEST_F(BucketStoreTest, ListsPairingsAsDirectories) {
  store_.PairBucket("s3", "b1", {"s3/credstore/x.s3c", "", "12", "", ""});
  store_.WriteRawPairing("s3", "bad", "not json");
  LogCapture log;
  CloudList::RecordList records;
  // One unreadable pairing does not fail the listing: "bad" is logged and left out, and the call
  // still returns 0 with the entry for the scheme itself and the one for b1.
  ASSERT_EQ(ListBucketStore(records, "s3"), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->path, "s3://");
  EXPECT_EQ(records[0]->name, ".");
  EXPECT_EQ(records[1]->kind, 'D');
  EXPECT_EQ(records[1]->path, "s3://b1/");
  EXPECT_EQ(records[1]->name, "b1");
  // The pairing's timestamp is in seconds and the record's in milliseconds, so "12" becomes 12000.
  EXPECT_EQ(records[1]->mtimeMs, 12000u);
  EXPECT_TRUE(log.Contains("Failed to parse bucket: bad")) << log.Text();

  std::filesystem::remove_all(store_.Home() + "gs/bucketstore");
  CloudList::RecordList none;
  // A missing folder is reported as -1, but the scheme's own entry has been added by then, so a
  // caller cannot take an empty list as the sign of failure.
  EXPECT_EQ(ListBucketStore(none, "gs"), -1);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]->path, "gs://");
}

// The results fit a check of the text before the first "/" only: "../x" counts as "..", and "/x"
// as an empty component. The hidden folder's name must match in full, so one more letter makes it
// an ordinary name with code 16.
TEST(ClassifyPathComponentTest, Codes) {
  const std::string hidden(kHiddenMetadataFolder);
  struct Case {
    std::string text;
    int code;
  } cases[] = {{"", 32},     {".", 32},         {"..", 32},        {"../x", 32},
               {"...", 16},  {"a/b", 16},       {hidden, 64},      {hidden + "/dummy_entry", 64},
               {"/x", 32},   {hidden + "x", 16}};
  for (const Case& c : cases) EXPECT_EQ(ClassifyPathComponent(c.text), c.code) << c.text;
}

}  // namespace
