// Symbolic and hard links over fake name builders and an in-memory bucket:
// what is written, what is undone when a create fails, and the records a
// second cache over the same store sees without asking the cloud.
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using metacachetest::FakeClient;
using metacachetest::FakeCloudCache;

// Fixed key lists: `attributeKeys` names per entry, one side file per name;
// none when the key and target pass maxPathSize.
LinkNameBuilders FakeBuilders(int attributeKeys) {
  LinkNameBuilders b;
  b.attributeObjects = [attributeKeys](const std::string& key, const std::string* target, const AttributeCacheEntry&,
                                       int, int maxPathSize, bool deletion, int kind, uint64_t) {
    std::vector<std::string> keys;
    if (key.size() + (target ? target->size() : 0) > static_cast<size_t>(maxPathSize)) return keys;
    for (int i = 0; i < attributeKeys; ++i)
      keys.push_back("attr/" + key + "/" + std::to_string(kind) + (deletion ? "-" : "+") + std::to_string(i));
    return keys;
  };
  b.originalSideFile = [](const std::string& original, const std::string& name, bool deletion, int, int) {
    return std::vector<std::string>{"side/" + original + name + (deletion ? "-" : "+")};
  };
  return b;
}

class LinkEntries : public ::testing::Test {
 protected:
  LinkEntries() : cache(fx.Store()), other(fx.Store()), client(std::make_shared<FakeClient>()) {
    cache.linkNames = FakeBuilders(2);
    create = [this](const std::shared_ptr<CloudClient>&, const CLOUDURI& uri) {
      if (++creates == failAt) return -1;
      bucket.insert(uri.name);
      return 0;
    };
    remove = [this](const std::shared_ptr<CloudClient>&, const CLOUDURI& uri) {
      removed.push_back(uri.name);
      bucket.erase(uri.name);
      return 0;
    };
  }
  CLOUDURI Uri(const std::string& path) { return cache.GetClientManager().ParseUri(path); }
  // What another process sees: the store only, never the cloud.
  CloudList::RecordPtr Seen(const std::string& path) {
    return other.SmartGetStatInfoCache(path, false, 1, StatNoFetchOnAgain).record;
  }
  void AddFile(const std::string& path) {
    ASSERT_TRUE(cache.map.AddFileEntry(cache.map.NextCacheTransId(),
                                       CloudList::MakeTransportRecord('F', path, path.substr(path.rfind('/') + 1),
                                                                      "etag", 3, 1000),
                                       nullptr, 0));
  }
  // A plain file A with a second name B.
  void LinkAToB() {
    AddFile("s3://b/d/A");
    ASSERT_TRUE(cache.CreateHardLinkEntry(Uri("s3://b/d/B"), "s3://b/d/B", Uri("s3://b/d/A"), "s3://b/d/A", client,
                                          create, remove));
  }
  std::pair<std::string, int> MoveA(const std::string& destination) {
    return cache.MoveHardLinkOriginal(Uri("s3://b/d/A"), "s3://b/d/A", client, destination, create, remove);
  }
  void RemoveBothNames(bool originalFirst);
  const CloudList::TransportRecordHardLink* Hard(const CloudList::RecordPtr& r) {
    return dynamic_cast<const CloudList::TransportRecordHardLink*>(r.get());
  }

  maptest::MapFixture fx;
  FakeCloudCache cache;
  FakeCloudCache other;
  std::shared_ptr<FakeClient> client;
  std::set<std::string> bucket;
  std::vector<std::string> removed;
  int creates = 0;
  int failAt = 0;
  CommonCacheMetadataHybrid::CreateObject create;
  CommonCacheMetadataHybrid::RemoveObject remove;
};

TEST_F(LinkEntries, UriTexts) {
  CLOUDURI uri = Uri("s3://b/d/f");
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(uri, 0), "d/f");
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(uri, 1), "/d/f");
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(uri, 2), "b/d/f");
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(uri, 3), "s3://b/d/f");
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(Uri("s3://b/f"), 1), "/f") << "no doubled slash at the root";
  uri.account = "acct";
  EXPECT_EQ(CommonCacheMetadataHybrid::ComposeUriText(uri, 3), "s3://acct/b/d/f");
}

TEST_F(LinkEntries, SymlinkIsWrittenAndSeenByAnotherProcess) {
  ASSERT_TRUE(cache.CreateSymlinkEntry(Uri("s3://b/d/l"), "s3://b/d/l", "target", client, nullptr, create, remove));
  EXPECT_EQ(bucket, (std::set<std::string>{"attr/d/l/1+0", "attr/d/l/1+1"}));
  const CloudList::RecordPtr seen = Seen("s3://b/d/l");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, 'S');
  EXPECT_EQ(other.listings, 0);
}

TEST_F(LinkEntries, FailuresWriteNothingAndLeaveTheRecords) {
  // Names beyond the bucket's longest key.
  client->credentials.max_path_size = 10;
  errno = 0;
  EXPECT_FALSE(cache.CreateSymlinkEntry(Uri("s3://b/d/l"), "s3://b/d/l", "a-long-target", client, nullptr, create,
                                        remove));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(creates, 0);

  // The third of five creates fails: the first two are removed again.
  client->credentials.max_path_size = 1024;
  cache.linkNames = FakeBuilders(5);
  failAt = 3;
  errno = 0;
  EXPECT_FALSE(cache.CreateSymlinkEntry(Uri("s3://b/d/l"), "s3://b/d/l", "t", client, nullptr, create, remove));
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(bucket.empty());
  EXPECT_EQ(removed, (std::vector<std::string>{"attr/d/l/1+0", "attr/d/l/1+1"}));
  EXPECT_FALSE(Seen("s3://b/d/l"));
}

TEST_F(LinkEntries, HardLinkMakesAnOriginalAndANameWithOneInode) {
  // A plain file A linked to B; a symbolic link S linked to T.
  struct Case {
    std::string original, name;
    int originalKind, nameKind;
    char originalRecord, nameRecord;
  };
  ASSERT_TRUE(cache.CreateSymlinkEntry(Uri("s3://b/d/S"), "s3://b/d/S", "t", client, nullptr, create, remove));
  LinkAToB();
  ASSERT_TRUE(cache.CreateHardLinkEntry(Uri("s3://b/d/T"), "s3://b/d/T", Uri("s3://b/d/S"), "s3://b/d/S", client,
                                        create, remove));
  for (const Case& c : {Case{"A", "B", 6, 2, 'f', 'H'}, Case{"S", "T", 7, 3, 's', 'h'}}) {
    EXPECT_EQ(bucket.count("attr/d/" + c.original + "/" + std::to_string(c.originalKind) + "+0"), 1u);
    EXPECT_EQ(bucket.count("attr/d/" + c.name + "/" + std::to_string(c.nameKind) + "+0"), 1u);
    EXPECT_EQ(bucket.count("side/d/" + c.original + "/d/" + c.name + "+"), 1u);
    const CloudList::RecordPtr original = Seen("s3://b/d/" + c.original);
    const CloudList::RecordPtr name = Seen("s3://b/d/" + c.name);
    ASSERT_TRUE(Hard(original) && Hard(name)) << c.original;
    EXPECT_EQ(original->kind, c.originalRecord);
    EXPECT_EQ(name->kind, c.nameRecord);
    EXPECT_EQ(Hard(name)->target, "/d/" + c.original);
    EXPECT_EQ(Hard(original)->backLinks, (std::vector<std::string>{"/d/" + c.name}));
    EXPECT_EQ(original->SortKey(), name->SortKey()) << "one inode";
  }
  EXPECT_EQ(DefaultModeForRecord(*Seen("s3://b/d/S")), 0120777u);
  EXPECT_EQ(DefaultModeForRecord(*Seen("s3://b/d/T")), 0120777u);

  // Removing the name leaves an original without back links.
  ASSERT_TRUE(cache.RemoveHardLinkName(Uri("s3://b/d/B"), "s3://b/d/B", "/d/A", client, create, remove));
  EXPECT_EQ(bucket.count("attr/d/B/2-0"), 1u);
  ASSERT_TRUE(Hard(Seen("s3://b/d/A")));
  EXPECT_TRUE(Hard(Seen("s3://b/d/A"))->backLinks.empty());
}

TEST_F(LinkEntries, RemovingTheOriginalMovesItToTheLastName) {
  LinkAToB();
  tavo::test::LogCapture log;
  const auto [destination, error] = MoveA("/d/B");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(destination, "/d/B");
  EXPECT_TRUE(log.Contains(
      "Number of kept referees/backlinks is now zero! Moving hardlink s3://b/d/A to /d/B using 5 sidefiles"));
  EXPECT_EQ(log.Count(" - sidefile "), 5);
  EXPECT_EQ(bucket.count("attr/d/B/6+0"), 1u);
  EXPECT_EQ(bucket.count("side/d/A/d/B-"), 1u);
  EXPECT_EQ(bucket.count("attr/d/A/1-0"), 1u);
}

// The last name of a link goes: its records in the bucket get a removal
// marker, or a process that reads the bucket later lists the name again.
// That name is the original left alone after its other name went, or the
// other name, which the original moved to when it went first.
void LinkEntries::RemoveBothNames(bool originalFirst) {
  LinkAToB();
  std::string last = "A";
  if (originalFirst) {
    ASSERT_EQ(MoveA("/d/B").second, 0);
    last = "B";
  } else {
    ASSERT_TRUE(cache.RemoveHardLinkName(Uri("s3://b/d/B"), "s3://b/d/B", "/d/A", client, create, remove));
  }
  bucket.erase("attr/d/A/1-0");  // from the move; only the last removal's marker counts
  const std::string path = "s3://b/d/" + last;
  const auto [destination, error] = cache.MoveHardLinkOriginal(Uri(path), path, client, "", create, remove);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(destination, "");
  EXPECT_EQ(bucket.count("attr/d/" + last + "/1-0"), 1u);
}

TEST_F(LinkEntries, RemovingTheOriginalAfterItsNameMarksItRemoved) { RemoveBothNames(false); }
TEST_F(LinkEntries, RemovingTheNameTheOriginalMovedToMarksItRemoved) { RemoveBothNames(true); }

TEST_F(LinkEntries, RenamingTheOriginalRepointsItsNames) {
  LinkAToB();
  tavo::test::LogCapture log;
  const auto [destination, error] = MoveA("/d/C");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(destination, "/d/C");
  EXPECT_FALSE(log.Contains("Number of kept referees"));
  EXPECT_EQ(bucket.count("attr/d/B/2+0"), 1u);
  EXPECT_EQ(bucket.count("side/d/C/d/B+"), 1u);
  const CloudList::RecordPtr b = Seen("s3://b/d/B");
  ASSERT_TRUE(Hard(b));
  EXPECT_EQ(Hard(b)->target, "/d/C");
}

TEST_F(LinkEntries, RenamingANameMovesItsBackLink) {
  LinkAToB();
  ASSERT_TRUE(cache.RenameLinkEntry(Uri("s3://b/d/B"), "s3://b/d/B", "/d/A", "s3://b/d/C", client, create, remove));
  EXPECT_EQ(bucket.count("attr/d/C/2+0"), 1u);
  EXPECT_EQ(bucket.count("attr/d/B/2-0"), 1u);
  ASSERT_TRUE(Hard(Seen("s3://b/d/C")));
  EXPECT_EQ(Hard(Seen("s3://b/d/C"))->target, "/d/A");
  EXPECT_EQ(Hard(Seen("s3://b/d/A"))->backLinks, (std::vector<std::string>{"/d/C"}));

  // Without an original there is nothing to rename towards.
  errno = 0;
  EXPECT_FALSE(cache.RenameLinkEntry(Uri("s3://b/d/X"), "s3://b/d/X", "/d/gone", "s3://b/d/Y", client, create, remove));
  EXPECT_EQ(errno, EMLINK);
}

}  // namespace
