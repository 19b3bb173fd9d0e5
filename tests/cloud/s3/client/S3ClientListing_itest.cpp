// The paged S3 listing on moto and the RADOS gateway, through the fault
// proxy: the records of a page and their order, the page sizes the flags
// ask for, probes, names that need encoding, and a failed page reported as
// a failure.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "cloud/s3/client/S3ClientListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

// Lists small sets of objects through the proxy and compares each record as a line of kind, name
// and path. Info builds the listing request for a prefix and name, Sequential runs the whole
// listing into a fresh record list and returns the lines, and the final state word tells done from
// failed. S3List is called directly where one page, its token or fields outside the line matter,
// and the proxy's log shows the query that was sent.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3Listing : public S3BucketClientTest {
 protected:


  ListInfo Info(const std::string& prefix, const std::string& name, uint32_t flags, bool collect = true) const {
    ListInfo info;
    info.flags = flags;
    info.collect = collect;
    info.bucketRoot = prefix.empty() && name.empty();
    info.prefix = prefix;
    info.name = name;
    info.schemePrefix = "s3://";
    info.uri.bucket = bucket_;
    // The two prefixes differ at the bucket root: info.prefix stays empty there while the location
    // uses the root form /.
    info.uri.prefix = prefix.empty() ? "/" : prefix;
    info.uri.name = name;
    info.uri.scheme = "s3";
    return info;
  }
  // "kind name path" of each record.
  static std::vector<std::string> Lines(const CloudList::RecordList& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(std::string(1, r->kind) + " " + r->name + " " + r->path);
    return lines;
  }
  std::vector<std::string> Sequential(const ListInfo& info, uint32_t* state = nullptr) {
    std::atomic<uint32_t> word{0};
    CloudList::RecordList records;
    S3ClientListing::S3SequentialList(word, bucketClient_, records, info, "");
    if (state) *state = word.load();
    return Lines(records);
  }

};

TEST_P(S3Listing, EmptyBucketRootIsItsOwnRecord) {
  uint32_t state = 0;
  // The bucket holds no object, so the record of the root itself comes from the listing and not
  // from a key.
  EXPECT_EQ(Sequential(Info("", "", 0), &state), std::vector<std::string>{"D . s3://" + bucket_ + "/"});
  EXPECT_EQ(state, S3ClientListing::kSequentialDone);
}

TEST_P(S3Listing, DirectoryRecordsInOrder) {
  Put("dir/", "");
  Put("dir/a", "aa");
  Put("dir/sub/x", "x");
  const std::string b = "s3://" + bucket_ + "/";
  // Without recursion the delimiter folds dir/sub/x into the directory sub, and directories come
  // before files. The recursive listing below keeps key order instead, so a precedes sub/.
  EXPECT_EQ(Sequential(Info("dir/", "", 0)),
            (std::vector<std::string>{"D . " + b + "dir/", "D sub " + b + "dir/sub/", "F a " + b + "dir/a"}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0]["query"].get<std::string>().find("delimiter=%2F"), std::string::npos);

  Put("dir/sub/", "mk");
  EXPECT_EQ(Sequential(Info("dir/", "", ListRecursive)),
            (std::vector<std::string>{"D . " + b + "dir/", "F a " + b + "dir/a", "D sub " + b + "dir/sub/",
                                      "F sub/x " + b + "dir/sub/x"}));

  CloudList::RecordList records;
  std::string token;
  ASSERT_EQ(S3ClientListing::S3List(bucketClient_, records, Info("dir/", "", 0), token), 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]->size, 2u);
  EXPECT_EQ(records[2]->etag.front(), '"');
  // A check of the unit: the same time in seconds would be a thousand times too small.
  EXPECT_GT(records[2]->mtimeMs, 1700000000000u);
}

TEST_P(S3Listing, ProbesAndPageSizes) {
  Put("dir/a.txt", "x");
  Put("dir/a/x", "y");
  EXPECT_TRUE(Sequential(Info("dir/", "a", ListProbe, false)).empty()) << "neither a.txt nor a/ is dir/a";
  Put("dir/a", "z");
  EXPECT_EQ(Sequential(Info("dir/", "a", ListProbe, false)),
            std::vector<std::string>{"F a s3://" + bucket_ + "/dir/a"});
  EXPECT_EQ(Sequential(Info("dir/", "", ListProbe | ListNameAsDir, false)),
            std::vector<std::string>{"D . s3://" + bucket_ + "/dir/"});

  struct Case {
    uint32_t flags;
    bool withToken;
    // ListPage100 asks for 100 keys only on the first page; with a continuation token no max-keys
    // is sent.
    const char* maxKeys;  // "" when not sent
  } cases[] = {{0x412, false, ""}, {0x302, false, "max-keys=1"}, {0x402, false, "max-keys=1000"},
               {ListPage100, false, "max-keys=100"}, {ListPage100, true, ""}};
  for (const Case& c : cases) {
    proxy_->ClearRequestLog();
    CloudList::RecordList records;
    std::string token = c.withToken ? "dG9rZW4=" : "";
    (void)S3ClientListing::S3List(bucketClient_, records, Info("dir/", "", c.flags), token);
    auto requests = Requests();  // a made-up token may be retried: the first request tells
    ASSERT_GE(requests.size(), 1u);
    std::string query = requests[0]["query"];
    if (*c.maxKeys)
      EXPECT_NE(query.find(c.maxKeys), std::string::npos) << c.flags << " " << query;
    else
      EXPECT_EQ(query.find("max-keys"), std::string::npos) << c.flags << " " << query;
  }
}

TEST_P(S3Listing, NamesThatNeedEncoding) {
  const std::vector<std::string> names = {"with space", "plus+sign", "per%cent", "\xC3\xA9t\xC3\xA9",
                                          "\xF3\xBB\xBE\x80private"};
  for (const auto& n : names) Put("enc/" + n, n);
  std::vector<std::string> expected = {"D . s3://" + bucket_ + "/enc/"};
  std::vector<std::string> sorted = names;
  // Records come in byte order, which std::string comparison also gives, so the UTF-8 names follow
  // the ASCII ones.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& n : sorted) expected.push_back("F " + n + " s3://" + bucket_ + "/enc/" + n);
  EXPECT_EQ(Sequential(Info("enc/", "", 0)), expected);
}

TEST_P(S3Listing, FailedPageIsAFailure) {
  ListInfo info = Info("dir/", "", 0);
  info.uri.bucket = bucket_ + "-missing";
  CloudList::RecordList records;
  // A failure must clear the token, or a caller that pages until it is empty would go on with a
  // stale one.
  std::string token = "left over";
  errno = 0;
  EXPECT_EQ(S3ClientListing::S3List(bucketClient_, records, info, token), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(token.empty());

  // A page that fails after the first ends the listing failed, not done;
  // the records of the first page stay.
  for (int i = 0; i < 101; ++i) Put("many/k" + std::to_string(1000 + i), "");
  // The filter spares the first request, which has no continuation token. 101 keys at 100 to a
  // page need a second request, and that is the one that fails.
  proxy_->Inject(R"({"kind":"status","status":500,"method":"GET","query":"continuation-token","count":10})");
  std::atomic<uint32_t> state{0};
  records.clear();
  S3ClientListing::S3SequentialList(state, bucketClient_, records, Info("many/", "", ListPage100), "");
  EXPECT_EQ(state.load(), S3ClientListing::kFailed);
  EXPECT_EQ(records.size(), 101u) << "the directory and the first 100 keys";
  proxy_->Clear();
}

// Value-parameterized cases run only where their suite is instantiated, so a new fixture needs its
// own such line.
TAVO_S3_SERVERS(S3Listing);

}  // namespace
}  // namespace tavo::test
