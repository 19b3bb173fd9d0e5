// Consolidation's object work on moto and the RADOS gateway through the
// fault proxy: a flat pass writes the merged table and removes what it
// merged, its first object is tried up to 64 times and one that fails past
// them deletes nothing, the table's other objects go out side by side, and
// the marker step clears markers only when the directory's HeadObject says
// "no such key". Retries do not sleep here.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "consolidation/AttributeRecordParsing.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidatedAttributes.h"
#include "consolidation/MarkerConsolidation.h"
#include "consolidation/S3ConsolidationStores.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3Servers.h"

namespace tavo::test {
namespace {

using namespace consolidation;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);
const std::string kHidden = std::string(kHiddenMetadataFolder) + "/";

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The file system's side of a pass, over the test bucket's client.
class BucketHost : public ConsolidationHost {
 public:
  BucketHost(std::shared_ptr<S3Client> client, IParseUri& parser, const ConsolidationClock& clock)
      : client_(client), parser_(parser), clock_(clock), source_(client, parser) {}
  IParseUri& Parser() override { return parser_; }
  std::string ToUriString(const std::string& root) override { return root; }
  bool HasClient(const std::string&) override { return true; }
  void FetchAttributeRecords(const std::string& path, Listing& listing, Listing& hidden) override {
    (void)List(path, listing, hidden);
  }
  bool AttributeConsolidationCleanupFromRecords(const std::string& directory, const Listing& listing,
                                                const Listing& hidden, uint64_t period, uint64_t offset) override {
    S3ConsolidationObjectStore store(client_, parser_, [this](const std::string& d, Listing& l, Listing& h) {
      return List(d, l, h);
    });
    DirectoryCleanupSettings settings;
    settings.period = period;
    settings.offset = offset;
    settings.splitAt = client_->credentials.split_at;
    settings.maxPathSize = maxPathSize != 0 ? maxPathSize : client_->credentials.max_path_size;
    return consolidation::AttributeConsolidationCleanupFromRecords(directory, listing, hidden, settings, parser_,
                                                                   store, clock_);
  }
  int FillConsolidationListing(const std::string& uri, ConsolidationListingQueue& queue) override {
    return ListIntoQueue(source_, uri, queue);
  }
  std::shared_ptr<MarkerStore> MarkerStoreFor(const std::string&) override {
    return std::make_shared<S3MarkerStore>(client_);
  }

  // Everything below the directory, split into its hidden folder and the rest.
  bool List(const std::string& directory, Listing& listing, Listing& hidden) {
    std::string continuation;
    Listing all;
    bool more = true;
    while (more)
      if (!source_.ListPage(directory, continuation, all, more)) return false;
    for (auto& record : all) (record->path.find(kHidden) != std::string::npos ? hidden : listing).push_back(record);
    return true;
  }

  int maxPathSize = 0;  // of the names of a new table; 0: the bucket's

 private:
  std::shared_ptr<S3Client> client_;
  IParseUri& parser_;
  const ConsolidationClock& clock_;
  S3FlatListingSource source_;
};

class S3Consolidation : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    SetDefaultRetryHooksForTesting(&retries_);
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    S3BucketClientTest::TearDown();
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  // Files with a single-attribute payload each, in "dir/".
  void WriteTwoAttributeRecords(int files = 2) {
    std::vector<std::string> keys;
    const std::string hidden = "dir/" + kHidden;
    for (int i = 1; i <= files; ++i) {
      const std::string name = "dir/f" + std::to_string(i);
      keys.push_back(name);
      AttributeCacheEntry e;
      e.uid = e.gid = -1;
      e.key = Hash128ToBytes(EntryPathHash(name));
      e.mode = 0640 + i - 1;
      e.presence = kAttrMode;
      for (const auto& [folder, part] : EncodeSingleAttributeRecord(e, hidden.size(), 20, 1024, false))
        keys.push_back(hidden + folder + part);
    }
    PutEmpty(keys);
  }
  std::vector<std::string> KeysBelow(const std::string& prefix) {
    BucketHost host(bucketClient_, manager_, clock_);
    Listing listing, hidden;
    EXPECT_TRUE(host.List(Uri(prefix), listing, hidden));
    std::vector<std::string> keys;
    for (const auto& records : {listing, hidden})
      for (const auto& r : records)
        if (r->name != ".") keys.push_back(r->path.substr(Uri("").size()));  // not the listed directory itself
    return keys;
  }
  size_t CountWith(const std::string& prefix, const std::string& text) {
    size_t n = 0;
    for (const auto& k : KeysBelow(prefix)) n += k.find(text) != std::string::npos;
    return n;
  }
  std::map<std::string, AttributeCacheEntry> Parse() {
    BucketHost host(bucketClient_, manager_, clock_);
    Listing listing, hidden;
    EXPECT_TRUE(host.List(Uri("dir/"), listing, hidden));
    std::map<std::string, std::string> acls;
    RecordVector groups;
    return ParseRecords(manager_, hidden, listing, acls, groups, "dir", nullptr, nullptr);
  }
  bool Pass(int maxPathSize = 0) {
    BucketHost host(bucketClient_, manager_, clock_);
    host.maxPathSize = maxPathSize;
    ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr, clock_);
    return consolidator.Run(Uri("dir/"));
  }
  // PUT requests with a body: the first object of a new table.
  int PutsWithABody() {
    int n = 0;
    for (const auto& r : Requests())
      if (r["method"] == "PUT" && r["headers"].value("content-length", "0") != "0") ++n;
    return n;
  }

  RecordingRetryHooks retries_;

  // Two hours on: everything written now is older than the cut-off.
  FixedConsolidationClock clock_{Now() + 7200};
};

TEST_P(S3Consolidation, FlatPassWritesTheTableAndRemovesItsSources) {
  WriteTwoAttributeRecords();
  const auto before = Parse();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(Pass());
  EXPECT_GE(CountWith("dir/", kHidden + "M/"), 1u);
  EXPECT_EQ(KeysBelow("dir/").size(), 2 + CountWith("dir/", kHidden + "M/"));  // the files and the table only
  const auto after = Parse();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [key, entry] : before) EXPECT_EQ(after.at(key).mode, entry.mode);
}

// Nothing a pass merged goes before the first object of its table
// exists, so that object is worth a long wait: it used to get two
// attempts, and a short outage of the server undid the whole pass.
TEST_P(S3Consolidation, FirstObjectSucceedsOnItsSixtyFourthAttempt) {
  WriteTwoAttributeRecords();
  proxy_->Inject(R"({"kind":"status","status":503,"method":"PUT","body_over":0,"count":63})");
  ASSERT_TRUE(Pass());
  proxy_->Clear();
  EXPECT_EQ(PutsWithABody(), 64);
  EXPECT_EQ(retries_.Count("S3ClientFS::ProcessRecords::PutObject"), 63);
  EXPECT_GE(CountWith("dir/", kHidden + "M/"), 1u);
  EXPECT_EQ(Parse().size(), 2u);
}

// A table too long for one name is spread over several empty objects;
// they used to be created one after another, each waiting for the last.
TEST_P(S3Consolidation, RemainingObjectsOfATableGoOutSideBySide) {
  constexpr int kFiles = 12;
  WriteTwoAttributeRecords(kFiles);
  constexpr int kTogether = 3;
  proxy_->Inject(R"({"kind":"gather","parties":3,"seconds":20,"method":"PUT","header":{"content-length":"0"},)"
                 R"("count":3})");
  ASSERT_TRUE(Pass(/*maxPathSize=*/64));
  EXPECT_EQ(nlohmann::json::parse(proxy_->Stats())["gathered"], kTogether);
  proxy_->Clear();
  const auto after = Parse();
  ASSERT_EQ(after.size(), static_cast<size_t>(kFiles)) << "the table joins from its objects";
}

TEST_P(S3Consolidation, FailedFirstPutDeletesNothingAndTheNextPassSucceeds) {
  WriteTwoAttributeRecords();
  const size_t objects = KeysBelow("dir/").size();
  proxy_->Inject(R"({"kind":"status","status":503,"method":"PUT","count":-1})");
  EXPECT_FALSE(Pass());
  proxy_->Clear();
  EXPECT_EQ(PutsWithABody(), 64) << "every attempt of the first object";
  EXPECT_EQ(KeysBelow("dir/").size(), objects);
  EXPECT_EQ(CountWith("dir/", kHidden + "M/"), 0u);
  ASSERT_TRUE(Pass());
  EXPECT_GE(CountWith("dir/", kHidden + "M/"), 1u);
}

TEST_P(S3Consolidation, MarkersOfAMissingDirectoryGoOnlyOnNoSuchKey) {
  // "gone/" has no object of its own, only markers in its hidden folder.
  const std::string markers = "gone/" + kHidden + "d/";
  PutEmpty({markers + "+" + MarkerName("x", bucketClient_->credentials.split_at),
            markers + "-" + MarkerName("y", bucketClient_->credentials.split_at)});
  BucketHost host(bucketClient_, manager_, clock_);
  {
    proxy_->Inject(R"({"kind":"status","status":403,"method":"HEAD","count":1})");
    ClientFSRecursiveMarkersOnlyConsolidator consolidator(host, 3600, 300, nullptr, clock_);
    EXPECT_FALSE(consolidator.Run(Uri("gone/")));
    proxy_->Clear();
    EXPECT_EQ(KeysBelow("gone/").size(), 2u);
  }
  {
    ClientFSRecursiveMarkersOnlyConsolidator consolidator(host, 3600, 300, nullptr, clock_);
    EXPECT_TRUE(consolidator.Run(Uri("gone/")));
    EXPECT_EQ(KeysBelow("gone/").size(), 0u);
  }
}

TAVO_S3_SERVERS(S3Consolidation);

}  // namespace
}  // namespace tavo::test
