// GSOps::ListDirectory against the loopback GCS server: which names become
// files and directories, when a directory's "." record is there and where
// it comes from, recursive listings, and a failing later page.
#include <gtest/gtest.h>

#include "cloud/gs/client/GSMetaRecord.h"
#include "cloud/gs/client/GSOps.h"
#include "tests/support/GsClientTest.h"

namespace tavo::test {
namespace {

// The initialiser runs before main, so the environment is registered before the first test needs
// the server; gtest owns the object and deletes it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

class GSListing : public GsClientTest {
 protected:
  // "kind path name" per record, in order; the listing's result first.
  std::vector<std::string> List(const std::string& path, uint32_t flags = 0, const std::string& bucket = "") {
    std::vector<std::string> out;
    CloudList::RecordList records;
    std::atomic<bool> keepGoing{true};
    auto client = MakeClient(bucket);
    // The result code goes in as text ahead of the records, so one comparison checks both, and a
    // listing that fails cannot pass for an empty one.
    out.push_back(std::to_string(
        GSOps::ListDirectory(*client->GetStorageClient(), "", Uri(path, bucket), records, keepGoing, flags, false)));
    for (const auto& r : records) out.push_back(std::string(1, r->kind) + " " + r->path + " " + r->name);
    return out;
  }
  using Lines = std::vector<std::string>;
};

TEST_F(GSListing, DirectoriesFilesAndTheirDotRecords) {
  ASSERT_TRUE(server_->CreateBucket("empty-bucket"));
  // "file" and "file2" share a prefix: a path without a trailing slash matches by prefix, and the
  // name is what follows it, so "file2" becomes "2", while the exact match keeps its whole name.
  // For "named" only the directory itself is found, and "a" below it is not listed.
  for (const char* name : {"sub/x/1", "sub/y/2", "marked/", "marked/f", "file", "file2", "named/a"}) Put(name, "");
  const struct {
    const char* path;
    Lines lines;
  } cases[] = {
      {"sub/", {"0", "D gs://tavo-bucket/sub/ .", "D gs://tavo-bucket/sub/x/ x", "D gs://tavo-bucket/sub/y/ y"}},
      {"marked/", {"0", "D gs://tavo-bucket/marked/ .", "F gs://tavo-bucket/marked/f f"}},
      {"file", {"0", "F gs://tavo-bucket/file file", "F gs://tavo-bucket/file2 2"}},
      {"named", {"0", "D gs://tavo-bucket/named/ ."}},
      {"nothing/", {"0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.path), c.lines) << c.path;
  // The root of an empty bucket still gets its "." record, whereas "nothing/" above, a prefix with
  // no objects, gets none; both answer 0.
  EXPECT_EQ(List("", 0, "empty-bucket"), (Lines{"0", "D gs://empty-bucket/ ."}));
}

TEST_F(GSListing, AMarkersDotRecordCarriesItsTimeAndMetadata) {
  auto marker = Put("m/", "");
  Put("m/f", "x");
  CloudList::RecordList records;
  std::atomic<bool> keepGoing{true};
  ASSERT_EQ(GSOps::ListDirectory(*MakeClient()->GetStorageClient(), "", Uri("m/"), records, keepGoing, 0, false), 0);
  ASSERT_EQ(records.size(), 2u);
  // The list holds base records, so the cast shows that the "." made from a marker is a full
  // metadata record.
  auto* dot = dynamic_cast<GSMetaRecord*>(records[0].get());
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(dot->name, ".");
  EXPECT_EQ(dot->mtimeMs, static_cast<uint64_t>(marker.updatedMs));
  EXPECT_EQ(dot->metadata.generation, marker.generation);
  EXPECT_EQ(dot->fullProjection, 1u);
}

TEST_F(GSListing, RecursiveListingsKeepInnerSlashes) {
  // "r/a/b/c" stays a single file record with no entries for "r/a/" or "r/a/b/", while the marker
  // "r/d/" becomes a directory whose name loses its slash.
  for (const char* name : {"r/a/b/c", "r/d/", "r/e"}) Put(name, "");
  EXPECT_EQ(List("r/", GSOps::kListRecursive),
            (Lines{"0", "D gs://tavo-bucket/r/ .", "F gs://tavo-bucket/r/a/b/c a/b/c", "D gs://tavo-bucket/r/d/ d",
                   "F gs://tavo-bucket/r/e e"}));
}

TEST_F(GSListing, AFailingSecondPageEmptiesTheOutputAndAnAbandonedListingKeepsIt) {
  // A GCS page holds at most 1000 objects, so the 1001st forces a second request. Numbering from
  // 10000 to 11000 keeps the names equally long.
  for (int i = 0; i < 1001; ++i) Put("p/k" + std::to_string(10000 + i), "");
  server_->Fault(R"({"kind": "status", "status": 503, "count": 10, "query": "pageToken"})");
  // The record put in beforehand shows that a failure clears what the caller already had in the
  // list, not just the first page's records.
  CloudList::RecordList records = {CloudList::MakeTransportRecord('F', "gs://tavo-bucket/old", "old", "", 0, 0)};
  std::atomic<bool> keepGoing{true};
  auto storage = MakeClient()->GetStorageClient();
  EXPECT_EQ(GSOps::ListDirectory(*storage, "", Uri("p/"), records, keepGoing, 0, false), -1);
  EXPECT_TRUE(records.empty());

  // Both endings return -1; here only the contents of the list tell an abandoned listing from a
  // failed one.
  keepGoing = false;
  records = {CloudList::MakeTransportRecord('F', "gs://tavo-bucket/old", "old", "", 0, 0)};
  EXPECT_EQ(GSOps::ListDirectory(*storage, "", Uri("p/"), records, keepGoing, 0, false), -1);
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace tavo::test
