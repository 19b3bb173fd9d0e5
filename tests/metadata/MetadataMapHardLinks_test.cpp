// Hard-link records: conversion to an original, back links added and
// removed once, and moving the original onto another name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using maptest::MapFixture;

// Drives one original through its life: a file or symlink record is added, converted under a link
// key, given back links, and finally moved onto the name in its list. The order matters, since
// back links are counted only on a converted record and a move is refused unless the caller's list
// matches the stored one. Every call draws a fresh transaction id from the map.
constexpr uint64_t kLinkKey = 4242;
using Names = std::vector<std::string>;

// The size of 3 given here is what the conversion test later expects to find unchanged. A failed
// ASSERT_TRUE leaves only this helper, so the calling test carries on.
void AddFile(MapFixture& f, const std::string& path) {
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), CloudList::MakeTransportRecord('F', path, "", "t", 3, 1000),
                                 nullptr, kOriginListing));
}

void AddSymlink(MapFixture& f, const std::string& path, const std::string& target) {
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(),
                                 CloudList::MakeTransportRecordSymlink(path, "", "t", 1000, target), nullptr,
                                 kOriginListing));
}

TEST(MetadataMapHardLinks, ConvertAndBackLinks) {
  MapFixture f;
  AddFile(f, "s3://b/d/a");
  EXPECT_FALSE(f.map.ConvertEntryToHardLinkOriginal(f.map.NextCacheTransId(), "s3://b/d/none", kLinkKey));
  ASSERT_TRUE(f.map.ConvertEntryToHardLinkOriginal(f.map.NextCacheTransId(), "s3://b/d/a", kLinkKey));
  maptest::RecordCopy first = f.Read("s3://b/d/a");
  EXPECT_EQ(first->Flags() & kSpLinkFlags, uint32_t{kSpHardlink | kSpHardOriginal});
  EXPECT_EQ(first->stat.linkKey, kLinkKey);
  EXPECT_EQ(first->stat.size, 3u);
  // A second conversion changes nothing.
  ASSERT_TRUE(f.map.ConvertEntryToHardLinkOriginal(f.map.NextCacheTransId(), "s3://b/d/a", kLinkKey + 1));
  // The repeat call had a newer transaction id and another key, so an unchanged id shows that the
  // record was not written again.
  EXPECT_EQ(f.Read("s3://b/d/a")->preparePgTransID, first->preparePgTransID);

  // Steps build on one another, as the record is not reset between them. The count is the list's
  // length after the call: adding d/b again leaves 2, and so does removing d/x, which was never
  // there.
  struct Step {
    const char* link;
    bool remove;
    int count;
    Names after;
  } steps[] = {
      {"d/b", false, 1, {"d/b"}},          {"d/c", false, 2, {"d/b", "d/c"}}, {"d/b", false, 2, {"d/b", "d/c"}},
      {"d/x", true, 2, {"d/b", "d/c"}},    {"d/b", true, 1, {"d/c"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.remove ? "remove " : "add ") + s.link);
    EXPECT_EQ(f.map.AddHardOriginalBackLink(f.map.NextCacheTransId(), "s3://b/d/a", s.link, s.remove), s.count);
    maptest::RecordCopy r = f.Read("s3://b/d/a");
    EXPECT_EQ(r->BackLinks(), s.after);
    // Sized exactly for the target and the packed list.
    EXPECT_EQ(r->EntryCapacity(), (CloudList::PackedNameListSize(s.after) + 0) / 16 + 1);
  }
  AddFile(f, "s3://b/d/plain");
  // A record that was never converted takes no back link, and the call reports 0.
  EXPECT_EQ(f.map.AddHardOriginalBackLink(f.map.NextCacheTransId(), "s3://b/d/plain", "d/b", false), 0);
}

TEST(MetadataMapHardLinks, MoveOriginalOntoItsOnlyOtherName) {
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symlink" : "file");
    MapFixture f;
    const std::string target = symlink ? "../elsewhere" : "";
    if (symlink)
      AddSymlink(f, "s3://b/d/a", target);
    else
      AddFile(f, "s3://b/d/a");
    ASSERT_TRUE(f.map.ConvertEntryToHardLinkOriginal(f.map.NextCacheTransId(), "s3://b/d/a", kLinkKey));
    ASSERT_EQ(f.map.AddHardOriginalBackLink(f.map.NextCacheTransId(), "s3://b/d/a", "d/b", false), 1);
    const size_t prefix = std::string("s3://b/").size();

    // Refused: other back links than expected, or a prefix past the path.
    EXPECT_FALSE(f.map.MoveHardlinkOriginalEntry(f.map.NextCacheTransId(), "s3://b/d/a", "s3://b/d/b", prefix,
                                                 {"d/c"}, target, kLinkKey));
    EXPECT_FALSE(f.map.MoveHardlinkOriginalEntry(f.map.NextCacheTransId(), "s3://b/d/a", "s3://b/d/b", 100,
                                                 {"d/b"}, target, kLinkKey));
    // Both refusals must leave the source as the original, or the valid move that follows would
    // have nothing to start from.
    EXPECT_TRUE(f.Read("s3://b/d/a")->Flags() & kSpHardOriginal);

    tavo::test::LogCapture log;
    ASSERT_TRUE(f.map.MoveHardlinkOriginalEntry(f.map.NextCacheTransId(), "s3://b/d/a", "s3://b/d/b", prefix,
                                                {"d/b"}, target, kLinkKey));
    EXPECT_TRUE(log.Contains("Number of kept referees in cache is now zero! Moving hardlink s3://b/d/a to s3://b/d/b"))
        << log.Text();
    maptest::RecordCopy b = f.Read("s3://b/d/b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Flags() & kSpHardOriginal);
    EXPECT_EQ((b->Flags() & kSpSymlink) != 0, symlink);
    // The new original drops its own name from the list, and as d/b was the only entry, nothing
    // remains.
    EXPECT_EQ(b->BackLinks(), Names{});
    EXPECT_STREQ(b->LinkTarget(), target.c_str());
    EXPECT_EQ(b->stat.linkKey, kLinkKey);
    // The old name is not erased but stays behind as a deletion marker.
    EXPECT_EQ(f.Read("s3://b/d/a")->Flags() & kSpDeletionMask, kDeletedByAction);
  }
}

}  // namespace
