// The GCS object operations, directory status and bucket labels against the
// loopback GCS server: each operation's result codes and attempts, the
// copyable fields a rewrite keeps, the clean-up of a hidden metadata
// folder, and the billing of a requester-pays bucket.
#include <gtest/gtest.h>

#include <cerrno>

#include "cloud/client/BucketStore.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/read/GSChunkFetcher.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

using namespace tavo::gs;

// Nothing reads this constant; it exists for the registration its initialiser performs. Set-up of
// the environment then comes before the first test and tear-down after the last.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

// Being a std::string, it can be joined to literals with + in the object names below.
const std::string kHidden(kHiddenMetadataFolder);

class GSOpsTest : public GsClientTest {
 protected:
  // Reads through the fixture's own client, apart from the one under test, and takes one page
  // only, so a prefix must not hold more than a page. A failed listing returns an empty vector,
  // but the EXPECT has by then failed the test, so a later check for emptiness cannot hide it.
  std::vector<ObjectMetadata> Listed(const std::string& prefix) {
    ListObjectsRequest request;
    request.bucket = bucket_;
    request.prefix = prefix;
    auto page = client_->ListObjects(request);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page.value().items : std::vector<ObjectMetadata>{};
  }
  // The object "a" of the test bucket, with a content type and one user
  // metadata pair for a clone to carry over.
  bool PutCloneSource() {
    // A multipart insert carries the metadata in the same request as the data, so the object never
    // exists without its content type and user pair.
    InsertObjectRequest w;
    w.bucket = bucket_;
    w.name = "a";
    w.multipart = true;
    w.metadata.contentType = "text/x-a";
    w.metadata.metadata = {{"k", "v"}};
    return client_->InsertObject(w).ok();
  }
};

TEST_F(GSOpsTest, DirectoryStatusOfWhatLiesBelowTheKey) {
  Put("marker/", "");
  Put("child/file", "x");
  Put("dots/./x", "x");
  Put("hidden/" + kHidden + "/attr", "x");
  Put("mixed/" + kHidden + "/attr", "x");
  Put("mixed/real", "x");
  auto client = MakeClient();
  // The codes tell apart what is found below the key: 0 for nothing, 2 for a marker object, 16 for
  // an ordinary entry, 32 for an entry under ".", and 64 for the hidden metadata folder alone.
  // "mixed" has both the hidden folder and a real file and answers 16, so the ordinary entry
  // decides.
  const struct {
    const char* directory;
    int32_t status;
  } cases[] = {{"empty", 0}, {"marker", 2}, {"child", 16}, {"dots", 32}, {"hidden", 64}, {"mixed", 16}};
  for (const auto& c : cases) EXPECT_EQ(client->RequestDirectoryStatus(Uri(c.directory), 0, 0), c.status) << c.directory;
}

TEST_F(GSOpsTest, PosixModeFromBucketLabels) {
  // Label names and values match in any letter case, and "yes" and "1" both switch a label on. The
  // second label only adds the metadata variant to the mode chosen by the first. "No" is an
  // explicit Disabled, while an unknown value such as "maybe" counts the same as no label at all:
  // Unset.
  const struct {
    const char* labels;
    Credentials::PosixMode mode;
  } cases[] = {
      {R"({"TAVOPOSIX": "permissive", "tavoposixmetadata": "YES"})", Credentials::PosixMode::PermissiveWithMetadata},
      {R"({"tavoposix": "yes", "tavoposixmetadata": "1"})", Credentials::PosixMode::EnabledWithMetadata},
      {R"({"tavoposix": "No"})", Credentials::PosixMode::Disabled},
      {R"({"tavoposix": "maybe"})", Credentials::PosixMode::Unset},
      {R"({})", Credentials::PosixMode::Unset},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new bucket and client for each case keep one case's labels from answering for the next.
    const std::string bucket = "labelled-" + std::to_string(n++);
    ASSERT_TRUE(server_->CreateBucket(bucket, c.labels));
    EXPECT_EQ(MakeClient(bucket)->QueryBucketPosixMode("gs://" + bucket + "/"), c.mode) << c.labels;
  }
}

TEST_F(GSOpsTest, RemovalCodesAndAttempts) {
  // Declared ahead of the table because its lambdas capture both by reference: each round assigns
  // new ones, and the calls then use those rather than the null client present when the table was
  // built.
  std::shared_ptr<GSClient> client;
  GsStorage storage;
  // The flag 0x40 marks an object that may still be on its way: a missing one is then asked for 64
  // times instead of once. For RmDir it also changes the final code from 11 to 14, while Rm
  // answers 14 either way. The bucket root is refused before any request goes out, hence the zero
  // counts.
  const struct {
    const char* what;
    std::function<int()> call;
    int code;
    int requests;
  } cases[] = {
      {"Rm of a missing object", [&] { return GSOps::Rm(*client, Uri("gone"), 0); }, 14, 1},
      {"Rm of a missing object being created", [&] { return GSOps::Rm(*client, Uri("gone"), 0x40); }, 14, 64},
      {"RmDir of a missing marker", [&] { return GSOps::RmDir(storage, "", Uri("gone/"), 0); }, 11, 1},
      {"RmDir of a missing marker being created", [&] { return GSOps::RmDir(storage, "", Uri("gone/"), 0x40); }, 14,
       64},
      {"Rm of the bucket root", [&] { return GSOps::Rm(*client, Uri(""), 0); }, 1, 0},
      {"RmDir of the bucket root", [&] { return GSOps::RmDir(storage, "", Uri(""), 0); }, 1, 0},
      {"CreateEmptyFile of the bucket root", [&] { return GSOps::CreateEmptyFile(*client, Uri(""), false); }, -1, 0},
      {"Mkdir of the bucket root", [&] { return GSOps::Mkdir(storage, "", Uri(""), false); }, -1, 0},
  };
  for (const auto& c : cases) {
    // The reset also drops the bucket, so it is created again, and the client is made after that.
    // The baseline is read last, which keeps the set-up's requests out of the count.
    server_->Reset();
    ASSERT_TRUE(server_->CreateBucket(bucket_));
    client = MakeClient();
    storage = client->GetStorageClient();
    const int before = server_->Stat("requests");
    EXPECT_EQ(c.call(), c.code) << c.what;
    // Fetching a token is a request too, so it is taken off: 64 attempts and one token fetch raise
    // the counter by 65, and 65 - 1 gives the expected 64.
    EXPECT_EQ(server_->Stat("requests") - server_->Stat("token_fetches") - before, c.requests) << c.what;
  }
  // These steps go on with the client, storage and empty bucket that the last round of the loop
  // left behind.
  ASSERT_EQ(GSOps::CreateEmptyFile(*client, Uri("d/f"), false), 0);
  ASSERT_EQ(GSOps::Mkdir(storage, "", Uri("d/sub"), false), 0);
  EXPECT_TRUE(GSOps::ObjectExists(storage, "", Uri("d/f")));
  // The marker is found from a key without its trailing slash, the same form Mkdir was given.
  EXPECT_TRUE(GSOps::DirMarkerExists(storage, "", Uri("d/sub")));
  EXPECT_FALSE(GSOps::ObjectExists(storage, "", Uri("")));
  EXPECT_EQ(GSOps::Rm(*client, Uri("d/f"), 0), 0);
  EXPECT_EQ(GSOps::RmDir(storage, "", Uri("d/sub"), 0), 0);
  EXPECT_FALSE(GSOps::ObjectExists(storage, "", Uri("d/f")));
}

TEST_F(GSOpsTest, RemoteCopyOverAThreeStepRewriteKeepsTheCopyableFields) {
  // The server now reports the rewrite as finished only on its third call, so a copy that stopped
  // after the first would leave no complete "dst".
  server_->Settings(R"({"rewrite_steps": 3})");
  InsertObjectRequest w;
  w.bucket = bucket_;
  w.name = "src";
  w.multipart = true;
  w.body = std::make_shared<http::StringBody>(Pattern(3 << 20));
  w.metadata.contentType = "text/x-test";
  w.metadata.cacheControl = "no-cache";
  w.metadata.metadata = {{"owner", "tests"}};
  auto source = client_->InsertObject(w);
  ASSERT_TRUE(source.ok()) << source.error().Describe();
  auto client = MakeClient();
  // The source's metadata is handed in by the caller, as the insert returned it.
  ASSERT_EQ(GSOps::RemoteCopy(client->GetStorageClient(), "", Uri("src"), Uri("dst"), source.value(), 0), 0);
  // Exactly three calls show that the copy carried on from step to step and did not start over.
  EXPECT_EQ(server_->Stat("rewrite_calls"), 3);
  auto copied = client_->GetObjectMetadata(bucket_, "dst");
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied.value().contentType, "text/x-test");
  EXPECT_EQ(copied.value().cacheControl, "no-cache");
  EXPECT_EQ(copied.value().metadata.at("owner"), "tests");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB each.
  EXPECT_TRUE(Get("dst") == Pattern(3 << 20));
}

// A clone used to answer true after any failed read of the source, so a
// metadata copy that never happened passed for done; only a source that is
// gone may answer true.
TEST_F(GSOpsTest, CloneMetadataAnswersTrueOnlyForAGoneSource) {
  // CloneMetadata is given only URIs and finds its clients through the shared manager. Clearing
  // that manager here and at the end keeps clients from crossing between tests.
  GSClientManager::Destroy();
  ASSERT_TRUE(PutCloneSource());
  // The destination must already exist: a clone changes its metadata and does not create it.
  Put("b", "");
  const std::string a = "gs://" + bucket_ + "/a", b = "gs://" + bucket_ + "/b";
  ASSERT_TRUE(GSOps::CloneMetadata(a, b, 0));
  auto cloned = client_->GetObjectMetadata(bucket_, "b");
  ASSERT_TRUE(cloned.ok());
  EXPECT_EQ(cloned.value().contentType, "text/x-a");
  EXPECT_EQ(cloned.value().metadata.at("k"), "v");

  EXPECT_TRUE(GSOps::CloneMetadata("gs://" + bucket_ + "/missing", b, 0));
  // A single 403 on the read of "a" stands for a source that exists but cannot be read, which must
  // not be taken for a gone one.
  server_->Fault(R"({"kind": "status", "status": 403, "count": 1, "method": "GET", "path": "/o/a"})");
  // A successful call need not reset errno, so it is cleared before each call whose errno is
  // checked.
  errno = 0;
  EXPECT_FALSE(GSOps::CloneMetadata(a, b, 0));
  EXPECT_EQ(errno, EIO);
  errno = 0;
  // A source URI without a key is a bad argument, reported as EINVAL, unlike the EIO of the failed
  // read above.
  EXPECT_FALSE(GSOps::CloneMetadata("gs://" + bucket_ + "/", b, 0));
  EXPECT_EQ(errno, EINVAL);
  GSClientManager::Destroy();
}

// Two buckets paired with two service accounts, each bucket granted to its
// own account alone: a clone reads the source through the source bucket's
// client and writes through the destination's, so a clone that used one
// client for both sides is refused by the other bucket. A destination
// bucket that cannot be reached is refused as a bad argument.
TEST_F(GSOpsTest, CloneMetadataAcrossTwoKeysUsesEachBucketsOwnClient) {
  const std::string other = "tavo-other";
  const std::string otherAccount = "tavo-other@tavo-fixture.iam.gserviceaccount.com";
  const std::string otherKey = server_->AddAccount(otherAccount);
  ASSERT_FALSE(otherKey.empty());
  ASSERT_TRUE(server_->CreateBucket(other));
  const std::string all = R"(["storage.objects.list", "storage.objects.get",
                               "storage.objects.create", "storage.objects.update", "storage.objects.delete"])";
  // Each bucket's grants name one account only, so neither account has any right in the other's
  // bucket.
  server_->Iam(R"({"buckets": {"tavo-bucket": {"grants": {")" + std::string(kGcsTestAccount) + R"(": )" + all +
               R"(}}, "tavo-other": {"grants": {")" + otherAccount + R"(": )" + all + R"(}}}})");
  // The key file is first imported into the store, and the pairing then records the path the
  // import returned.
  auto pair = [&](const std::string& bucket, const std::string& keyFile) {
    PairingFields fields;
    fields.credpath = store_->ImportCredentialFile("gs", bucket, ReadFileText(keyFile));
    fields.timestamp = "1700000000";
    store_->PairBucket("gs", bucket, fields);
  };
  pair(bucket_, server_->keyFile());
  pair(other, otherKey);
  // Cleared only after both pairings are stored, so that the clients made from here on are built
  // with them.
  GSClientManager::Destroy();

  ASSERT_TRUE(PutCloneSource());
  auto otherClient = GetClient<GSClient>(GSClientManager::Inst(), "gs://" + other + "/b", false);
  ASSERT_TRUE(otherClient);
  // "b" has to be written with the second account's client, because the fixture's own client has
  // no rights in that bucket.
  ASSERT_EQ(GSOps::CreateEmptyFile(*otherClient, Uri("b", other), false), 0);
  // The first account is refused by the other bucket, as a clone through it would be.
  ASSERT_EQ(client_->GetObjectMetadata(other, "b").code(), GsCode::PermissionDenied);

  ASSERT_TRUE(GSOps::CloneMetadata("gs://" + bucket_ + "/a", "gs://" + other + "/b", 0));
  auto cloned = otherClient->GetStorageClient()->GetObjectMetadata(other, "b");
  ASSERT_TRUE(cloned.ok()) << cloned.error().Describe();
  EXPECT_EQ(cloned.value().contentType, "text/x-a");
  EXPECT_EQ(cloned.value().metadata.at("k"), "v");

  // And back: the other bucket's object is the source now.
  ASSERT_TRUE(client_->UpdateObject(bucket_, "a", ObjectMetadata{}).ok());
  // The update just above replaced the metadata of "a" with an empty record, so the content type
  // checked next can only have come back from "b".
  ASSERT_TRUE(GSOps::CloneMetadata("gs://" + other + "/b", "gs://" + bucket_ + "/a", 0));
  EXPECT_EQ(client_->GetObjectMetadata(bucket_, "a").value().contentType, "text/x-a");

  errno = 0;
  EXPECT_FALSE(GSOps::CloneMetadata("gs://" + bucket_ + "/a", "gs://tavo-missing/c", 0));
  EXPECT_EQ(errno, EINVAL);
  GSClientManager::Destroy();
}

TEST_F(GSOpsTest, HiddenFolderCleanUpStopsAtSingleAttributeEntries) {
  const std::string folder = "dir/" + kHidden + "/";
  // "A" holds two entries, "S" and "T" one each; the difference decides what the first pass leaves
  // behind.
  for (const char* name : {"A/1", "A/2", "S/1", "T/1"}) Put(folder + name, "x");
  auto client = MakeClient();
  bool stopped = false;
  // Given somewhere to report a stop, the clean-up removes both entries of "A" but leaves the
  // single ones, so two of the four remain.
  EXPECT_EQ(GSOps::RmStatsDirEntries(*client, Uri("dir"), nullptr, &stopped), 0);
  EXPECT_TRUE(stopped);
  auto left = Listed(folder);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, folder + "S/1");

  // With no stop pointer the single entries go as well, and the folder ends up empty.
  EXPECT_EQ(GSOps::RmStatsDirEntries(*client, Uri("dir"), nullptr, nullptr), 0);
  EXPECT_TRUE(Listed(folder).empty());

  // Keys passed in are relative to the hidden folder: "K/1" stands for the object at folder +
  // "K/1".
  std::vector<std::string> keys = {"K/1", "K/2"};
  for (const auto& key : keys) Put(folder + key, "x");
  EXPECT_EQ(GSOps::RmStatsDirEntries(*client, Uri("dir"), &keys, nullptr), 0);
  EXPECT_TRUE(Listed(folder).empty());
}

// A listing error used to end the clean-up with 0, so its callers took a
// folder that still held entries for cleared; now they see -1 and retry.
TEST_F(GSOpsTest, HiddenFolderCleanUpReportsAFailedListing) {
  const std::string folder = "dir/" + kHidden + "/";
  Put(folder + "A/1", "x");
  // The fault is limited to GET, so it is the listing that fails and not the removal of an entry.
  server_->Fault(R"({"kind": "status", "status": 503, "count": 5, "method": "GET", "path": "/o"})");
  EXPECT_EQ(GSOps::RmStatsDirEntries(*MakeClient(), Uri("dir"), nullptr, nullptr), -1);
}

// For calls made straight through the fixture's client, which has to name the paying project
// itself.
CallOptions PayerOptions() {
  CallOptions options;
  options.userProject = "payer";
  return options;
}

TEST_F(GSOpsTest, EveryRequestOfARequesterPaysBucketIsBilled) {
  // Written before the bucket turns requester-pays, since this Put names no payer.
  Put("d/data", "0123456789");
  // Two settings work together: the account may charge the project "payer", and the bucket demands
  // that some project pays.
  server_->Iam(std::string(R"({"service_usage": {")") + kGcsTestAccount +
               R"(": ["payer"]}, "buckets": {"tavo-bucket": {"requester_pays": true}}})");
  auto client = MakeClient();
  // Operations that take the client have no payer argument and rely on this field; those that take
  // the storage are passed "payer" explicitly.
  client->billing = "payer";
  auto storage = client->GetStorageClient();
  // Token fetches are not bucket requests and carry no payer, so they are left out of both
  // readings.
  const int requestsBefore = server_->Stat("requests") - server_->Stat("token_fetches");
  const int billedBefore = server_->Stat("user_project:payer");
  EXPECT_EQ(GSOps::CreateEmptyFile(*client, Uri("d/f"), false), 0);
  EXPECT_EQ(GSOps::Mkdir(storage, "payer", Uri("d/m"), false), 0);
  EXPECT_TRUE(GSOps::ObjectExists(storage, "payer", Uri("d/f")));
  EXPECT_EQ(client->RequestDirectoryStatus(Uri("d"), 0, 0), 16);
  EXPECT_NE(client->QueryBucketPosixMode("gs://tavo-bucket/"), Credentials::PosixMode::None);
  // This read falls between the two readings as well, so without the payer it would be refused and
  // would upset the totals.
  auto meta = client_->GetObjectMetadata(bucket_, "d/f", Projection::NoAcl, PayerOptions());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(GSOps::RemoteCopy(storage, "payer", Uri("d/f"), Uri("d/g"), meta.value(), 0), 0);
  EXPECT_EQ(GSOps::Rm(*client, Uri("d/f"), 0), 0);
  EXPECT_EQ(GSOps::RmDir(storage, "payer", Uri("d/m"), 0), 0);
  // The size of 10 is the length of the body put in "d/data", and the chunk below covers the same
  // ten bytes.
  RemoteObjectInfo info = tavo::test::ObjectInfo(bucket_, "d/data", 10, 0, "gs");
  auto chunk = std::make_shared<GSChunk>(1, 0, 10, std::make_shared<QKStreamErrorHandler>());
  QKDOWNSTREAM::fetchChunk<GSClient>(chunk, info, client);
  EXPECT_TRUE(chunk->IsComplete() && chunk->IsUsable());
  const int requests = server_->Stat("requests") - server_->Stat("token_fetches") - requestsBefore;
  // Guards the equality that follows, which would also hold at 0 == 0 if the operations had sent
  // nothing.
  EXPECT_GT(requests, 8);
  // Equal differences mean that no request went out unbilled: one missing payer would leave the
  // billed count one short.
  EXPECT_EQ(server_->Stat("user_project:payer") - billedBefore, requests);
  // The service refuses an unbilled request; so does the server.
  EXPECT_FALSE(GSOps::ObjectExists(storage, "", Uri("d/g")));
}

}  // namespace
}  // namespace tavo::test
