// The bulk visitors over directory records in a write session.
#include "common/SharePersist/SpDirVisitors.h"

#include <gtest/gtest.h>

#include "tests/common/SharePersist/StoreTestUtil.h"

using namespace sptest;

namespace {

class VisitorTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"s3://b/", "s3://b/P", "s3://b/P/", "s3://b/P/x", "s3://b/Px", "s3://b/Q/y"}) {
      SpDirRecordPtr r(SpDirRecord::Allocate(1, p, "", 0, 0));
      ASSERT_TRUE(s->PutBase(1, Key(p), r.get()));
    }
    auto other = MakeRecord(0x100201, 40, 0, NowMs() + 60000);
    ASSERT_TRUE(s->PutBase(1, Key("s3://b/P/x", 0x100201), Rec(other)));
  }
  static SpKey128 Key(const std::string& p, uint32_t cls = kSpDirRecordClass) { return SpKey128Hash(cls, p); }
  // "gone", "stale" or "fresh" for a directory record's path.
  std::string State(const std::string& p) {
    SpRecordRef ref = s->GetRecord(Key(p));
    if (!ref.record) return "gone";
    return ref.record->IsExpired() ? "stale" : "fresh";
  }
  int64_t Run(ForAllDbRdWr& v) {
    WriteSession w = s->BeginWriteSession(1, "visit");
    return w.ForAllRecRdWr(v);
  }
  TestStore s;
};

TEST_F(VisitorTest, DeleteMatchingWithoutFlagErasesContentsAndStalesTheFolder) {
  DeleteAllMatchingDirRecs v("s3://b/P", false);
  EXPECT_EQ(Run(v), 2);
  EXPECT_EQ(State("s3://b/P/x"), "gone");
  EXPECT_EQ(State("s3://b/P/"), "gone");
  EXPECT_EQ(State("s3://b/Px"), "fresh");
  EXPECT_EQ(State("s3://b/P"), "stale");
  EXPECT_EQ(State("s3://b/"), "fresh");
  EXPECT_NE(s->GetRecord(Key("s3://b/P/x", 0x100201)).record, nullptr);  // other classes untouched
}

TEST_F(VisitorTest, DeleteMatchingWithFlagErasesThePrefixAndStalesTheParent) {
  DeleteAllMatchingDirRecs v("s3://b/P", true);
  EXPECT_EQ(v.secondPath, "s3://b/");
  EXPECT_EQ(Run(v), 4);
  for (const char* p : {"s3://b/P", "s3://b/P/", "s3://b/P/x", "s3://b/Px"}) EXPECT_EQ(State(p), "gone") << p;
  EXPECT_EQ(State("s3://b/"), "stale");
  EXPECT_EQ(State("s3://b/Q/y"), "fresh");
}

TEST_F(VisitorTest, InvalidateAndDeleteAll) {
  InvalidateAllMatchingDirRecs keepSelf("s3://b/P", false);
  EXPECT_EQ(Run(keepSelf), 3);
  EXPECT_EQ(State("s3://b/P"), "fresh");
  EXPECT_EQ(State("s3://b/Px"), "stale");
  InvalidateAllMatchingDirRecs withSelf("s3://b/P", true);
  EXPECT_EQ(Run(withSelf), 4);
  EXPECT_EQ(State("s3://b/P"), "stale");

  InvalidateAllAllDirRecs all;
  EXPECT_EQ(Run(all), 6);
  EXPECT_EQ(State("s3://b/Q/y"), "stale");
  DeleteAllAllDirRecs del;
  EXPECT_EQ(Run(del), 6);
  EXPECT_EQ(del.erased, 6u);
  EXPECT_EQ(State("s3://b/"), "gone");
  DeleteAllAllDirRecs again;
  EXPECT_EQ(Run(again), 0);  // the master and the object record remain
}

}  // namespace
