// The S3 metadata cache on moto and the RADOS gateway, through the fault
// proxy (which counts the requests): the listing threads of one stat, what
// the next stat and a missing path cost, listing faults reported as EIO
// with nothing stored, the bucket root page, and a second process that
// answers a whole folder from the shared store without a request; link
// objects written through the S3 create and remove operations, and read
// back from the bucket by a process with an empty store.
// Background refreshes are switched off (TAVO_CLOUD_SPEEDUP=off) so every
// request the proxy sees belongs to the call under test.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "metacache/S3CachedMetadata.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "clientfs/FileAttrib.h"
#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// The names of this process's threads that start with "dir_list".
std::multiset<std::string> ListingThreadNames() {
  std::multiset<std::string> names;
  for (const std::string& name : ThreadNames())
    if (name.rfind("dir_list", 0) == 0) names.insert(name);
  return names;
}

class S3Cache : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr);
    env_.Set("TAVO_CLOUD_SPEEDUP", "off");
    sandbox_.UseTransport(nullptr);
    Pair();
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_.store.get());
    proxy_->Clear();
    proxy_->ClearRequestLog();
  }
  void TearDown() override { cache_.reset(); }

  // Pairs the bucket with a credential file through the proxy and takes
  // its client from the process's manager, the one the cache asks.
  void Pair(bool posix = false) {
    std::string file = std::string("aws_access_key_id = ") + kTestAccessKey +
                       "\naws_secret_access_key = " + kTestSecretKey + "\nendpoint = " + proxy_->endpoint() +
                       "\npathstyle\nposix = " + (posix ? "true" : "false") + "\n";
    PairingFields fields;
    fields.credpath = creds_.ImportCredentialFile("s3", bucket_, file);
    creds_.PairBucket("s3", bucket_, fields);
    client_ = GetClient<S3Client>(S3ClientManager::Inst(), Root(), false);
    ASSERT_TRUE(client_ && client_->GetSdkClient());
  }
  std::string Root() const { return "s3://" + bucket_ + "/"; }
  // POSIX handling on for the bucket, and a cache that reads it so.
  void UsePosixBucket() {
    Pair(/*posix=*/true);
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_.store.get());
  }
  // Runs body in a child process with an empty store and its own client
  // of the bucket; 3 when there is no client.
  int InFreshProcess(const std::function<int(S3CachedMetadata&, const std::shared_ptr<S3Client>&)>& body) {
    const std::string root = Root();
    return sptest::InChild([&] {
      S3ClientManagerDropInChild();
      sptest::TestStore fresh;
      S3CachedMetadata cache("", 0, fresh.store.get());
      std::shared_ptr<S3Client> client = GetClient<S3Client>(S3ClientManager::Inst(), root, false);
      return client ? body(cache, client) : 3;
    });
  }
  // Link objects made and removed with plain S3 requests.
  static int CreateObject(const std::shared_ptr<CloudClient>& c, const CLOUDURI& uri) {
    return S3ClientFileOps::CreateEmptyFile(std::static_pointer_cast<S3Client>(c), uri, false, false);
  }
  static int RemoveObject(const std::shared_ptr<CloudClient>& c, const CLOUDURI& uri) {
    return S3ClientFileOps::Rm(std::static_pointer_cast<S3Client>(c), uri, 0);
  }
  // The most listing threads seen at once while a stat of the path ran.
  std::multiset<std::string> ListingThreadsOfStat(const std::string& path) {
    auto stat = std::async(std::launch::async, [&] { return cache_->GetStatInfo(path, client_, 0); });
    std::multiset<std::string> seen;
    while (stat.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      std::multiset<std::string> now = ListingThreadNames();
      if (now.size() > seen.size()) seen = now;
    }
    (void)stat.get();
    return seen;
  }
  // ListObjectsV2 and HeadObject requests since the log was cleared.
  int ListAndHeadRequests() {
    int n = 0;
    for (const auto& r : nlohmann::json::parse(proxy_->RequestLog())) {
      const std::string method = r["method"];
      const std::string query = r["query"];
      if ((method == "GET" && query.find("list-type=2") != std::string::npos) || method == "HEAD") ++n;
    }
    return n;
  }
  int AllRequests() { return static_cast<int>(nlohmann::json::parse(proxy_->RequestLog()).size()); }

  ScopedEnvironment env_;
  S3ClientSandbox sandbox_;
  CredentialStoreFixture creds_;
  sptest::TestStore store_;
  std::shared_ptr<S3Client> client_;
  std::unique_ptr<S3CachedMetadata> cache_;
};

TEST_P(S3Cache, StatRunsItsListingsOnNamedThreadsAndTheNextStatAsksNothing) {
  Put("f", "data");
  // Each listing is held at the proxy long enough to see its thread.
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":1,"query":"list-type=2","count":2})");
  const std::multiset<std::string> seen = ListingThreadsOfStat(Root() + "f");
  EXPECT_EQ(seen, (std::multiset<std::string>{"dir_list17", "dir_list257"}));
  proxy_->Clear();

  StatInfoResult r = cache_->GetStatInfo(Root() + "f", client_, StatSkipStore);
  ASSERT_TRUE(r.record) << r.flagsOrErrno;
  EXPECT_EQ(r.record->size, 4u);
  proxy_->ClearRequestLog();
  r = cache_->GetStatInfo(Root() + "f", client_, 0);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->kind, 'F');
  EXPECT_EQ(AllRequests(), 0);
}

TEST_P(S3Cache, WithPosixAStatRunsFourListings) {
  Put("f", "data");
  client_->SetPosixEnabled();  // the cached client is what the cache asks for options
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":1,"query":"list-type=2","count":4})");
  const std::multiset<std::string> seen = ListingThreadsOfStat(Root() + "f");
  EXPECT_EQ(seen, (std::multiset<std::string>{"dir_list17", "dir_list17", "dir_list18", "dir_list18"}));
  proxy_->Clear();
}

TEST_P(S3Cache, MissingPathIsAnsweredFromTheStoreAfterOneFetch) {
  for (const std::string name : {"nope", "gone/"}) {
    EXPECT_EQ(cache_->GetStatInfo(Root() + name, client_, 0).flagsOrErrno, ENOENT) << name;
    proxy_->ClearRequestLog();
    EXPECT_EQ(cache_->GetStatInfo(Root() + name, client_, 0).flagsOrErrno, ENOENT) << name;
    EXPECT_EQ(AllRequests(), 0) << name;
  }
}

// A listing that failed past the retries used to be recorded as "missing":
// the file then answered ENOENT from the store.
TEST_P(S3Cache, ListingFaultsGiveEioAndStoreNothing) {
  Put("f", "data");
  Put("d/a", "a");
  const char* faults[] = {
      R"({"kind":"status","status":503,"query":"list-type=2","count":1000})",
      R"({"kind":"reset","query":"list-type=2","count":1000})",
  };
  for (const char* fault : faults) {
    proxy_->Inject(fault);
    StatInfoResult r = cache_->GetStatInfo(Root() + "f", client_, 0);
    EXPECT_FALSE(r.record) << fault;
    EXPECT_EQ(r.flagsOrErrno, EIO) << fault;
    errno = 0;
    EXPECT_EQ(cache_->ListDirectory<DirEntryList>(Root() + "d/", nullptr, client_, false), -1) << fault;
    EXPECT_EQ(errno, EIO) << fault;
    proxy_->Clear();
    EXPECT_EQ(cache_->GetStatInfo(Root() + "f", client_, StatNoFetchOnAgain).flagsOrErrno, EAGAIN)
        << "nothing stored: " << fault;
    EXPECT_EQ(cache_->ListDirectory<DirEntryList>(Root() + "d/", nullptr, client_, false), 1) << fault;
    (void)cache_->map.ClearCache(nullptr, false, false);
  }
}

// A listing whose second page failed used to be stored as the complete
// listing of its first page: the names on the lost page were then marked
// deleted.
TEST_P(S3Cache, FailedLaterPageStoresNothingCompleteAndDeletesNoChild) {
  constexpr int kObjects = 1001;  // two pages
  for (int i = 0; i < kObjects; ++i) Put("many/k" + std::to_string(10000 + i), "x");
  const std::string folder = Root() + "many/";
  const std::string last = folder + "k" + std::to_string(10000 + kObjects - 1);
  const char* fault = R"({"kind":"status","status":500,"method":"GET","query":"continuation-token","count":10})";
  proxy_->Inject(fault);
  errno = 0;
  EXPECT_EQ(cache_->ListDirectory<DirEntryList>(folder, nullptr, client_, false), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cache_->CachedDirEntries(folder, 1, 0).err, EAGAIN) << "no listing stored";
  proxy_->Clear();

  ASSERT_EQ(cache_->ListDirectory<DirEntryList>(folder, nullptr, client_, false), kObjects);
  proxy_->Inject(fault);
  EXPECT_EQ(cache_->GetDirEntriesWithFetch(folder, client_, kReadSkipCache).err, -1);
  proxy_->Clear();
  EXPECT_EQ(cache_->CachedDirEntries(folder, 1, 0).entries.size(), static_cast<size_t>(kObjects));
  EXPECT_TRUE(cache_->GetStatInfo(last, client_, StatNoFetchOnAgain).record);
}

// Each page of a tree refresh first asks whether the folder is a folder.
// When that question failed, the page used to answer "no folder, nothing
// more": the refresh then stored the pages it had as the whole tree, and
// every name of the later pages answered ENOENT until the long expiry ran
// out, with no request sent.
TEST_P(S3Cache, PageWhoseFolderCheckFailsIsAFailedPage) {
  std::vector<std::string> keys;
  for (int i = 0; i < 101; ++i) keys.push_back("pages/k" + std::to_string(100 + i));
  PutEmpty(keys);
  std::string text = Root() + "pages/";
  const CLOUDURI folder = ParseS3Uri(text);
  constexpr uint32_t kRecursive100 = 0x202;
  CloudList::RecordList records;
  const ListingPage first = cache_->FetchPrefixListing(client_, folder, records, "", nullptr, kRecursive100);
  ASSERT_EQ(first.status, 0);
  ASSERT_FALSE(first.next.empty());
  proxy_->Inject(R"({"kind":"status","status":503,"count":-1,"method":"GET","query_has":"delimiter=/"})");
  records.clear();
  const ListingPage second = cache_->FetchPrefixListing(client_, folder, records, first.next, nullptr, kRecursive100);
  EXPECT_NE(second.status, 0);
  EXPECT_TRUE(records.empty());
  proxy_->Clear();
  const ListingPage again = cache_->FetchPrefixListing(client_, folder, records, first.next, nullptr, kRecursive100);
  EXPECT_EQ(again.status, 0);
  EXPECT_FALSE(records.empty());
}

// A folder of more than one page is listed in key ranges at once, and the
// listing is the whole folder.
TEST_P(S3Cache, LargeFolderIsListedInKeyRanges) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1001; ++i) keys.push_back("wide/k" + std::to_string(10000 + i));
  PutEmpty(keys);
  ASSERT_EQ(cache_->ListDirectory<DirEntryList>(Root() + "wide/", nullptr, client_, false), 1001);
  int ranges = 0;
  for (const auto& r : nlohmann::json::parse(proxy_->RequestLog())) {
    const std::string query = r["query"];
    if (query.find("list-type=2") != std::string::npos && query.find("start-after=") != std::string::npos) ++ranges;
  }
  EXPECT_GE(ranges, 1) << "the last key range starts after the character ranges";
}

// An empty folder's listing used to be stored as a bare directory record,
// not as a complete listing: every readdir of it listed the bucket again
// until the record expired.
TEST_P(S3Cache, EmptyFolderIsListedOnce) {
  PutEmpty({"empty/"});
  const std::string folder = Root() + "empty/";
  ASSERT_EQ(cache_->ListDirectory<DirEntryList>(folder, nullptr, client_, false), 0);
  EXPECT_GE(ListAndHeadRequests(), 1);
  proxy_->ClearRequestLog();
  EXPECT_EQ(cache_->ListDirectory<DirEntryList>(folder, nullptr, client_, false), 0);
  EXPECT_EQ(AllRequests(), 0);
  EXPECT_TRUE(cache_->CachedDirEntries(folder, 1, 0).dirRecord) << "stored as listed and empty";
}

TEST_P(S3Cache, BucketRootPageListsWithoutADirectoryTest) {
  Put("a", "1");
  CloudList::RecordList records;
  std::string text = Root();
  const ListingPage page = cache_->FetchPrefixListing(client_, ParseS3Uri(text), records, "", nullptr, 0x402);
  EXPECT_EQ(page.status, 0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]->name, ".");
  EXPECT_EQ(AllRequests(), 1) << "one page, no directory status request";
}

TEST_P(S3Cache, SecondProcessAnswersAFolderFromTheSharedStore) {
  constexpr int kObjects = 1000;  // bench_MetadataCache uses 10,000
  for (int i = 0; i < kObjects; ++i) Put("big/k" + std::to_string(10000 + i), "x");
  DirEntryList listed;
  ASSERT_EQ(cache_->ListDirectory(Root() + "big/", &listed, client_, false), kObjects);
  proxy_->ClearRequestLog();
  const std::string folder = store_.dir.path();
  const std::string root = Root();
  const int rc = sptest::InChild([&] {
    S3ClientManagerDropInChild();
    int status = DB_NOTSTARTED;
    SharePersist store(folder, &status);
    S3CachedMetadata cache("", 0, &store);
    std::shared_ptr<S3Client> client = GetClient<S3Client>(S3ClientManager::Inst(), root, false);
    if (!client) return 3;
    DirEntryList entries;
    if (cache.ListDirectory(root + "big/", &entries, client, false) != kObjects) return 1;
    for (const auto& e : entries)
      if (!cache.GetStatInfo(root + "big/" + e->name, client, 0).record) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ListAndHeadRequests(), 0);
}

TEST_P(S3Cache, SymlinkObjectsAreWrittenAndAnotherProcessSeesTheLink) {
  // Fixed names in place of the stored formats: what matters here is that
  // each becomes an empty object and the record reaches the shared store.
  cache_->linkNames.attributeObjects = [](const std::string& key, const std::string*, const AttributeCacheEntry&, int,
                                          int, bool, int, uint64_t) {
    return std::vector<std::string>{"links/" + key + "/0", "links/" + key + "/1"};
  };
  const auto create = [](const std::shared_ptr<CloudClient>& c, const CLOUDURI& uri) {
    return S3ClientFileOps::CreateEmptyFile(std::static_pointer_cast<S3Client>(c), uri, false, false);
  };
  const auto remove = [](const std::shared_ptr<CloudClient>& c, const CLOUDURI& uri) {
    return S3ClientFileOps::Rm(std::static_pointer_cast<S3Client>(c), uri, 0);
  };
  const std::string path = Root() + "d/l";
  ASSERT_TRUE(cache_->CreateSymlinkEntry(S3ClientManager::Inst().ParseUri(path), path, "target", client_, nullptr,
                                         create, remove));
  int puts = 0;
  for (const auto& r : nlohmann::json::parse(proxy_->RequestLog()))
    if (r["method"] == "PUT") ++puts;
  EXPECT_EQ(puts, 2);

  proxy_->ClearRequestLog();
  const std::string folder = store_.dir.path();
  const int rc = sptest::InChild([&] {
    int status = DB_NOTSTARTED;
    SharePersist store(folder, &status);
    S3CachedMetadata cache("", 0, &store);
    const StatInfoResult seen = cache.SmartGetStatInfoCache(path, false, 1, 0);
    return seen.record && seen.record->kind == 'S' ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(AllRequests(), 0);
}

TEST_P(S3Cache, AProcessWithAnEmptyStoreReadsLinksFromTheBucket) {
  // Link objects carry their records in their names: a process that never
  // saw the links created must decode the same links from a listing.
  UsePosixBucket();
  const auto create = CreateObject;
  const auto remove = RemoveObject;
  Put("d/file", "x");
  const std::string path = Root() + "d/l";
  ASSERT_TRUE(cache_->CreateSymlinkEntry(S3ClientManager::Inst().ParseUri(path), path, "../some/target", client_,
                                         nullptr, create, remove));
  const std::string original = Root() + "d/file", name = Root() + "d/hard";
  ASSERT_TRUE(cache_->GetStatInfo(original, client_, 0).record) << "link() stats its source first";
  ASSERT_TRUE(cache_->CreateHardLinkEntry(S3ClientManager::Inst().ParseUri(name), name,
                                          S3ClientManager::Inst().ParseUri(original), original, client_, create,
                                          remove));
  const int rc = InFreshProcess([&](S3CachedMetadata& cache, const std::shared_ptr<S3Client>& client) {
    const StatInfoResult seen = cache.GetStatInfo(path, client, 0);
    if (!seen.record) return 1;
    const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(seen.record.get());
    if (seen.record->kind != 'S' || !link) return 2;
    if (link->target != "../some/target") return 4;
    const StatInfoResult data = cache.GetStatInfo(original, client, 0);
    const StatInfoResult other = cache.GetStatInfo(name, client, 0);
    const auto* hard = other.record ? dynamic_cast<const CloudList::TransportRecordHardLink*>(other.record.get())
                                    : nullptr;
    if (!data.record || data.record->kind != 'f' || !hard || hard->kind != 'H') return 5;
    if (hard->target != "/d/file" || data.record->SortKey() != hard->SortKey()) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1: no record, 2: not a symbolic link, 3: no client, 4: wrong target, "
                      "5: not an original and a hard-link name, 6: other target or inode";
}

// With the folder's attributes fresh in memory, an uncached stat lists the
// path's single-attribute objects under its name and under its name's
// digest. The digest form used to be the name itself: the stat sent that
// LIST twice, and the chunks of a long link record, filed under the
// digest, were never read, so a fresh process did not see the link.
TEST_P(S3Cache, UncachedStatListsEachAttributeFolderOnceAndReadsALongLink) {
  UsePosixBucket();
  Put("d/a", "x");
  Put("d/b", "x");
  const std::string target(900, 't');  // too long for one name: a head and chunks
  const std::string path = Root() + "d/long";
  ASSERT_TRUE(cache_->CreateSymlinkEntry(S3ClientManager::Inst().ParseUri(path), path, target, client_, nullptr,
                                         CreateObject, RemoveObject));
  const std::string root = Root();
  proxy_->ClearRequestLog();
  const int rc = InFreshProcess([&](S3CachedMetadata& cache, const std::shared_ptr<S3Client>& client) {
    // The first stat makes the folder's attributes fresh; the next two
    // list their own single-attribute objects.
    if (!cache.GetStatInfo(root + "d/a", client, 0).record || !cache.GetStatInfo(root + "d/b", client, 0).record)
      return 1;
    const StatInfoResult seen = cache.GetStatInfo(path, client, 0);
    const auto* link = seen.record ? dynamic_cast<const CloudList::TransportRecordSymlink*>(seen.record.get()) : nullptr;
    if (!link || seen.record->kind != 'S') return 2;
    return link->target == target ? 0 : 4;
  });
  EXPECT_EQ(rc, 0) << "1: no record of d/a or d/b, 2: the long link not read, 3: no client, 4: wrong target";
  std::multiset<std::string> lists;
  for (const auto& r : nlohmann::json::parse(proxy_->RequestLog()))
    if (r["method"] == "GET" && std::string(r["query"]).find("list-type=2") != std::string::npos)
      lists.insert(std::string(r["query"]));
  for (const std::string& query : lists) EXPECT_EQ(lists.count(query), 1u) << query;
}

TAVO_S3_SERVERS(S3Cache);

}  // namespace
}  // namespace tavo::test
