// The consolidators on a fake file system: walk order, what each
// directory's step sees, how failures and stops end a pass, and how the
// flat listing is cut into directories as it arrives.
#include "consolidation/ConsolidationRunners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/MarkerConsolidation.h"
#include "tests/support/LogCapture.h"

using namespace consolidation;

namespace {

// The trailing slash lets the tests append this to a directory key: "a/" + kHidden is the key of
// the hidden folder itself, and anything added after it is an object inside that folder.
const std::string kHidden = std::string(kHiddenMetadataFolder) + "/";

class S3Parser : public IParseUri {
 public:
  CLOUDURI ParseUri(std::string_view text) override {
    std::string copy(text);
    return ParseS3Uri(copy);
  }
};

// The key's last character picks the record type: "a/b/" gives a 'D' record named "b" with time 0,
// "a/f" an 'F' record named "f" with mtimeMs. A key without a slash is its own name, because
// rfind's npos plus 1 wraps to 0. "a/x//" loses one slash only, so its name comes out empty.
CloudList::RecordPtr Rec(const std::string& key, uint64_t mtimeMs = 1000) {
  const bool directory = !key.empty() && key.back() == '/';
  std::string bare = directory ? key.substr(0, key.size() - 1) : key;
  const std::string name = bare.substr(bare.rfind('/') + 1);
  return CloudList::MakeTransportRecord(directory ? 'D' : 'F', "s3://b/" + key, name, "", 0,
                                        directory ? 0 : mtimeMs);
}

// Stands in for the marker store by noting calls instead of making them. HeadObject gives the one
// preset answer whatever the key, and heads keeps the order of the questions, so a test can prove
// both that a check was made and that it was left out.
class FakeMarkers : public MarkerStore {
 public:
  // The marker names built in the MarkerStep test pass the same 20 to MarkerName; keep the two
  // equal.
  int SplitAt() const override { return 20; }
  Presence HeadObject(const std::string&, const std::string& key) override {
    heads.push_back(key);
    return presence;
  }
  void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& del, const std::vector<CLOUDURI>& create, int) override {
    ++updates;
    deleted += del.size();
    created += create.size();
  }
  Presence presence = Presence::kExists;
  std::vector<std::string> heads;
  int updates = 0;
  size_t deleted = 0, created = 0;
};

struct Step {
  std::string directory;
  std::vector<std::string> records, hidden;
  std::map<std::string, uint64_t> mtimes;
};

// Serves both kinds of consolidator from two separate data sets: the recursive ones read tree
// through FetchAttributeRecords, the flat one reads flat through FillConsolidationListing, which
// passes this object on as the page source. A test fills only the set its consolidator uses.
class FakeHost : public ConsolidationHost, public ListingPageSource {
 public:
  IParseUri& Parser() override { return parser; }
  std::string ToUriString(const std::string& root) override { return root; }
  bool HasClient(const std::string&) override { return true; }
  // operator[] adds an empty entry for an unknown path, so a directory the test never registered
  // lists as empty rather than failing. The lists hold pointers, so the caller gets the very
  // records kept in tree, and a change made through them would show up here.
  void FetchAttributeRecords(const std::string& path, Listing& listing, Listing& hidden) override {
    listing = tree[path].first;
    hidden = tree[path].second;
  }
  bool AttributeConsolidationCleanupFromRecords(const std::string& directory, const Listing& listing,
                                                const Listing& hidden, uint64_t, uint64_t) override {
    // With a gate, the consumer's step waits until the producer is held
    // there, so the producer is always stopped at the same page.
    if (gateAtPage != ~size_t{0})
      for (int i = 0; i < 10000 && !producerAtGate; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The step is stored before the result is decided, so a directory whose step fails still
    // appears in StepOrder.
    Step step{directory, {}, {}, {}};
    for (const auto& r : listing) step.records.push_back(r->path.substr(7)), step.mtimes[r->path.substr(7)] = r->mtimeMs;
    for (const auto& r : hidden) step.hidden.push_back(r->path.substr(7));
    steps.push_back(step);
    return directory != failing;
  }
  int FillConsolidationListing(const std::string& uri, ConsolidationListingQueue& queue) override {
    // Must be set before the listing starts, because ListPage asks this queue whether the consumer
    // has ended while it is held at the gate.
    queue_ = &queue;
    return ListIntoQueue(*this, uri, queue);
  }
  std::shared_ptr<MarkerStore> MarkerStoreFor(const std::string&) override { return markers; }

  // The continuation is the decimal index of the next record, empty for the first page. With 3
  // records and pageSize 2, the first page holds records 0 and 1 and returns "2" with more set,
  // since 2 < 3; the second holds record 2 and clears more, since 4 is not below 3.
  bool ListPage(const std::string&, std::string& continuation, Listing& page, bool& more) override {
    const size_t start = continuation.empty() ? 0 : std::stoul(continuation);
    // Checked before the page is counted, so failAtPage = 3 means three good pages and then a
    // failure.
    if (pagesServed == failAtPage) return false;
    if (pagesServed >= gateAtPage) {
      // Held until the consumer has ended, so the test sees where the
      // producer stops.
      producerAtGate = true;
      // Gives up after 10000 sleeps of a millisecond, so a consumer that never ends makes the test
      // fail instead of hang. The flag has to be raised before this loop: the consumer's step is
      // waiting for it, and the two would otherwise wait for each other until both loops ran out.
      for (int i = 0; i < 10000 && !queue_->ConsumerEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counted after the wait, so the page held at the gate is still served: gateAtPage = 5 ends
    // with pagesServed at 6.
    ++pagesServed;
    for (size_t i = start; i < flat.size() && i < start + pageSize; ++i) page.push_back(flat[i]);
    more = start + pageSize < flat.size();
    continuation = std::to_string(start + pageSize);
    return true;
  }

  // Registers a directory for the recursive walk. Its own "." record always comes first, so the
  // children start at index 1 of the listing; hidden objects go into the separate second list.
  void Directory(const std::string& key, std::vector<std::string> children, std::vector<std::string> hidden = {}) {
    auto& [listing, hiddenListing] = tree["s3://b/" + key];
    listing.push_back(CloudList::MakeTransportRecord('D', "s3://b/" + key, ".", "", 0, 0));
    for (const auto& c : children) listing.push_back(Rec(c));
    for (const auto& h : hidden) hiddenListing.push_back(Rec(h));
  }
  std::vector<std::string> StepOrder() const {
    std::vector<std::string> order;
    for (const auto& s : steps) order.push_back(s.directory.substr(7));
    return order;
  }

  S3Parser parser;
  std::map<std::string, std::pair<Listing, Listing>> tree;
  std::vector<Step> steps;
  std::string failing;
  // Shared, so the test can set the presence and read the counts through the same object the
  // consolidator gets from MarkerStoreFor.
  std::shared_ptr<FakeMarkers> markers = std::make_shared<FakeMarkers>();
  Listing flat;
  size_t pageSize = 1000;
  size_t pagesServed = 0;
  // The largest size_t is never reached by pagesServed, so by default no page fails and, with the
  // same value below, none is held.
  size_t failAtPage = ~size_t{0};
  size_t gateAtPage = ~size_t{0};
  // Atomic because the producer sets it while the consumer's step polls it from another thread.
  std::atomic<bool> producerAtGate{false};
  ConsolidationListingQueue* queue_ = nullptr;
};

void SetFlat(FakeHost& host, const std::vector<std::string>& keys) {
  for (const auto& k : keys) host.flat.push_back(Rec(k));
}

}  // namespace

// Siblings keep the listing's order, so a/c/ comes before a/b/, and a/b/d/ is finished before
// a/b/. The hidden folder is registered with a child of its own, which would produce a step if the
// walk went in. The child "a/x//", whose name is empty, gets no step either.
TEST(RecursiveConsolidator, ChildrenBeforeParentsSiblingsInListingOrder) {
  FakeHost host;
  host.Directory("a/", {"a/c/", "a/b/", "a/f", "a/" + kHidden, "a/x//"});
  host.Directory("a/c/", {"a/c/g"});
  host.Directory("a/b/", {"a/b/d/"});
  host.Directory("a/b/d/", {});
  host.Directory("a/" + kHidden, {"a/" + kHidden + "never"});
  // The last argument is the stop check; nullptr leaves the walk with nothing that could interrupt
  // it.
  ClientFSRecursiveAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  EXPECT_TRUE(consolidator.Run("s3://b/a/"));
  EXPECT_EQ(host.StepOrder(), (std::vector<std::string>{"a/c/", "a/b/d/", "a/b/", "a/"}));
}

// Directory records arrive with time 0. In the parent's step a sub-directory with something below
// it must carry 1 instead, and one with nothing must keep 0.
TEST(RecursiveConsolidator, PrefixOnlyChildWithRecordsCountsAsLive) {
  FakeHost host;
  host.Directory("a/", {"a/full/", "a/empty/"});
  host.Directory("a/full/", {"a/full/f"});
  // The bare lookup creates the entry with two empty lists, without the "." record that Directory
  // would add.
  host.tree["s3://b/a/empty/"];  // nothing below it
  ClientFSRecursiveAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  ASSERT_TRUE(consolidator.Run("s3://b/a/"));
  // The root's step runs last, so back() is the step of a/.
  const Step& parent = host.steps.back();
  EXPECT_EQ(parent.mtimes.at("a/full/"), 1u);
  EXPECT_EQ(parent.mtimes.at("a/empty/"), 0u);
  // The metadata cache's own record is not changed.
  EXPECT_EQ(host.tree["s3://b/a/"].first[1]->mtimeMs, 0u);
}

// A prefix below which only hidden folders hold objects (a removed
// directory's leftovers) is live for its parent only when the directory's
// own object is there; a failed check ends the walk before the parent's step.
TEST(RecursiveConsolidator, ChildWithOnlyHiddenObjectsIsLiveOnlyWithItsOwnObject) {
  using Presence = MarkerStore::Presence;
  const std::string left = kHidden + "S/left";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> below;  // directory, its children
    Presence presence;
    bool succeeds;
    uint64_t mtime;  // of a/c/ in a/'s step
    std::vector<std::string> heads;
  };
  // heads shows when the store is asked. In the sub-directory case a/c/x/ is checked first and
  // found missing, which leaves a/c/ with nothing live, so a/c/ is checked as well and ends with
  // time 0. The last two cases preset kMissing but expect no check at all: a file, or an own
  // record without leftovers, already settles it.
  const std::vector<Case> cases = {
      {"leftovers, removed", {{"a/c/", {"a/c/" + kHidden}}}, Presence::kMissing, true, 0, {"a/c/"}},
      {"leftovers, own object", {{"a/c/", {"a/c/" + kHidden}}}, Presence::kExists, true, 1, {"a/c/"}},
      {"leftovers, check fails", {{"a/c/", {"a/c/" + kHidden}}}, Presence::kUnknown, false, 0, {"a/c/"}},
      {"only a removed sub-directory's leftovers",
       {{"a/c/", {"a/c/x/"}}, {"a/c/x/", {"a/c/x/" + kHidden}}},
       Presence::kMissing,
       true,
       0,
       {"a/c/x/", "a/c/"}},
      {"a file beside the leftovers", {{"a/c/", {"a/c/" + kHidden, "a/c/f"}}}, Presence::kMissing, true, 1, {}},
      {"own object alone", {{"a/c/", {}}}, Presence::kMissing, true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.markers->presence = c.presence;
    host.Directory("a/", {"a/c/"});
    // Only the first child is looked at to decide whether a leftover is needed, so a case must
    // list the hidden folder first.
    for (const auto& [directory, children] : c.below) {
      // A directory that lists its hidden folder has the leftover in it.
      const bool hidden = !children.empty() && children[0].find(kHidden) != std::string::npos;
      host.Directory(directory, children, hidden ? std::vector<std::string>{directory + left} : std::vector<std::string>{});
    }
    ClientFSRecursiveAttributeConsolidator consolidator(host, 3600, 300, nullptr);
    EXPECT_EQ(consolidator.Run("s3://b/a/"), c.succeeds);
    EXPECT_EQ(host.markers->heads, c.heads);
    // The child's step has been recorded by the time its check fails, which is why back() has an
    // element to read. The expected mtime has no meaning here, as a/ never gets its step.
    if (!c.succeeds) {
      EXPECT_NE(host.StepOrder().back(), "a/");
      continue;
    }
    ASSERT_EQ(host.StepOrder().back(), "a/");
    EXPECT_EQ(host.steps.back().mtimes.at("a/c/"), c.mtime);
  }
}

TEST(RecursiveConsolidator, FailureOrStopEndsTheWalk) {
  {
    FakeHost host;
    host.Directory("a/", {"a/b/", "a/c/"});
    host.Directory("a/b/", {"a/b/f"});
    host.Directory("a/c/", {"a/c/f"});
    host.failing = "s3://b/a/b/";
    tavo::test::LogCapture log;
    ClientFSRecursiveAttributeConsolidator consolidator(host, 3600, 300, nullptr);
    EXPECT_FALSE(consolidator.Run("s3://b/a/"));
    EXPECT_EQ(host.StepOrder(), std::vector<std::string>{"a/b/"});
    EXPECT_TRUE(log.Contains("Consolidation routine failed for dir s3://b/a/b/"));
  }
  {
    FakeHost host;
    host.Directory("a/", {"a/b/", "a/c/"});
    host.Directory("a/b/", {"a/b/f"});
    host.Directory("a/c/", {"a/c/f"});
    tavo::test::LogCapture log;
    // Turns true once a/b/ has had its step, so the walk is interrupted on reaching a/c/ and the
    // log names that directory. Here a stop makes Run return false, unlike in the flat
    // consolidator.
    ClientFSRecursiveAttributeConsolidator consolidator(host, 3600, 300, [&] { return host.steps.size() == 1; });
    EXPECT_FALSE(consolidator.Run("s3://b/a/"));
    EXPECT_EQ(host.StepOrder(), std::vector<std::string>{"a/b/"});
    EXPECT_TRUE(log.Contains("AC Thread asked to stop : Recursive consolidation interrupted in s3://b/a/c/"));
  }
}

// Any failed existence check used to clear every marker of the directory.
TEST(MarkerStep, OnlyAMissingDirectoryLosesItsMarkers) {
  struct Case {
    MarkerStore::Presence presence;
    bool succeeds;
    size_t deleted;
  } cases[] = {
      {MarkerStore::Presence::kMissing, true, 2},
      {MarkerStore::Presence::kUnknown, false, 0},
      {MarkerStore::Presence::kExists, true, 1},  // the unlisted "+" only; the young "-" stays
  };
  // The two markers differ in their sign only by design: a missing directory loses both, an
  // unknown answer deletes nothing and fails the run, and an existing directory loses just the "+"
  // one. In each case the store is asked exactly once.
  for (const Case& c : cases) {
    FakeHost host;
    host.markers->presence = c.presence;
    // Only the hidden folder is listed below "gone/".
    host.Directory("gone/", {}, {"gone/" + kHidden + "d/+" + MarkerName("x", 20),
                                 "gone/" + kHidden + "d/-" + MarkerName("y", 20)});
    // Drops the "." record that Directory added, so only the hidden markers speak for the
    // directory.
    host.tree["s3://b/gone/"].first.clear();
    // A fixed clock keeps the markers' age independent of when the test runs.
    FixedConsolidationClock clock(2000);  // the markers are a few seconds old
    ClientFSRecursiveMarkersOnlyConsolidator consolidator(host, 3600, 300, nullptr, clock);
    EXPECT_EQ(consolidator.Run("s3://b/gone/"), c.succeeds) << static_cast<int>(c.presence);
    EXPECT_EQ(host.markers->heads, std::vector<std::string>{"gone/"});
    EXPECT_EQ(host.markers->deleted, c.deleted) << static_cast<int>(c.presence);
  }
}

// Without hidden records there is neither an existence check nor an update nor a log line about
// markers, yet the attribute step must still run once.
TEST(MarkerStep, NothingToDoMakesNoUpdate) {
  FakeHost host;
  host.Directory("a/", {"a/f"});
  tavo::test::LogCapture log;
  ClientFSRecursiveMarkersAndAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  EXPECT_TRUE(consolidator.Run("s3://b/a/"));
  EXPECT_EQ(host.markers->updates, 0);
  EXPECT_TRUE(host.markers->heads.empty());
  EXPECT_FALSE(log.Contains("Marker consolidation of"));
  EXPECT_EQ(host.steps.size(), 1u);
}

TEST(FlatConsolidator, CutsTheListingIntoDirectoriesChildrenFirst) {
  // The eight keys arrive as eight pages, four pages or one, so directory changes fall both inside
  // a page and at its edge. The batches must come out the same.
  for (size_t pageSize : {1u, 2u, 1000u}) {
    FakeHost host;
    host.pageSize = pageSize;
    SetFlat(host, {"a/", "a/" + kHidden + "M/m1", "a/b/", "a/b/" + kHidden + "x", "a/b/y", "a/b/z", "a/c/w", "a/x"});
    ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr);
    ASSERT_TRUE(consolidator.Run("s3://b/a/")) << pageSize;
    ASSERT_EQ(host.StepOrder(), (std::vector<std::string>{"a/b/", "a/c/", "a/"})) << pageSize;
    EXPECT_EQ(host.steps[0].records, (std::vector<std::string>{"a/b/", "a/b/y", "a/b/z"}));
    EXPECT_EQ(host.steps[0].hidden, std::vector<std::string>{"a/b/" + kHidden + "x"});
    EXPECT_EQ(host.steps[1].records, std::vector<std::string>{"a/c/w"});
    // a/c/ has no object in the listing, yet the root's batch must hold a record for it beside the
    // listed a/b/.
    EXPECT_EQ(host.steps[2].records, (std::vector<std::string>{"a/", "a/b/", "a/c/", "a/x"}));
    EXPECT_EQ(host.steps[2].hidden, std::vector<std::string>{"a/" + kHidden + "M/m1"});
    EXPECT_EQ(host.steps[2].directory, "s3://b/a/");
  }
}

// A root without an object of its own, and directories known only as
// prefixes several levels deep: each batch still carries its own
// directory and its sub-directories.
TEST(FlatConsolidator, PrefixOnlyLevelsGetTheirOwnBatches) {
  FakeHost host;
  host.pageSize = 2;
  SetFlat(host, {"a/b/c/d", "a/b/x", "a/y"});
  // The move from a/b/c/d to a/b/x closes a/b/c/, and a/y closes a/b/; the root closes with the
  // end of the listing. None of the three has an object, so no batch holds its own directory, but
  // each parent receives its sub-directory.
  ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  ASSERT_TRUE(consolidator.Run("s3://b/a/"));
  ASSERT_EQ(host.StepOrder(), (std::vector<std::string>{"a/b/c/", "a/b/", "a/"}));
  EXPECT_EQ(host.steps[0].records, std::vector<std::string>{"a/b/c/d"});
  EXPECT_EQ(host.steps[1].records, (std::vector<std::string>{"a/b/c/", "a/b/x"}));
  EXPECT_EQ(host.steps[2].records, (std::vector<std::string>{"a/b/", "a/y"}));
}

TEST(FlatConsolidator, EmptyRootEndsWithTheListing) {
  FakeHost host;
  // ListPage answers with a single empty page and no more to come, which must count as success
  // without any step.
  ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  EXPECT_TRUE(consolidator.Run("s3://b/a/"));
  EXPECT_TRUE(host.steps.empty());
}

// The listing used to run on into memory after the consumer had ended.
TEST(FlatConsolidator, FailureOrStopEndsTheListingAtItsNextPage) {
  // One record to a page makes nine pages. The third, a/c/w, shows that a/b/ is complete, so its
  // step can start before the producer is held at page index 5. After the consumer ends, that page
  // is served and the remaining three must not be requested. Moving the gate before a/c/w would
  // leave the consumer with no finished directory.
  const std::vector<std::string> keys = {"a/b/y", "a/b/z", "a/c/w", "a/x", "a/x1", "a/x2", "a/x3", "a/x4", "a/x5"};
  {
    FakeHost host;
    host.pageSize = 1;
    host.gateAtPage = 5;
    host.failing = "s3://b/a/b/";
    SetFlat(host, keys);
    tavo::test::LogCapture log;
    ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr);
    EXPECT_FALSE(consolidator.Run("s3://b/a/"));
    EXPECT_TRUE(log.Contains("Cleanup-consolidation failed to process s3://b/a/b/, exiting"));
    EXPECT_EQ(host.pagesServed, 6u);
    EXPECT_EQ(host.StepOrder(), std::vector<std::string>{"a/b/"});
  }
  {
    FakeHost host;
    host.pageSize = 1;
    host.gateAtPage = 5;
    SetFlat(host, keys);
    tavo::test::LogCapture log;
    ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, [&] { return !host.steps.empty(); });
    // A requested stop counts as success here, whereas the recursive walk reports it as false.
    EXPECT_TRUE(consolidator.Run("s3://b/a/"));
    EXPECT_TRUE(log.Contains("AC Thread asked to stop : Flat consolidation interrupted"));
    EXPECT_EQ(host.pagesServed, 6u);
  }
}

TEST(FlatConsolidator, FailedPageProcessesNoUnfinishedDirectory) {
  FakeHost host;
  host.pageSize = 1;
  // The first three records arrive and the fourth page fails, so a/x is never seen. The test
  // expects no step at all, not even for a/b/, whose records had come in.
  host.failAtPage = 3;
  SetFlat(host, {"a/b/y", "a/b/z", "a/c/w", "a/x"});
  ClientFSFlatAttributeConsolidator consolidator(host, 3600, 300, nullptr);
  EXPECT_FALSE(consolidator.Run("s3://b/a/"));
  EXPECT_TRUE(host.steps.empty());
}

// A directory of more records than the producer may get ahead of the
// consumer is taken only once the listing has passed it: the producer used
// to wait for room for ever, and the pass hung on its first large folder.
TEST(FlatListing, BackPressureWaitEndsAndTheListingGoesOn) {
  FakeHost host;
  host.pageSize = 1;
  SetFlat(host, {"a/x1", "a/x2", "a/x3", "a/x4"});
  // Nothing takes records from this queue, so the producer can only go on if its wait for room
  // ends by itself.
  ConsolidationListingQueue queue(host.parser, 1, std::chrono::milliseconds(1));
  tavo::test::LogCapture log;
  // launch::async forces a separate thread, which lets the test wait with a limit. The future's
  // destructor also waits for that thread, so a stuck producer has to be released before the test
  // can end.
  auto listing = std::async(std::launch::async, [&] { return ListIntoQueue(host, "s3://b/a/", queue); });
  // A safety net, not a measure: a producer still waiting is let go as if
  // the consumer had ended, and the listing then reports 1.
  if (listing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) queue.MarkConsumerEnded();
  EXPECT_EQ(listing.get(), 0);
  EXPECT_EQ(host.pagesServed, 4u);
  EXPECT_TRUE(log.Contains("Done fetching s3://b/a/ got 4 results. There are 4 records stored in total. "));
}
