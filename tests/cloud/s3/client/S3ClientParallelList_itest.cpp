// The parallel S3 listing on moto and the RADOS gateway: on a directory
// whose names start with bytes from "-" to U+FBF80 it gives exactly the
// records of the sequential listing, none twice, with and without a
// delimiter; a range that fails fails the listing.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "cloud/s3/client/S3ClientListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr int kKeys = 5000;

// First characters of the names: below "A", capitals, "_", small letters,
// above "z", and two-, four-byte UTF-8 ("é", U+FBF80).
const std::vector<std::string> kFirsts = [] {
  std::vector<std::string> firsts = {"-", ".", "_", "{", "~", "\xC3\xA9", "\xF3\xBB\xBE\x80"};
  for (char c = '0'; c <= '9'; ++c) firsts.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) firsts.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) firsts.emplace_back(1, c);
  return firsts;
}();

class S3ParallelListing : public S3BucketClientTest {
 protected:
  // kKeys objects under par/; every 40th lies one level deeper, so the
  // delimiter listing also has common prefixes.
  void Populate() {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) {
      keys.push_back("par/" + kFirsts[i % kFirsts.size()] + std::to_string(i));
      if (i % 40 == 0) keys.back() += "/x";
    }
    PutEmpty(keys);
  }
  // "kind name path size" of each record.
  static std::vector<std::string> Lines(const CloudList::RecordList& records) {
    std::vector<std::string> lines;
    for (const auto& r : records)
      lines.push_back(std::string(1, r->kind) + " " + r->name + " " + r->path + " " + std::to_string(r->size));
    return lines;
  }
};

TEST_P(S3ParallelListing, EqualsTheSequentialListing) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  for (uint32_t flags : {0u, static_cast<uint32_t>(ListPage100), static_cast<uint32_t>(ListRecursive)}) {
    ListInfo info;
    info.flags = flags;
    info.prefix = "par/";
    info.schemePrefix = "s3://";
    info.uri = At("par/", "");
    std::atomic<uint32_t> state{0};
    CloudList::RecordList sequential;
    S3ClientListing::S3SequentialList(state, bucketClient_, sequential, info, "");
    ASSERT_EQ(state.load(), S3ClientListing::kSequentialDone);

    proxy_->ClearRequestLog();
    CloudList::RecordList parallel;
    S3ClientListing::S3ParallelList(state, bucketClient_, At("par/", ""), parallel, flags);
    ASSERT_EQ(state.load(), S3ClientListing::kParallelDone) << flags;
    EXPECT_GT(Requests().size(), 2u) << "split into ranges";

    std::vector<std::string> expected = Lines(sequential), got = Lines(parallel);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << flags << ": a record twice";
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << flags;
    // A nested key is a common prefix of its own without ListRecursive.
    EXPECT_EQ(got.size(), kKeys + 1u) << flags << ": the directory and each entry once";
  }

  // The final range (the only one that starts after a key) is refused:
  // the listing failed, whatever the other ranges found.
  proxy_->Inject(R"({"kind":"status","status":403,"method":"GET","query":"start-after","count":1})");
  std::atomic<uint32_t> state{0};
  CloudList::RecordList records;
  errno = 0;
  S3ClientListing::S3ParallelList(state, bucketClient_, At("par/", ""), records, 0);
  EXPECT_EQ(state.load(), S3ClientListing::kFailed);
  EXPECT_EQ(errno, EACCES);
  proxy_->Clear();
}

TAVO_S3_SERVERS(S3ParallelListing);

}  // namespace
}  // namespace tavo::test
