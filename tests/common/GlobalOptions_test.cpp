// The options record: defaults, what copies carry, the cloud root name and
// the accessors on the primary record.
#include "common/GlobalOptions.h"

#include <gtest/gtest.h>

#include "tests/common/OptionsTestSupport.h"

namespace {

TEST(GlobalOptionsRecord, CopiesAndDefaults) {
  const GlobalOptions& d = DefaultGlobalOptions();
  EXPECT_EQ(d.detached, 1);
  EXPECT_EQ(d.passThrough, 0);
  EXPECT_EQ(d.writeEnabled, 0);
  EXPECT_EQ(d.exclWrite, (std::set<std::string>{"prlock", "lck"}));

  GlobalOptions copy(d);  // a copy is never detached by copying
  EXPECT_EQ(copy.detached, 0);
  GlobalOptions r;
  r.passThrough = 2;
  r.uid = 5;
  r = d;  // assignment resets every value, the switch too, but not the mark
  EXPECT_EQ(r.passThrough, 0);
  EXPECT_EQ(r.uid, -1);
  EXPECT_EQ(r.detached, 0);
}

TEST(GlobalOptionsRecord, SetCloudRoot) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {{"/a/b/", "a/b"}, {"///x///", "x"}, {"", "tavo"}, {nullptr, "tavo"}, {"/", ""}};
  tavo::test::RecordingHooks hooks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<null>");
    GlobalOptions r = tavo::test::DetachedOptions();
    r.SetCloudRoot(c.text);
    EXPECT_EQ(r.cloudRoot, c.stored);
    EXPECT_EQ(r.twineSetMask, 0x100u);
  }
  EXPECT_TRUE(tavo::test::RecordingHooks::Calls().empty());  // detached: the context is not told
  GlobalOptions live;
  live.SetCloudRoot("/data/");
  EXPECT_EQ(tavo::test::RecordingHooks::Calls(), std::vector<std::string>{"cloudroot:data"});
}

TEST(GlobalOptionsRecord, PrimaryAccessorsAndSwitch) {
  GlobalOptionsRefs refs = GetGlobalOptions();
  EXPECT_TRUE(*GlobalOptionsBuilt());
  EXPECT_EQ(&refs.defaults, &DefaultGlobalOptions());
  GlobalOptions saved = refs.primary;
  GlobalOptions& p = refs.primary;
  p.passThrough = 4;
  EXPECT_EQ(PrimaryPassThrough(), 4);
  p.passThrough = 0;
  EXPECT_EQ(PrimaryPassThrough(), 0);
  p.totalSpaceOverride = 1 << 20;
  p.freeSpaceOverride = 1 << 19;
  p.notificationBatchInterval = 7;
  p.notificationUrl = "https://n";
  p.cloudRoot = "root";
  EXPECT_EQ(GlobalOptions::StatfsCapacityBytes(), 1 << 20);
  EXPECT_EQ(GlobalOptions::StatfsFreeBytes(), 1 << 19);
  EXPECT_EQ(GlobalOptions::BucketQueueIntervalMs(), 7);
  EXPECT_EQ(GlobalOptions::BucketQueueEventLimit(), 10);
  EXPECT_EQ(GlobalOptions::BucketQueueAgeMs(), 500);
  EXPECT_EQ(GlobalOptions::BucketQueueRepeatCount(), 1);
  EXPECT_EQ(GlobalOptions::CreateRequestedProtectionSeconds(), 600);
  EXPECT_EQ(GetNotificationUrl(), "https://n");
  EXPECT_EQ(GetCloudRootName(), "root");
  EXPECT_FALSE(IsNotificationEnabled());
  p = saved;
}

TEST(GlobalOptionsRecord, TwineMaskBits) {
  GlobalOptions r;
  EXPECT_EQ(r.AddTwineMaskBits(0x5), 0x5u);
  EXPECT_EQ(r.SetTwineMaskBits(0x2, true), 0x7u);
  EXPECT_EQ(r.ClearTwineMaskBits(0x4), 0x3u);
}

}  // namespace
