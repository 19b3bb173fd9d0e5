// The collector's match ids and the pending-match table.
#include "metadata/ChangeEvents.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Gathers what collectors deliver while it lives. It empties the pending-match table first, since
// an id left under the same path by an earlier test could be popped by this test's completion. The
// sink holds `this`, so the destructor has to unset it.
struct Recorder {
  Recorder() {
    ClearPendingMatches();
    SetChangeEventSink([this](const std::vector<CollectedEvent>& batch) {
      events.insert(events.end(), batch.begin(), batch.end());
    });
  }
  ~Recorder() { SetChangeEventSink(nullptr); }
  std::vector<CollectedEvent> events;
};

TEST(ChangeEvents, CreationAndItsCompletionShareOneMatchId) {
  Recorder rec;
  {
    // The inner scope ends the collector before the events are examined, so the test doesn't
    // depend on delivery happening inside RecordEvent.
    ScCollectNotification c(false);
    c.RecordEvent("s3://b/d/f", kEventCreated, false, -1, 0);
    c.RecordEvent("s3://b/d/f", kEventCreated, false, -1, 0);  // still pending: skipped
    c.RecordEvent("s3://b/d/f", kEventDeleted, false, -1, 0);
    c.RecordEvent("s3://b/d/f", kEventCompleted | kEventCreated, false, -1, 0);
  }
  ASSERT_EQ(rec.events.size(), 3u);
  const FileSyncEvent& created = rec.events[0].event;
  EXPECT_NE(created.match_id, 0);
  // 0x82 is the completed bit 0x80 over the created type 0x02.
  EXPECT_EQ(rec.events[2].event.event_, 0x82);
  EXPECT_EQ(rec.events[2].event.match_id, created.match_id);
  EXPECT_NE(rec.events[1].event.match_id, created.match_id);
  // The completion popped only its own type's queue.
  EXPECT_FALSE(HasPendingMatch("s3://b/d/f", kEventCreated));
  EXPECT_TRUE(HasPendingMatch("s3://b/d/f", kEventDeleted));
  // The key drops the completed bit, 0x81 giving "01", so a completion finds the id queued by its
  // start.
  EXPECT_EQ(PendingMatchKey("s3://b/d/f", 0x81), "s3://b/d/f:01");
  EXPECT_LT(rec.events[0].tid, rec.events[1].tid);
}

TEST(ChangeEvents, PathsAndDirectories) {
  Recorder rec;
  {
    ScCollectNotification c(false);
    c.RecordEvent("s3://b/d/sub/", kEventCreated, true, -1, 0);
    c.RecordEvent("s3://b/d//", kEventCreated, true, -1, 0);  // no last component
    c.RecordRename("s3://b/d/old", "s3://b/e/new", false);
  }
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].uri, "s3://b/d/sub");
  EXPECT_EQ(rec.events[0].event.arg1_, "sub");
  EXPECT_EQ(rec.events[0].event.event_, kEventCreated | kEventIsDir);
  // A rename arrives already completed, 0x80 | 0x03, with the old name's last component and the
  // full new path.
  EXPECT_EQ(rec.events[1].event.event_, 0x83);
  EXPECT_EQ(rec.events[1].event.arg1_, "old");
  EXPECT_EQ(rec.events[1].event.arg2_, "s3://b/e/new");
}

// Time and size changes complete as they are made; their ids used to be
// queued and never popped, so a busy file grew the table without end.
TEST(ChangeEvents, MetadataEventsLeaveNoPendingMatch) {
  Recorder rec;
  for (int i = 0; i < 100000; ++i) {
    ScCollectNotification c(false);
    c.RecordEvent("s3://b/d/f", kEventCreationTime, false, -1, 1);
    c.RecordEvent("s3://b/d/f", kEventFileSize | kEventModifiedTime, false, 5, 1);
  }
  EXPECT_EQ(PendingMatchKeyCount(), 0u);
  EXPECT_NE(rec.events.back().event.match_id, 0);
}

TEST(ChangeEvents, SkippedOrSinklessCollectorsRecordNothing) {
  {
    // This must run before the Recorder below installs a sink.
    ScCollectNotification c(false);  // no sink
    EXPECT_FALSE(c.Enabled());
  }
  Recorder rec;
  {
    ScCollectNotification c(true);
    c.RecordEvent("s3://b/d/f", kEventCreated, false, -1, 0);
  }
  EXPECT_TRUE(rec.events.empty());
  // A skipped collector must not queue an id either, as no completion would come to pop it.
  EXPECT_EQ(PendingMatchKeyCount(), 0u);
}

TEST(ChangeEvents, ForgetRemovesEveryOccurrence) {
  ClearPendingMatches();
  PushPendingMatch("s3://b/f", 2, 7);
  PushPendingMatch("s3://b/f", 2, 8);
  PushPendingMatch("s3://b/f", 2, 7);
  ForgetPendingMatch("s3://b/f", 2, 7);
  // Of the queue 7, 8, 7 only 8 is left. The next pop gives 0, meaning no match, and the emptied
  // queue's key is gone too.
  EXPECT_EQ(PopPendingMatch("s3://b/f", 2), 8);
  EXPECT_EQ(PopPendingMatch("s3://b/f", 2), 0);
  EXPECT_EQ(PendingMatchKeyCount(), 0u);
  ForgetPendingMatch("s3://b/none", 2, 1);  // absent key: nothing
}

}  // namespace
