// WriteSession::GetRecord: directory records only, and the session's
// touched-key table of at most 32 keys.
#include <gtest/gtest.h>

#include <string>

#include "common/SharePersist/SpDirRecord.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

namespace {

using sptest::TestStore;

SpKey128 DirKey(int i) { return SpKey128Hash(kSpDirRecordClass, "s3://b/d/f" + std::to_string(i)); }

TEST(SpGetRecord, DirectoryRecordsOnlyAndATableOf32Keys) {
  TestStore s;
  {
    WriteSession w = s->BeginWriteSession(1, "fill");
    for (int i = 0; i < 40; ++i) {
      SpDirRecordPtr r(SpDirRecord::Allocate(1, ("s3://b/d/f" + std::to_string(i)).c_str(), "", 0, 0));
      ASSERT_TRUE(w.Put(DirKey(i), r.get()));
    }
    auto other = sptest::MakeRecord(kSpObjectRecordClass, 40, 1, NowMs() + 60000);
    ASSERT_TRUE(w.Put(sptest::Key("s3://b/d/meta", kSpObjectRecordClass), sptest::Rec(other)));
    auto absent = sptest::MakeRecord(kSpDirRecordClass | (kSpVariantAbsent << 24), 200, 0, NowMs() + 60000);
    ASSERT_TRUE(w.Put(sptest::Key("s3://b/d/absent", kSpDirRecordClass), sptest::Rec(absent)));
  }
  WriteSession w = s->BeginWriteSession(1, "CommonCacheMetadataMap::Test");
  EXPECT_EQ(w.GetRecord(sptest::Key("s3://b/d/meta", kSpObjectRecordClass)), nullptr);
  EXPECT_EQ(w.GetRecord(sptest::Key("s3://b/d/absent", kSpDirRecordClass)), nullptr);
  EXPECT_EQ(w.GetRecord(sptest::Key("s3://b/d/none", kSpDirRecordClass)), nullptr);
  for (int i = 0; i < 33; ++i) {
    SpDirRecord* r = w.GetRecord(DirKey(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Path()), "s3://b/d/f" + std::to_string(i));
  }
  EXPECT_EQ(w.Touched().size(), 32u);
  EXPECT_EQ(w.Touched().count(DirKey(32)), 0u);  // the 33rd gets no entry
  EXPECT_EQ(w.Touched().at(DirKey(0)).access, 1u);
  (void)w.GetRecord(DirKey(0));
  EXPECT_EQ(w.Touched().at(DirKey(0)).access, 1u | 8u);  // handed out again
}

}  // namespace
