// The parallel S3 listing without a server: the key ranges a first page
// leads to, the entry names each range owns, the order check of a Corvex
// server's first page, and failures that must end the listing failed.
#include "cloud/s3/client/S3ClientParallelList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "cloud/s3/client/S3ClientListing.h"
#include "libc/Resolver.h"
#include "tests/support/CannedS3ClientTest.h"
#include "tests/support/LogCapture.h"

namespace tavo::test {
namespace {

const std::string kTop = "\xF4\x8F\xBF\xBF";  // U+10FFFF

TEST(S3ListRanges, CountsAndEndsByFirstByteOfTheStartKey) {
  struct Case {
    std::string startKey;
    size_t ranges;
    unsigned char continuationEnd;  // 0: the continuation lists the rest alone
  } cases[] = {
      {"m", 14, 'n'},        {"mid", 14, 'n'},     {"y", 2, 'z'},     {"z", 1, 0},   {"{", 1, 0},
      {"~", 1, 0},           {"\xC3\xA9", 1, 0},   {"\xF3\xBB\xBE\x80", 1, 0},         {"7", 59, 'A'},
      {".", 59, 'A'},        {"-", 59, 'A'},       {"", 59, 'A'},     {"A", 58, 'B'}, {"_", 28, '`'},
  };
  for (const Case& c : cases) {
    auto ranges = PlanListRanges("dir/", c.startKey, "tok");
    ASSERT_EQ(ranges.size(), c.ranges) << c.startKey;
    EXPECT_EQ(ranges[0].token, "tok");
    EXPECT_EQ(ranges[0].prefix, "dir/");
    EXPECT_EQ(ranges[0].window.end, c.continuationEnd) << c.startKey;
    if (c.ranges == 1) continue;
    // Character ranges from the continuation's end up to "y", each by its
    // prefix; then the final range from "z" on.
    for (size_t i = 1; i + 1 < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].prefix, "dir/" + std::string(1, static_cast<char>(c.continuationEnd + i - 1)));
      EXPECT_TRUE(ranges[i].token.empty() && ranges[i].startAfter.empty());
    }
    const ListRange& final = ranges.back();
    EXPECT_EQ(final.prefix, "dir/");
    EXPECT_EQ(final.startAfter, "dir/y" + kTop) << "not the whole directory again";
    EXPECT_EQ(final.window.low, 'z');
    EXPECT_EQ(final.window.end, 0);
  }
}

// The names a range keeps, by its window, from one page of a delimiter
// listing of dir/.
TEST(S3RangeWindow, KeepsOnlyItsOwnNames) {
  tavo::s3::ListObjectsV2Result page;
  page.commonPrefixes = {"dir/b/", "dir/q/"};
  for (const char* key : {"dir/a", "dir/c", "dir/y" "\xF4\x8F\xBF\xBF" "x", "dir/z", "dir/\xC3\xA9"})
    page.objects.push_back({key, "", "\"e\"", 1, ""});
  ListInfo info;
  info.prefix = "dir/";
  info.schemePrefix = "s3://";
  info.uri.bucket = "b";
  struct Case {
    S3NameWindow window;
    std::vector<std::string> names;
    bool finished;
  } cases[] = {
      {{}, {"b", "q", "a", "c", "y" + kTop + "x", "z", "\xC3\xA9"}, false},
      {{0, 'c'}, {"b", "a"}, true},                  // "q" and "c" belong to later ranges
      {{0, 'z'}, {"b", "q", "a", "c", "y" + kTop + "x"}, true},
      {{'z', 0}, {"z", "\xC3\xA9"}, false},          // the final range drops what "y" listed
      {{0, 'A'}, {}, true},
  };
  for (const Case& c : cases) {
    CloudList::RecordList records;
    EXPECT_EQ(AppendS3PageEntries(info, page, c.window, records), c.finished);
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r->name);
    EXPECT_EQ(names, c.names) << int(c.window.low) << " " << int(c.window.end);
  }
}

// A ListObjectsV2 page with the keys and common prefixes, in the order
// given, continued by token when it is not empty.
http::HttpResponse Page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                        const std::string& token) {
  std::string body = "<ListBucketResult>";
  for (const auto& key : keys)
    body += "<Contents><Key>" + key + "</Key><LastModified>2026-01-02T03:04:05.678Z</LastModified>"
            "<ETag>\"e\"</ETag><Size>1</Size></Contents>";
  for (const auto& prefix : prefixes) body += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  if (!token.empty()) body += "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token + "</NextContinuationToken>";
  body += "</ListBucketResult>";
  http::HttpResponse r;
  r.status = 200;
  r.body = body;
  return r;
}

bool Continues(const http::HttpRequest& request) { return request.url.find("continuation-token=") != std::string::npos; }

// The allocator-mismatch flag (set under sanitizers, whose malloc is not
// the C library's) sends every listing down the sequential path; the
// tests set it themselves.
class S3ParallelListCanned : public CannedS3ClientTest {
 protected:
  void SetUp() override {
    savedMismatch_ = tavo::real::AllocatorMismatch;
    tavo::real::AllocatorMismatch = 0;
  }
  void TearDown() override { tavo::real::AllocatorMismatch = savedMismatch_; }

 private:
  int savedMismatch_ = 0;
};

// Only a Corvex server's first page is checked for order; an unsorted one
// is continued page by page instead of split.
TEST_F(S3ParallelListCanned, UnsortedCorvexPageGoesSequential) {
  struct Case {
    int32_t serverType;
    std::vector<std::string> keys, prefixes;
    bool sequential;
  } cases[] = {
      {Credentials::kCorvex, {"d/b", "d/a"}, {}, true},
      {Credentials::kCorvex, {"d/a", "d/b"}, {}, false},
      {Credentials::kCorvex, {"d/a"}, {"d/z/"}, false},  // a directory before a file does not count
      {Credentials::kDefaultServer, {"d/b", "d/a"}, {}, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto client = ClientAnswering([&c](const http::HttpRequest& request, int) {
      return Continues(request) ? Page({"d/c"}, {}, "") : Page(c.keys, c.prefixes, "t1");
    });
    client->credentials.server_type = c.serverType;
    std::atomic<uint32_t> state{7};
    CloudList::RecordList records;
    S3ClientListing::S3ParallelList(state, client, At("d/", ""), records, 0);
    const bool traced = log.Contains("Listing results are not sorted, not using parallel listing [s3://bucket/d/b > s3://bucket/d/a]");
    EXPECT_EQ(traced, c.sequential) << c.keys[0];
    if (c.sequential) {
      EXPECT_EQ(state.load(), S3ClientListing::kSequentialDone);
      EXPECT_EQ(Sent(), 2u);
      EXPECT_EQ(records.size(), 4u);
    } else {
      EXPECT_EQ(state.load(), S3ClientListing::kParallelDone);
      EXPECT_GT(Sent(), 2u);
    }
  }
}

// A listing that could not read every range is a failed listing, with the
// errno of the page that failed; one that never needed a range is not.
TEST_F(S3ParallelListCanned, FailuresEndTheListingFailed) {
  struct Case {
    const char* what;
    int firstRangeStatus;  // of every request after the first page; 0: the first page is the last
    uint32_t state;
    int error;
  } cases[] = {
      {"a range page refused", 403, S3ClientListing::kFailed, EACCES},
      {"a range's bucket gone", 404, S3ClientListing::kFailed, ENOENT},
      {"one page held it all", 0, S3ClientListing::kRunning, 0},
  };
  for (const Case& c : cases) {
    auto client = ClientAnswering([&c](const http::HttpRequest&, int index) {
      if (index == 0) return Page({"d/m"}, {}, c.firstRangeStatus ? "t1" : "");
      return CannedStatus(c.firstRangeStatus);
    });
    std::atomic<uint32_t> state{0};
    CloudList::RecordList records;
    errno = 0;
    S3ClientListing::S3ParallelList(state, client, At("d/", ""), records, 0);
    EXPECT_EQ(state.load(), c.state) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    EXPECT_GE(records.size(), 2u) << c.what << ": the first page's records stay";
  }
}

// What the first request asks for and which path the listing takes.
TEST_F(S3ParallelListCanned, RequestShapeAndSequentialPaths) {
  struct Case {
    const char* what;
    CLOUDURI location;
    uint32_t flags;
    bool noParallel;
    int mismatch;       // the allocator-mismatch flag
    const char* query;  // in the first request
    size_t requests;
    uint32_t state;
  } cases[] = {
      {"name as directory at the root", At("/", "docs"), ListNameAsDir, false, 0, "prefix=docs%2F", 1 + 59,
       S3ClientListing::kParallelDone},
      {"probe below the root", At("docs/", "x"), ListProbe, false, 0, "max-keys=1", 1,
       S3ClientListing::kSequentialDone},
      {"parallel listing off", At("docs/", ""), 0, true, 0, "prefix=docs%2F", 2, S3ClientListing::kSequentialDone},
      {"allocator mismatch", At("docs/", ""), 0, false, 1, "prefix=docs%2F", 2, S3ClientListing::kSequentialDone},
  };
  for (const Case& c : cases) {
    // The first page continues; every later page is empty and the last.
    auto client = ClientAnswering([](const http::HttpRequest&, int index) {
      return index == 0 ? Page({"docs/.x"}, {}, "t1") : Page({}, {}, "");
    });
    client->credentials.no_parallel_listing = c.noParallel;
    tavo::real::AllocatorMismatch = c.mismatch;
    std::atomic<uint32_t> state{0};
    CloudList::RecordList records;
    S3ClientListing::S3ParallelList(state, client, c.location, records, c.flags);
    auto requests = transport_->Requests();
    ASSERT_FALSE(requests.empty()) << c.what;
    EXPECT_NE(requests[0].url.find(c.query), std::string::npos) << c.what << ": " << requests[0].url;
    EXPECT_EQ(requests.size(), c.requests) << c.what;
    EXPECT_EQ(state.load(), c.state) << c.what;
  }
  tavo::real::AllocatorMismatch = 0;
  // The records of a name-as-directory listing at the root lie below it.
  auto client = ClientAnswering([](const http::HttpRequest&, int) { return Page({"docs/a"}, {}, ""); });
  std::atomic<uint32_t> state{0};
  CloudList::RecordList records;
  S3ClientListing::S3ParallelList(state, client, At("/", "docs"), records, ListNameAsDir);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->path, "s3://bucket/docs/");
  EXPECT_EQ(records[1]->path, "s3://bucket/docs/a");
}

// In a recursive listing the next range follows from the first byte below
// the listed prefix, not from the last key's base name: after "zoo/a" only
// the continuation is left, and nothing is listed twice.
TEST_F(S3ParallelListCanned, RecursiveSplitFollowsTheNameBelowThePrefix) {
  auto client = ClientAnswering([](const http::HttpRequest& request, int) {
    return Continues(request) ? Page({"d/zoo/b"}, {}, "") : Page({"d/zoo/a"}, {}, "t1");
  });
  std::atomic<uint32_t> state{0};
  CloudList::RecordList records;
  S3ClientListing::S3ParallelList(state, client, At("d/", ""), records, ListRecursive);
  EXPECT_EQ(state.load(), S3ClientListing::kParallelDone);
  EXPECT_EQ(Sent(), 2u);
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "zoo/a", "zoo/b"}));
}

}  // namespace
}  // namespace tavo::test
