// The Azure file system in process over a private store on azurite: the
// cases of every object-store file system (ObjectFsCases.h), and the
// account-and-container form of its paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "cloud/az/fs/AZClientFS.h"
#include "metacache/AZCachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/AzClientTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectFsCases.h"

namespace tavo::test {
namespace {

// The call runs while the program's statics are set up, so the environment is registered before
// any test starts. gtest owns the object from then on, and nothing here may delete it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

// Binds the shared cases to Azure. fs_ is the file system under test, and the hooks in h_ reach
// the same container around it: raw_ reads and writes blobs directly, proxy_ injects faults and
// keeps the request log. The lambdas capture this, so h_ must not be used beyond the fixture's
// life.
class AZClientFSTest : public AzClientTest {
 protected:
  void SetUp() override {
    AzClientTest::SetUp();
    // A fatal failure or a skip in the base SetUp leaves just that function, so it has to be asked
    // about here. Without the check, over_ would be opened on a store that was not set up.
    if (HasFatalFailure() || IsSkipped()) return;
    over_.Open(h_);
    fs_ = over_.fs.get();
    h_.path = [this](const std::string& key) { return Path(key); };
    // Each failed read gives the text "<absent>", which a case can tell from an empty blob's "".
    // The answer comes from the container itself and not from the file system's cache.
    h_.stored = [this](const std::string& key) {
      az::GetBlobRequest get;
      get.container = container_;
      get.blob = key;
      auto blob = raw_->GetBlob(get);
      return blob.ok() ? blob.value().body : std::string("<absent>");
    };
    h_.onServer = [this](const std::string& key) { return raw_->GetBlobProperties(container_, key).ok(); };
    h_.unlistedBucketFile = Path("f", container_ + "-absent");
    // Builds the proxy's JSON rule by hand: fail("PUT", 2, 503) sends
    // {"kind":"status","status":503,"count":2,"method":"PUT"}. The values go in unescaped, so a
    // method must hold no quote.
    h_.fail = [this](const std::string& method, int count, int status) {
      proxy_->Inject(R"({"kind":"status","status":)" + std::to_string(status) + R"(,"count":)" +
                     std::to_string(count) + R"(,"method":")" + method + "\"}");
    };
    // The ASSERT returns from this lambda and not from the case that called it. A case goes on
    // after a failed write, though the test is already marked as failed.
    h_.putBehind = [this](const std::string& key, const std::string& data) {
      az::PutBlobRequest put;
      put.container = container_;
      put.blob = key;
      put.body = std::make_shared<http::StringBody>(data);
      ASSERT_TRUE(raw_->PutBlob(put).ok()) << key;
    };
    // A blob's bytes come with a GET of its path without a query.
    h_.dataReads = [this] { return BlobDataReads(proxy_->RequestLog(), container_); };
    // The folder is put into the rule as given, neither percent-encoded nor escaped for JSON, so
    // cases need plain names here. The count of 1000 leaves room for repeated listings, where a
    // small one could run out and let a later listing through.
    h_.failListing = [this](const std::string& folder) {
      proxy_->Inject(R"({"kind":"status","status":403,"count":1000,"method":"GET","query_has":"prefix=)" + folder +
                     "\"}");
    };
    h_.makePosix = [this] { ASSERT_TRUE(raw_->SetContainerMetadata(container_, {{"tavoposix", "true"}}).ok()); };
    // Reopening replaces the file system that over_ holds, so fs_ is taken again. The pointer from
    // SetUp would otherwise go on naming the earlier one.
    h_.reopen = [this] {
      over_.Reopen(h_);
      fs_ = over_.fs.get();
    };
    // Asks the container for one page and follows no marker, so a case should keep few blobs below
    // the prefix. The set makes comparisons independent of listing order.
    h_.keys = [this](const std::string& prefix) {
      std::set<std::string> keys;
      az::ListBlobsRequest request;
      request.container = container_;
      request.prefix = prefix;
      auto page = raw_->ListBlobs(request);
      EXPECT_TRUE(page.ok());
      if (page.ok())
        for (const auto& blob : page.value().blobs) keys.insert(blob.name);
      return keys;
    };
    // An empty map stands both for a blob without metadata and for a blob that could not be read.
    // A case that needs the difference has to ask onServer as well.
    h_.userMetadata = [this](const std::string& key) {
      auto read = raw_->GetBlobProperties(container_, key);
      return read.ok() ? read.value().metadata : az::Metadata{};
    };
    h_.setUserMetadata = [this](const std::string& key, const std::map<std::string, std::string>& metadata) {
      ASSERT_TRUE(raw_->SetBlobMetadata(container_, key, metadata).ok());
    };
    // Set Container Metadata replaces the whole set, so "tavoposix" is sent again beside the
    // second pair. Sending the second alone would undo what makePosix wrote.
    h_.keepAttributesOnObjects = [this] {
      ASSERT_TRUE(raw_->SetContainerMetadata(container_, {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}}).ok());
    };
    h_.permissionsKey = "TavoPermissions";
  }
  // Runs in the reverse order of SetUp: the file system closes while the base fixture still
  // stands, so that closing can still reach the store.
  void TearDown() override {
    over_.Close();
    AzClientTest::TearDown();
  }

  // Owns the file system. Close and Reopen act on it, and fs_ just borrows from it.
  ObjectFsOverStore<AZCachedMetadata, AZClientFS> over_;
  AZClientFS* fs_ = nullptr;  // over_'s
  ObjectFsHarness h_;
};

// The body holds a call to the shared function of the same name. gtest names its generated class
// AZClientFSTest_WrittenFileReadsBackAndStats_Test, so the plain name still finds the function and
// not the test.
TEST_F(AZClientFSTest, WrittenFileReadsBackAndStats) { WrittenFileReadsBackAndStats(h_); }
TEST_F(AZClientFSTest, DirectoriesAreMadeListedAndRemoved) { DirectoriesAreMadeListedAndRemoved(h_); }
TEST_F(AZClientFSTest, RemovalAnswers) { RemovalAnswers(h_); }
TEST_F(AZClientFSTest, NamesAsTheyAre) { NamesAsTheyAre(h_); }
TEST_F(AZClientFSTest, ServerFaults) { ServerFaults(h_); }
// Other user metadata stays beside the POSIX pairs: Set Blob Metadata
// replaces all of it, so the blob's own is read first.
TEST_F(AZClientFSTest, PosixAttributesReachObjectsAndHiddenFolders) {
  PosixAttributesReachObjectsAndHiddenFolders(h_);
}
TEST_F(AZClientFSTest, ShutdownWritesRecentChanges) { ShutdownWritesRecentChanges(h_); }
TEST_F(AZClientFSTest, AChangeBesideAFolderBeingRemovedWaitsForTheNextFlush) {
  AChangeBesideAFolderBeingRemovedWaitsForTheNextFlush(h_);
}
TEST_F(AZClientFSTest, WorkerConsolidationMergesAndDeletes) { WorkerConsolidationMergesAndDeletes(h_); }
TEST_F(AZClientFSTest, PayloadHashesAreEveryFullBlock) { PayloadHashesAreEveryFullBlock(h_); }
TEST_F(AZClientFSTest, MissingBucketsAndOverlongNames) { MissingBucketsAndOverlongNames(h_); }

// An account the service does not know holds no container: its paths are
// absent, as a missing container's are.
TEST_F(AZClientFSTest, AnUnknownAccountIsENOENT) {
  // The container's name is the fixture's own, so the account alone makes this path absent.
  const std::string file = "az://tavonosuchaccount/" + container_ + "/f";
  struct stat st;
  // errno keeps its value across calls that do not set it. It is cleared before each call, or the
  // ENOENT of one call could satisfy the check of the next.
  errno = 0;
  EXPECT_EQ(fs_->stat(file.c_str(), &st, true, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(fs_->open(file.c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  DirEntryList entries;
  errno = 0;
  EXPECT_EQ(fs_->readDir(("az://tavonosuchaccount/" + container_ + "/").c_str(), &entries, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A container paired by a signature that has expired: its calls are
// EACCES, and the log tells the refusal without the signature.
TEST_F(AZClientFSTest, AnExpiredSasIsEACCESAndLoggedWithoutTheSignature) {
  // The account's key leaves the environment first, so that the refusals below come from the
  // paired signature and not from a request signed with a working key.
  UnsetEnv("AZURE_STORAGE_ACCOUNT");
  UnsetEnv("AZURE_STORAGE_ACCESS_KEY");
  // Signed with the right key and out of date by an hour, so the expiry is the reason for the
  // refusal and not a bad signature.
  const std::string sas =
      AccountSas(kAzuriteAccount, kAzuriteKey, std::chrono::system_clock::now() - std::chrono::hours(1));
  store_->PairSas(kAzuriteAccount, container_, "1700000000", sas);
  LogCapture log;
  struct stat st;
  errno = 0;
  EXPECT_EQ(fs_->stat(Path("f").c_str(), &st, true, nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  DirEntryList entries;
  errno = 0;
  EXPECT_EQ(fs_->readDir(Path("").c_str(), &entries, 0), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(fs_->open(Path("f").c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(log.Contains("403")) << log.Text();
  // Searches for what follows "sig=", hence the 4 characters skipped: a token ending in "sig=abc"
  // is searched for as "abc". The check for 403 above shows that the refusal was logged, so an
  // empty log cannot pass this test.
  EXPECT_FALSE(log.Contains(sas.substr(sas.find("sig=") + 4))) << log.Text();
}
TEST_F(AZClientFSTest, RenamesFilesAndTrees) { RenamesFilesAndTrees(h_); }
TEST_F(AZClientFSTest, NoReplaceKeepsADestinationThatAppeared) { NoReplaceKeepsADestinationThatAppeared(h_); }
TEST_F(AZClientFSTest, AnUnlistableFolderFailsTheTreeMove) { AnUnlistableFolderFailsTheTreeMove(h_); }
TEST_F(AZClientFSTest, LinksReadBackFromTheBucket) { LinksReadBackFromTheBucket(h_); }

TEST_F(AZClientFSTest, FixedAnswers) {
  FixedAnswers(h_);
  EXPECT_EQ(fs_->SchemeName(), "az");
  EXPECT_EQ(fs_->HelperName(), "azhelper");
}
TEST_F(AZClientFSTest, ControlAttributes) {
  ControlAttributes(h_);
  const std::string scope = "ALL";
  EXPECT_TRUE(fs_->setXattr(Path("dir/file").c_str(), "user.lv.dircacheReset", scope.data(), scope.size(), 0));
  // The container is what the account's listing is asked about.
  size_t size = 4;
  // The size of 4 fits a uint32_t exactly, so the refusal cannot be blamed on a short buffer. The
  // path names an account and no container.
  uint32_t listed = 7;
  EXPECT_FALSE(fs_->getXattr((std::string("az://") + kAzuriteAccount).c_str(), "user.lv.qkmanBucket", &listed, &size));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(AZClientFSTest, MkdirOfADirectoryOnlyTheContainerKnowsIsEEXIST) {
  // The container's root listed and stored; then a blob lands below "late"
  // behind the cache's back.
  (void)h_.Listed("");
  // No body is set, since the name alone matters: "late/x" makes "late" a folder by prefix, with
  // no blob called "late" itself.
  az::PutBlobRequest put;
  put.container = container_;
  put.blob = "late/x";
  ASSERT_TRUE(raw_->PutBlob(put).ok());
  // The root listing taken earlier does not hold "late", so an answer from that listing alone
  // would let the mkdir succeed. EEXIST shows that the container was asked.
  EXPECT_EQ(fs_->mkdir(Path("late").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  struct stat st;
  ASSERT_EQ(fs_->stat(Path("late").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A stat handed the walk's text and parse answers as a stat of the path,
// for each spelling a walk may hand over: those already in the file
// system's own order and those a parse puts in order.
TEST_F(AZClientFSTest, StatOfAParsedLocationAnswersAsStat) {
  h_.Write("dir/f", "12345");
  const std::string bare = Path().substr(std::strlen("az://"));
  // Beside plain files and folders, the list has the container's root with and without its last
  // slash, a doubled slash, a missing name, an account alone and a name of 1025 characters.
  // Failing paths belong here too, as both calls must agree on errno.
  const std::string cases[] = {
      Path("dir/f"),  bare + "dir/f",  Path("dir"),    Path("dir/"),           Path(""),
      Path("").substr(0, Path("").size() - 1),         Path("dir//f"),         Path("absent"),
      std::string("az://") + kAzuriteAccount,          Path(std::string(1025, 'n')),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.substr(0, 80));
    // The qualified name picks RemoteClientFS's own ToUriString and bypasses virtual dispatch. The
    // text may therefore differ from what fs_->ToUriString would give.
    const std::string uri = fs_->RemoteClientFS::ToUriString(path.c_str());
    struct stat viaStat, viaLocation;
    errno = 0;
    const int statRc = fs_->stat(path.c_str(), &viaStat, true, nullptr);
    const int statErrno = errno;
    errno = 0;
    const int locatedRc = fs_->statLocated(path.c_str(), uri, fs_->ParseUri(uri.c_str()), &viaLocation, true, nullptr);
    EXPECT_EQ(locatedRc, statRc);
    EXPECT_EQ(errno, statErrno);
    // A failed call may leave its struct unfilled, so the fields are compared when both calls
    // succeeded. If just one failed, the comparison of return codes has already reported it.
    if (statRc != 0 || locatedRc != 0) continue;
    EXPECT_EQ(viaLocation.st_mode, viaStat.st_mode);
    EXPECT_EQ(viaLocation.st_size, viaStat.st_size);
    EXPECT_EQ(viaLocation.st_ino, viaStat.st_ino);
    EXPECT_EQ(viaLocation.st_mtime, viaStat.st_mtime);
    EXPECT_EQ(viaLocation.st_nlink, viaStat.st_nlink);
  }
}

TEST_F(AZClientFSTest, PathsNameAccountContainerAndBlob) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"acct/cont/dir/f", "az://acct/cont/dir/f"},
      {"az://acct/cont/f", "az://acct/cont/f"},
      {"az://acct/cont/", "az://acct/cont/"},
      {"az://acct/cont", "az://acct/cont/"},
      {"az://acct/cont/d1/d2/", "az://acct/cont/d1/d2/"},
      {"az://acct", "az://acct/"},
      {"az://acct/./f", "az://acct/"},
      {"az://", "az://"},
      {"", "az://"},
      {"/", "az://"},
      {"altaz://acct/cont/f", "az://acct/cont/f"},
      {"az://acct/cont/d1//f", "az://acct/cont/d1//f"},
      {"az://acct/cont//f", "az://acct/cont/"},
      {"az:///cont/f", "az://cont/f"},
      {"az://acct//f", "az://acct/f"},
      {"acct/cont//f", "az://acct/cont/"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_->ToUriString(c.path), c.uri) << c.path;
  EXPECT_EQ(fs_->BucketComponentCount("acct/cont"), 2);
  // The blob's name is split after its last slash, and the slash stays with the prefix: "dir/f"
  // gives "dir/" and "f", which joined make the name again.
  const CLOUDURI cu = fs_->ParseUri("az://acct/cont/dir/f");
  EXPECT_EQ(cu.account, "acct");
  EXPECT_EQ(cu.bucket, "cont");
  EXPECT_EQ(cu.prefix, "dir/");
  EXPECT_EQ(cu.name, "f");
  EXPECT_TRUE(fs_->CanCopyBetween(Path("a").c_str(), Path("b").c_str()));
}

}  // namespace
}  // namespace tavo::test
