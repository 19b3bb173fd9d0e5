// The Azure client on azurite through the fault proxy: which credential
// serves a location, the container check, directory status, the account
// and container listings, POSIX modes from container metadata, the
// single-blob operations and the listing the metadata cache stores.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/az/client/AZListing.h"
#include "cloud/client/BucketStore.h"
#include "cloud/http/HttpTypes.h"
#include "tests/support/AzClientTest.h"

namespace tavo::test {
namespace {

// The initializer registers the environment before main runs. GoogleTest takes ownership of it and
// deletes it, so nothing here may.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

// Puts blobs and looks them up through raw_ rather than the client under test, so a fault in that
// client cannot hide itself in the setup or the checks.
class AZClientOnAzurite : public AzClientTest {
 protected:
  CLOUDURI Uri(const std::string& rest) const { return AZClientManager::Inst().ParseUri(Path(rest)); }
  // A failed assertion here leaves this helper, not the calling test, which carries on without the
  // blob.
  void Put(const std::string& blob, const az::Metadata& metadata = {}) {
    az::PutBlobRequest r;
    r.container = container_;
    r.blob = blob;
    r.body = std::make_shared<http::StringBody>("bytes");
    r.metadata = metadata;
    ASSERT_TRUE(raw_->PutBlob(r).ok()) << blob;
  }
  // False stands for any failed request, not just for a missing blob.
  bool Exists(const std::string& blob) { return raw_->GetBlobProperties(container_, blob).ok(); }
};

TEST_F(AZClientOnAzurite, AnEnvironmentPairServesOnlyItsOwnAccount) {
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->GetContainer());
  EXPECT_EQ(client->account, kAzuriteAccount);

  // The pair of another account leaves this account's locations to
  // anonymous access, which azurite refuses for a private container.
  AZClientManager::Destroy();
  // The manager was dropped first, so Client() builds a client under the new environment instead
  // of returning the one made above.
  SetEnv("AZURE_STORAGE_ACCOUNT", "otheraccount");
  client = Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->account, kAzuriteAccount);
  EXPECT_TRUE(client->credentials.access_key_id.empty());
  EXPECT_FALSE(client->GetContainer());

  CloudList::RecordList records;
  errno = 0;
  // Holding the pair of "otheraccount" in the environment does not let this account's client list
  // it.
  EXPECT_EQ(client->ListContainers(records, "otheraccount"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(records.empty());
}

TEST_F(AZClientOnAzurite, AContainerPairedBySasIsServedWithTheSignature) {
  // With the environment pair gone, the pairing in the store is the one credential the test
  // provides.
  UnsetEnv("AZURE_STORAGE_ACCOUNT");
  UnsetEnv("AZURE_STORAGE_ACCESS_KEY");
  store_->PairSas(kAzuriteAccount, container_, "1700000000",
                  AccountSas(kAzuriteAccount, kAzuriteKey, std::chrono::system_clock::now() + std::chrono::hours(2)));
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->CloudType(), CloudClient::kCloudAzure);
  EXPECT_TRUE(client->credentials.uses_credential_store);
  ASSERT_TRUE(client->GetContainer());
  // Creating a blob needs the signature to be accepted for writing, which the container check
  // alone would not show.
  EXPECT_EQ(AZClientFileOps::CreateEmptyFile(client, Uri("made"), false), 0);
  EXPECT_TRUE(Exists("made"));
}

// One failed existence check kept the container unusable for the life of
// the client; only an answer (exists, or 404) may be kept.
TEST_F(AZClientOnAzurite, ATransientContainerCheckFailureIsAskedAgain) {
  auto client = Client();
  ASSERT_TRUE(client);
  // The faults are limited in number: the first check must fail on them and the second must get
  // through to azurite. The count therefore depends on how many tries one check makes.
  proxy_->Inject(R"({"kind":"status","status":500,"count":5,"method":"HEAD"})");
  EXPECT_FALSE(client->GetContainer());
  EXPECT_TRUE(client->GetContainer());
}

// Each blob sets up one answer. "marker/" has its own marker and nothing below, "full/child" is an
// ordinary entry, "dots//x" has an empty name after the directory, and the last lies under the
// hidden metadata folder alone. "none/" has no blob at all.
TEST_F(AZClientOnAzurite, DirectoryStatusTellsWhatLiesBelow) {
  Put("marker/");
  Put("full/child");
  Put("dots//x");
  Put(std::string("hidden/") + std::string(kHiddenMetadataFolder) + "/attr");
  auto client = Client();
  ASSERT_TRUE(client);
  const struct {
    const char* path;
    int32_t status;
  } cases[] = {{"marker/", kDirStatusEmpty},       {"full/", kDirStatusEntries}, {"dots/", kDirStatusSelfNames},
               {"hidden/", kDirStatusHiddenOnly}, {"none/", kDirStatusUnknown}};
  for (const auto& c : cases) EXPECT_EQ(client->RequestDirectoryStatus(Uri(c.path), 0, 0), c.status) << c.path;
  // The root answers "empty" although blobs were put into the container above, so at the root this
  // status does not mean that nothing is there.
  EXPECT_EQ(client->RequestDirectoryStatus(Uri(""), 0, 0), kDirStatusEmpty) << "the container root";

  // A missing container was read as an empty directory.
  auto missing = Client("no-such-container");
  ASSERT_TRUE(missing);
  // A missing directory gives the same status as a missing container, so errno has to carry the
  // difference.
  errno = 0;
  EXPECT_EQ(missing->RequestDirectoryStatus(AZClientManager::Inst().ParseUri(Path("d/", "no-such-container")), 0, 0),
            kDirStatusUnknown);
  EXPECT_EQ(errno, ENOENT);
  // "full/" exists just as the prefix of another blob; without a blob of that exact name it is not
  // a file.
  EXPECT_TRUE(client->FileExists(Uri("full/child")));
  EXPECT_FALSE(client->FileExists(Uri("full/")));
}

// Keys and values are matched without regard to case, as "TAVOPOSIX" and "YES" show. The metadata
// flag has no effect by itself: without a mode the answer stays Unset.
TEST_F(AZClientOnAzurite, PosixModeComesFromContainerMetadata) {
  const struct {
    az::Metadata metadata;
    Credentials::PosixMode mode;
  } cases[] = {
      {{{"TAVOPOSIX", "permissive"}, {"tavoposixmetadata", "YES"}}, Credentials::PosixMode::PermissiveWithMetadata},
      {{{"tavoposix", "enforce"}}, Credentials::PosixMode::Enabled},
      {{{"tavoposixmetadata", "1"}}, Credentials::PosixMode::Unset},
  };
  for (const auto& c : cases) {
    // Setting container metadata replaces the whole set, so nothing of the previous case remains.
    ASSERT_TRUE(raw_->SetContainerMetadata(container_, c.metadata).ok());
    // A new manager means a new client, which cannot answer from the metadata of the case before.
    AZClientManager::Destroy();
    auto client = Client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->QueryBucketPosixMode(Path()), c.mode);
  }
}

TEST_F(AZClientOnAzurite, TheAccountListsItsContainersAndTheRootItsAccount) {
  auto client = Client();
  ASSERT_TRUE(client);
  CloudList::RecordList records;
  ASSERT_EQ(client->ListContainers(records, kAzuriteAccount), 0);
  bool found = false;
  // Other containers may be in the account, so the loop looks for one match and does not expect an
  // exact list.
  for (const auto& r : records) found |= r->name == container_ && r->mtimeMs > 0;
  EXPECT_TRUE(found);
  records.clear();
  // An empty account name asks for the level above the containers, where this client knows a
  // single account.
  ASSERT_EQ(client->ListContainers(records, ""), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->path, std::string("az://") + kAzuriteAccount + "/");
}

TEST_F(AZClientOnAzurite, TheBucketStoreListsItsAccountsAndContainersWithoutARequest) {
  const std::string sas = "sv=2021-12-02&sig=unused";
  store_->PairSas("acct1", "one", "1700000000", sas);
  store_->PairSas("acct1", "two", "1700000001", sas);
  store_->PairSas("acct2", "three", "1700000002", sas);
  auto root = GetClient<AZClient>(AZClientManager::Inst(), "az://acct1", true);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->credentials.uses_credential_store);
  // Cleared before the listings, so that the request count at the end speaks for them alone.
  proxy_->Clear();

  CloudList::RecordList records;
  ASSERT_EQ(root->ListContainers(records, ""), 0);
  std::set<std::string> names;
  for (const auto& r : records) names.insert(r->name);
  // Three pairings over two accounts give each account once, plus "." for the level itself. The
  // set leaves the order of the records open.
  EXPECT_EQ(names, (std::set<std::string>{".", "acct1", "acct2"}));

  records.clear();
  ASSERT_EQ(root->ListContainers(records, "acct1"), 0);
  names.clear();
  for (const auto& r : records) names.insert(r->path);
  // The account's own record comes with its containers, and the container paired under acct2 stays
  // out.
  EXPECT_EQ(names, (std::set<std::string>{"az://acct1/", "az://acct1/one/", "az://acct1/two/"}));

  records.clear();
  errno = 0;
  // An account without a pairing is an error, not an empty listing.
  EXPECT_EQ(root->ListContainers(records, "acct3"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(proxy_->Requests(), 0);
}

// Rm and RmDir answered 0 whatever happened, so a failed removal read as done.
TEST_F(AZClientOnAzurite, RemovalsFailWhenTheBlobMayStillBeThere) {
  Put("file");
  Put("dir/");
  auto client = Client();
  ASSERT_TRUE(client && client->GetContainer());
  // A blob that is already gone counts as removed, so the result is 0.
  EXPECT_EQ(AZClientFileOps::Rm(client, Uri("missing"), 0), 0);
  // One fault is enough to make Rm fail, so a DELETE that was tried again inside Rm would break
  // the next check.
  proxy_->Inject(R"({"kind":"status","status":500,"count":1,"method":"DELETE"})");
  EXPECT_EQ(AZClientFileOps::Rm(client, Uri("file"), 0), -1);
  EXPECT_TRUE(Exists("file"));
  // The fault is used up, so the same call now reaches the service and the blob goes.
  EXPECT_EQ(AZClientFileOps::Rm(client, Uri("file"), 0), 0);
  EXPECT_FALSE(Exists("file"));

  proxy_->Inject(R"({"kind":"status","status":500,"count":1,"method":"DELETE"})");
  // A directory's marker follows the same rule: failure while it may still be there, success once
  // the request gets through.
  EXPECT_EQ(AZClientFileOps::RmDir(client, Uri("dir/"), 0), -1);
  EXPECT_EQ(AZClientFileOps::RmDir(client, Uri("dir/"), 0), 0);
  EXPECT_FALSE(Exists("dir/"));
}

// A directory is a blob whose name ends in a slash, so Mkdir of "a" makes "a/", while an empty
// file keeps its name as given. Neither needs a marker for the parent: "d1/" is not created first.
TEST_F(AZClientOnAzurite, MarkersAndEmptyFilesAreMadeWhereTheKeyRulesSay) {
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(AZClientFileOps::Mkdir(client, Uri("a"), false), 0);
  EXPECT_TRUE(Exists("a/"));
  EXPECT_EQ(AZClientFileOps::Mkdir(client, Uri("d1/b"), false), 0);
  EXPECT_TRUE(Exists("d1/b/"));
  EXPECT_EQ(AZClientFileOps::CreateEmptyFile(client, Uri("d1/e"), false), 0);
  EXPECT_TRUE(Exists("d1/e"));
  proxy_->Inject(R"({"kind":"status","status":500,"count":1,"method":"PUT"})");
  EXPECT_EQ(AZClientFileOps::CreateEmptyFile(client, Uri("d1/f"), false), -1) << "one attempt only";
}

// A copy the service kept reporting pending was polled for ever.
TEST_F(AZClientOnAzurite, ServerCopyEndsAbortedPastTheBound) {
  Put("source");
  const az::CopyWait quick{std::chrono::milliseconds(10), 5};
  // Failure is reported as a positive code in the result, not as -1 with errno.
  EXPECT_EQ(AZClientFileOps::ServerCopy(Path("missing"), Path("dest"), false, 0, quick), 2);
  EXPECT_EQ(AZClientFileOps::ServerCopy(Path("source"), Path("copy"), false, 0, quick), 0);
  EXPECT_TRUE(Exists("copy"));

  proxy_->Inject(R"({"kind":"copy_pending","count":1,"method":"PUT"})");
  // The PUT starts a pending copy, and 100 pending answers are far more than the small bound lets
  // the wait use up, so the copy cannot appear finished.
  proxy_->Inject(R"({"kind":"copy_pending","count":100,"method":"HEAD"})");
  EXPECT_EQ(AZClientFileOps::ServerCopy(Path("source"), Path("late"), true, 0, quick), 22);
  // Unused HEAD faults would otherwise make the next copy look pending too.
  proxy_->Clear();
  EXPECT_TRUE(Exists("source")) << "a move whose copy failed keeps its source";

  // The third argument turns the copy into a move: the source is removed once the copy has
  // succeeded.
  EXPECT_EQ(AZClientFileOps::ServerCopy(Path("source"), Path("moved"), true, 0, quick), 0);
  EXPECT_FALSE(Exists("source"));
  EXPECT_TRUE(Exists("moved"));
}

TEST_F(AZClientOnAzurite, CloneMetadataReplacesTheDestinationsMetadata) {
  Put("from", {{"a", "1"}});
  Put("to", {{"b", "2"}});
  EXPECT_TRUE(AZClientFileOps::CloneMetadata(Path("from"), Path("to"), 0));
  auto properties = raw_->GetBlobProperties(container_, "to");
  ASSERT_TRUE(properties.ok());
  // The entry "b" is gone, so the metadata was replaced and not merged.
  EXPECT_EQ(properties.value().metadata, (az::Metadata{{"a", "1"}}));
  errno = 0;
  // A location that names the container but no blob is refused with EINVAL.
  EXPECT_FALSE(AZClientFileOps::CloneMetadata(Path("from"), Path(""), 0));
  EXPECT_EQ(errno, EINVAL);
}

// Without a container only the first location was reported failed.
TEST_F(AZClientOnAzurite, BatchRemovalReportsEveryLocationItCouldNotRemove) {
  Put("x");
  Put("y");
  auto client = Client();
  ASSERT_TRUE(client);
  // The result lists the failures, so empty means that both removals worked.
  EXPECT_TRUE(AZClientFileOps::BatchRemoveBucketObjects(client, container_, {Uri("x"), Uri("y")}).empty());
  EXPECT_FALSE(Exists("x"));

  auto nowhere = Client("gone");
  ASSERT_TRUE(nowhere);
  auto failed = AZClientFileOps::BatchRemoveBucketObjects(nowhere, "gone", {Uri("p"), Uri("q")});
  // Failures are named as container and blob joined by a slash, without scheme or account.
  EXPECT_EQ(failed, (std::vector<std::string>{"gone/p", "gone/q"}));
}

TEST_F(AZClientOnAzurite, RmStatsDirEntriesStopsAtTheFirstAttributeEntry) {
  const std::string hidden = std::string("d/") + std::string(kHiddenMetadataFolder) + "/";
  Put(hidden + "A/one");
  Put(hidden + "S/two");
  Put(hidden + "T/three");
  auto client = Client();
  ASSERT_TRUE(client);
  bool found = false;
  EXPECT_EQ(AZClientFileOps::RmStatsDirEntries(client, Uri("d/"), &found), 0);
  EXPECT_TRUE(found);
  EXPECT_FALSE(Exists(hidden + "A/one"));
  EXPECT_TRUE(Exists(hidden + "S/two"));
  // The pointer decides how far the call goes. With one, it ended early: "A/one" was removed,
  // "S/two" was kept and the flag was set. With null it goes on through the remaining entries,
  // down to "T/three".
  EXPECT_EQ(AZClientFileOps::RmStatsDirEntries(client, Uri("d/"), nullptr), 0);
  EXPECT_FALSE(Exists(hidden + "T/three"));
}

TEST_F(AZClientOnAzurite, ListingsMakeTheRecordsTheCacheKeeps) {
  auto client = Client();
  ASSERT_TRUE(client);
  CloudList::RecordList records;
  ASSERT_EQ(AZListForCache(client, Uri(""), records, 0), 0);
  ASSERT_EQ(records.size(), 1u) << "an empty container's root: its \".\" alone";
  EXPECT_EQ(records[0]->path, Path());

  records.clear();
  ASSERT_EQ(AZListForCache(client, Uri("nothing/"), records, 0), 0);
  EXPECT_TRUE(records.empty()) << "a directory with no blob below it has no \".\"";

  Put("a/b/");
  Put("a/b/c");
  Put("a/f");
  records.clear();
  ASSERT_EQ(AZListForCache(client, Uri("a/"), records, 0), 0);
  // The marker "a/b/" and the blob "a/b/c" fold into one directory record, which gives three with
  // "." and "a/f". The file comes before the directory although "a/b/" sorts first by name.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->name, ".");
  EXPECT_EQ(records[1]->path, Path("a/f"));
  EXPECT_EQ(records[1]->kind, CloudList::kFile);
  EXPECT_EQ(records[2]->path, Path("a/b/"));
  EXPECT_EQ(records[2]->name, "b");

  records.clear();
  ASSERT_EQ(AZListForCache(client, Uri("a/"), records, kAzListFlat), 0);
  bool marker = false;
  // In a flat listing the directory's name is "a/b", where the listing by level gave "b". Its time
  // comes from the marker blob, so a value above zero shows that the marker was read.
  for (const auto& r : records) marker |= r->kind == CloudList::kDirectory && r->name == "a/b" && r->mtimeMs > 0;
  EXPECT_TRUE(marker);
  for (const auto& r : records) EXPECT_NE(r->name, ".");
}

// A failed page kept the records before it, so the cache stored a partial
// directory as if it were whole.
TEST_F(AZClientOnAzurite, AFailedListingStoresNothing) {
  Put("d/one");
  auto client = Client();
  // The container is checked before the fault is set, so the error below belongs to the listing.
  ASSERT_TRUE(client && client->GetContainer());
  CloudList::RecordList records;
  // Ten faults are meant to outlast the retries of one listing; if a retry got through, the
  // listing would succeed.
  proxy_->Inject(R"({"kind":"status","status":500,"count":10,"method":"GET"})");
  errno = 0;
  EXPECT_EQ(AZListForCache(client, Uri("d/"), records, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(records.empty());
}

// An https azurite with its own certificate: the client trusts it through
// TAVO_CRT_PATH, and the credential goes over TLS.
TEST_F(AZClientOnAzurite, AnHttpsServerIsTrustedThroughTheCaBundleVariable) {
  // A second server, apart from the fixture's own, so the container has to be created on it as
  // well.
  AzuriteServer tls;
  std::string why;
  if (!tls.Start(&why, true)) GTEST_SKIP() << why;
  // Both variables must be set before Client() builds the client, which takes its endpoint and
  // certificate from them.
  SetEnv(az::kEndpointOverrideEnv, tls.origin().c_str());
  SetEnv("TAVO_CRT_PATH", tls.certificate().c_str());
  az::AzBlobClient direct(tls.ClientConfig());
  ASSERT_TRUE(direct.CreateContainer(container_).ok());
  auto client = Client();
  // Removed before the assertion, so a failure cannot leave it set for later tests. The requests
  // below still succeed, so the built client no longer needs the variable.
  UnsetEnv("TAVO_CRT_PATH");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->UsesHttps());
  ASSERT_TRUE(client->GetContainer());
  EXPECT_EQ(AZClientFileOps::CreateEmptyFile(client, Uri("over-tls"), false), 0);
  EXPECT_TRUE(direct.GetBlobProperties(container_, "over-tls").ok());
}

TEST_F(AZClientOnAzurite, ForkAndDestroyGiveAFreshManagerAndToken) {
  AZClientManager* first = &AZClientManager::Inst();
  // Held apart from the manager, so it can still be asked after the manager is destroyed.
  auto token = first->Token();
  AZClientManager::Destroy();
  EXPECT_TRUE(token->IsCancelled());
  AZClientManager& second = AZClientManager::Inst();
  EXPECT_TRUE(second.clients.empty());
  EXPECT_FALSE(second.Token()->IsCancelled());
  (void)Client();
  // The Client() call above gave this manager a client, so the empty map below must belong to
  // another manager.
  AZClientManager* parent = &AZClientManager::Inst();
  // Called without a real fork. Comparing addresses works as long as the parent's manager stays
  // allocated; a freed one could pass its address on to the new one.
  AZClientManager::ForgetAfterFork();
  EXPECT_NE(&AZClientManager::Inst(), parent);
  EXPECT_TRUE(AZClientManager::Inst().clients.empty());
}

}  // namespace
}  // namespace tavo::test
