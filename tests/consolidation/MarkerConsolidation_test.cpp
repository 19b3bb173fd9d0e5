// Directory markers: their keys, which marker of a name is current, and
// what a pass and a listing make of listed sub-directories.
#include "consolidation/MarkerConsolidation.h"

#include <gtest/gtest.h>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "tests/support/LogCapture.h"

using namespace consolidation;

namespace {

// The folder name with its closing slash, ready to stand between a parent prefix and "d/".
const std::string kHidden = std::string(kHiddenMetadataFolder) + "/";
// A fixed present, so that marker ages can be set to the exact second.
constexpr uint64_t kNow = 1800000000;
// Names are built and expected with the same interval, because it decides where slashes fall in a
// marker name.
constexpr int kSplit = 20;

class S3Parser : public IParseUri {
 public:
  CLOUDURI ParseUri(std::string_view text) override {
    std::string copy(text);
    return ParseS3Uri(copy);
  }
};

// The key must end in a slash, since its last character is dropped unseen. "a/live/" gives the
// name "live"; for "a/" no slash is left, rfind returns npos, and npos + 1 = 0 keeps the whole
// "a". Seconds become the milliseconds that records hold.
CloudList::RecordPtr Dir(const std::string& key, uint64_t mtimeSeconds) {
  const std::string name = key.substr(0, key.size() - 1).substr(key.substr(0, key.size() - 1).rfind('/') + 1);
  return CloudList::MakeTransportRecord('D', "s3://b/" + key, name, "", 0, mtimeSeconds * 1000);
}

// A marker object of sub-directory `name` in the hidden folder of `parent`.
CloudList::RecordPtr Marker(const std::string& parent, const std::string& name, char sign, uint64_t seconds) {
  // The sign stands directly before the encoded name, so the "+" and "-" markers of one directory
  // differ in a single character.
  return CloudList::MakeTransportRecord('F', "s3://b/" + parent + kHidden + "d/" + sign + MarkerName(name, kSplit), "",
                                        "", 0, seconds * 1000);
}

// Leaves out the bucket and keeps the order, so tests that compare the result directly also check
// the order.
std::vector<std::string> Keys(const std::vector<CLOUDURI>& uris) {
  std::vector<std::string> keys;
  for (const CLOUDURI& uri : uris) keys.push_back(uri.prefix + uri.name);
  return keys;
}

// The key that Marker gives its record, without the scheme and bucket, for comparison with Keys.
std::string MarkerKey(const std::string& parent, const std::string& name, char sign) {
  return parent + kHidden + "d/" + sign + MarkerName(name, kSplit);
}

}  // namespace

TEST(MarkerFolderPath, EntriesAndDirectories) {
  struct Case {
    std::string prefix, name;
    // With true, the last component is returned and removed from the URI: "a/b/c/" yields "c" and
    // leaves the marker folder of "a/b/". With false, the prefix is kept as the parent and the
    // name stays in place.
    bool entry;
    std::string result, prefixAfter, nameAfter;
  } cases[] = {
      {"a/b/c/", "", true, "c", "a/b/" + kHidden + "d/", ""},
      {"c/", "", true, "c", kHidden + "d/", ""},
      {"a/", "f", true, "f", "a/" + kHidden + "d/", ""},
      {"a/b/", "x", false, "x", "a/b/" + kHidden + "d/", "x"},
      {"/", "", false, "", kHidden + "d/", ""},
  };
  for (const Case& c : cases) {
    // A new URI for each case, because the call rewrites prefix and name in place.
    CLOUDURI uri;
    uri.prefix = c.prefix;
    uri.name = c.name;
    EXPECT_EQ(MarkerFolderPath(uri, c.entry), c.result) << c.prefix << c.name;
    EXPECT_EQ(uri.prefix, c.prefixAfter) << c.prefix << c.name;
    EXPECT_EQ(uri.name, c.nameAfter) << c.prefix << c.name;
  }
}

TEST(BuildMarkerPair, NamesBothSignsAndRefusesTheRoot) {
  S3Parser parser;
  CLOUDURI plus, minus;
  ASSERT_EQ(BuildMarkerPair(parser.ParseUri("s3://b/a/c/"), plus, minus, kSplit), 0);
  EXPECT_EQ(plus.prefix + plus.name, MarkerKey("a/", "c", '+'));
  EXPECT_EQ(minus.prefix + minus.name, MarkerKey("a/", "c", '-'));
  EXPECT_EQ(plus.bucket, "b");
  // The root has no name to mark. The call returns -1 but still fills both URIs, leaving bare
  // signs as names, so a caller must check the result before using them.
  ASSERT_EQ(BuildMarkerPair(parser.ParseUri("s3://b/"), plus, minus, kSplit), -1);
  EXPECT_EQ(plus.name, "+");
  EXPECT_EQ(minus.name, "-");
}

TEST(CollectMarkers, NewestOfANameIsCurrentWhateverTheSign) {
  S3Parser parser;
  tavo::test::LogCapture log;
  const Listing hidden = {
      Marker("a/", "x", '+', 100), Marker("a/", "x", '-', 200),  // older "+" is obsolete
      Marker("a/", "y", '+', 300), Marker("a/", "y", '-', 300),  // same second: the last listed counts
      CloudList::MakeTransportRecord('F', "s3://b/a/" + kHidden + "d/+", "", "", 0, 0),
  };
  std::vector<CLOUDURI> obsolete;
  NewestMarkers newest;
  std::set<std::string> keys;
  // The outputs are filled even though the call returns false here.
  EXPECT_FALSE(CollectMarkers("a/", parser, hidden, obsolete, newest, &keys));
  EXPECT_TRUE(log.Contains("Consolidating [a/] marker name + is not valid. Will be ignored"));
  // Only x loses a marker. The two y markers share a second, so the later listed one becomes
  // current, but the other is not reported as obsolete.
  EXPECT_EQ(Keys(obsolete), std::vector<std::string>{MarkerKey("a/", "x", '+')});
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_FALSE(newest.at(MarkerName("x", kSplit)).live);
  EXPECT_FALSE(newest.at(MarkerName("y", kSplit)).live);
  EXPECT_EQ(newest.at(MarkerName("x", kSplit)).timeSeconds, 200u);
  // Both markers of x and of y are counted, current or not; the bare "+" is left out.
  EXPECT_EQ(keys.size(), 4u);
}

TEST(ConsolidateMarkers, EveryListedSubDirectoryGetsOneCurrentMarker) {
  S3Parser parser;
  FixedConsolidationClock clock(kNow);
  // A nonzero time stands for a directory with an object of its own, which makes it live. "dead"
  // has time 0 and no marker, so it is given a "-".
  const Listing listing = {Dir("a/", 0), Dir("a/live/", 50), Dir("a/fixed/", 50), Dir("a/dead/", 0)};
  const Listing hidden = {
      Marker("a/", "live", '-', 10),                           // own object but "-": flips to "+"
      Marker("a/", "fixed", '+', 10),                          // already right
      Marker("a/", "gone-old", '-', kNow - 432001),            // unlisted dead marker past its keep time
      Marker("a/", "gone-young", '-', kNow - 432000),          // kept
      Marker("a/", "gone-live", '+', kNow),                    // unlisted live marker: at once
  };
  std::vector<CLOUDURI> toDelete, toCreate;
  std::set<std::string> keys;
  EXPECT_TRUE(ConsolidateMarkers("s3://b/a/", parser, listing, hidden, toDelete, toCreate, keys, kSplit, clock));
  // New markers follow the order of the listing. "fixed" is absent because its "+" is already
  // right.
  EXPECT_EQ(Keys(toCreate), (std::vector<std::string>{MarkerKey("a/", "live", '+'), MarkerKey("a/", "dead", '-')}));
  std::vector<std::string> deleted = Keys(toDelete);
  // Sorted on both sides, so the test does not depend on the order of deletions.
  std::sort(deleted.begin(), deleted.end());
  // A dead marker without a listed directory goes once its age exceeds 432000 seconds, five days.
  // At exactly that age "gone-young" stays, one second more removes "gone-old", and a live marker
  // without a directory does not wait at all.
  std::vector<std::string> expected = {MarkerKey("a/", "live", '-'), MarkerKey("a/", "gone-old", '-'),
                                       MarkerKey("a/", "gone-live", '+')};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);
  EXPECT_TRUE(keys.empty());  // the directory has objects: no existence check
}

TEST(ConsolidateMarkers, OnlyAHiddenFolderLeavesTheMarkerKeysForTheCaller) {
  S3Parser parser;
  FixedConsolidationClock clock(kNow);
  const Listing hidden = {Marker("a/", "x", '-', kNow)};
  std::vector<CLOUDURI> toDelete, toCreate;
  std::set<std::string> keys;
  tavo::test::LogCapture log;
  // The listing holds nothing but the directory itself, with time 0. In that case the marker keys
  // are handed back as full URIs, whereas the test above gets an empty set.
  EXPECT_TRUE(ConsolidateMarkers("s3://b/a/", parser, {Dir("a/", 0)}, hidden, toDelete, toCreate, keys, kSplit, clock));
  EXPECT_EQ(keys, std::set<std::string>{"s3://b/" + MarkerKey("a/", "x", '-')});
  EXPECT_TRUE(log.Contains("There are no object records outside of attribute but 1 attr, will remove 1 markers"));
}

TEST(AmbiguousMarkerResolution, ReportsUnmarkedSubDirectories) {
  S3Parser parser;
  FixedConsolidationClock clock(kNow);
  tavo::test::LogCapture log;
  const Listing listing = {Dir("a/", 0), Dir("a/known/", 0), Dir("a/unknown/", 0)};
  const Listing hidden = {Marker("a/", "known", '-', 10), Marker("a/", "stale", '+', 10)};
  std::vector<CLOUDURI> toDelete;
  std::set<std::string> ambiguous;
  EXPECT_TRUE(AmbiguousMarkerResolution(parser.ParseUri("s3://b/a/"), parser, listing, hidden, toDelete, ambiguous,
                                        kSplit, clock));
  // Only a sub-directory with neither a time of its own nor a marker is reported. "known" is
  // settled by its "-", and the listed directory a/ is not counted among its own children.
  EXPECT_EQ(ambiguous, std::set<std::string>{"s3://b/a/unknown/"});
  // "stale" has a marker but no listed directory, so the marker is to be deleted.
  EXPECT_EQ(Keys(toDelete), std::vector<std::string>{MarkerKey("a/", "stale", '+')});
  EXPECT_TRUE(log.Contains("found 1 ambiguous records and 1  obsolete markers to remove"));
}

TEST(FilterDirectories, DropsDeadPrefixesAndKeepsEverythingElse) {
  S3Parser parser;
  tavo::test::LogCapture log;
  // Kept in a variable because its path is needed again after the listing has been filtered.
  const CloudList::RecordPtr hiddenEntry =
      CloudList::MakeTransportRecord('D', "s3://b/a/" + kHidden + "d/", "d", "", 0, 0);
  Listing listing = {Dir("a/", 0),       Dir("a/dead/", 0),   Dir("a/live/", 0),   Dir("a/both/", 0),
                     Dir("a/created/", 0), Dir("a/unknown/", 0), hiddenEntry,
                     CloudList::MakeTransportRecord('F', "s3://b/a/file", "file", "", 0, 0)};
  // The marker named "a" belongs to a sub-directory a/a/. It must not be taken for the listed
  // directory a/, whose own name is also "a".
  const Listing hidden = {Marker("a/", "dead", '-', 10), Marker("a/", "live", '+', 10), Marker("a/", "a", '-', 10)};
  std::vector<CLOUDURI> toCreate;
  // The listing is filtered in place. The first set asks for "+" markers and the second for "-"
  // markers; a/both/ is in both, gets one of each and is dropped from the listing, while
  // a/created/ stays.
  EXPECT_TRUE(FilterDirectories(parser.ParseUri("s3://b/a/"), parser, toCreate, listing, hidden,
                                {"s3://b/a/both/", "s3://b/a/created/"}, {"s3://b/a/both/"}, kSplit));
  std::vector<std::string> kept;
  for (const auto& record : listing) kept.push_back(record->path);
  // The survivors keep their order. A directory with no known state is kept and logged rather than
  // dropped.
  EXPECT_EQ(kept, (std::vector<std::string>{"s3://b/a/", "s3://b/a/live/", "s3://b/a/created/", "s3://b/a/unknown/",
                                            hiddenEntry->path, "s3://b/a/file"}));
  // All "+" markers come before the "-" ones.
  EXPECT_EQ(Keys(toCreate), (std::vector<std::string>{MarkerKey("a/", "both", '+'), MarkerKey("a/", "created", '+'),
                                                      MarkerKey("a/", "both", '-')}));
  EXPECT_TRUE(log.Contains("Filtering dead prefix in [ s3 +  + b + a/ +  ] , filtered out s3://b/a/dead/"));
  EXPECT_TRUE(log.Contains("did not manage to resolve directory s3://b/a/unknown/ status"));
}
