// The sender against the relay on loopback: one PUT per event on the
// folder's channel, and what counts as sent.
#include "notify/NotificationSender.h"

#include <gtest/gtest.h>

#include "common/GlobalOptions.h"
#include "notify/NotificationInfo.h"
#include "notify/SyncInfo.h"
#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NotifyRelay.h"

namespace {

using tavo::test::NotifyRelay;

// Owns one curl multi handle and frees it exactly once, so hold it as a member and never copy it:
// a copy would clean up the same handle again.
struct Multi {
  Multi() : handle(curl_multi_init()) {}
  ~Multi() { curl_multi_cleanup(handle); }
  CURLM* handle;
};

class SenderTest : public ::testing::Test {
 protected:
  // The address lives in process-wide options, so each test sets it before building its sender,
  // and TearDown clears it so that the next test does not inherit it.
  void UseService(const std::string& url) { GetGlobalOptions().primary.notificationUrl = url; }
  // A loopback port where nothing listens any more.
  void UseUnreachableService() { UseService("http://127.0.0.1:" + std::to_string(tavo::test::FreePort())); }
  void TearDown() override { GetGlobalOptions().primary.notificationUrl.clear(); }
  // The type has no size or modified-time bit, so ~0ull and 0 merely fill those two arguments.
  FileSyncEvent Event(const std::string& name) {
    return FileSyncEvent(kEventCreated, name, "", ~0ull, 0, WallClockMicros());
  }
  // Must stay declared above the cache, which is built from its address: members are destroyed in
  // reverse order, so the state outlives the cache.
  tavo::test::FakeSyncInfoStore::State state;
  std::unique_ptr<SyncInfoCache> cache = tavo::test::FakeSyncInfoCache(&state);
  Multi multi;
};

TEST_F(SenderTest, EachEventIsOnePutOnTheFoldersChannel) {
  NotifyRelay relay;
  ASSERT_TRUE(relay.Started());
  UseService(relay.Url());
  NotificationSender sender("s3://b/dir", cache.get());
  EXPECT_EQ(sender.Label(), "s3://b//dir");
  EXPECT_FALSE(sender.SendQueued(multi.handle));  // nothing queued: no request
  EXPECT_EQ(state.creates, 1);                     // the first send made the bucket's sync info
  (void)sender.Push(Event("one"));
  (void)sender.Push(Event("two"));
  EXPECT_TRUE(sender.SendQueued(multi.handle));

  // Read through the same cache the sender used, so hash and seed are the ones it sent with; a
  // fresh cache would have its own.
  auto [hash, seed] = GetHashSeed(*cache, "s3://b", "/dir");
  EXPECT_EQ(sender.UrlPrefix(), relay.Url() + "/notify/" + hash + "/" + std::to_string(NotificationInfo()) + "/");
  auto messages = relay.Messages();
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> names;
  for (const auto& m : messages) {
    EXPECT_EQ(m.channel, hash);
    EXPECT_EQ(m.db, std::to_string(NotificationInfo()));
    // Decoding needs the bucket and its seed, and exactly one event per body shows that queued
    // events are not batched.
    auto events = tavo::test::DecodeMessage("s3://b", seed, m);
    ASSERT_EQ(events.size(), 1u);
    names.push_back(events[0].arg1_);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // Consecutive messages: nonces one counter step apart.
  const std::string n0 = messages[0].body.substr(messages[0].body.size() - 12);
  const std::string n1 = messages[1].body.substr(messages[1].body.size() - 12);
  // XOR of 1 means the first bytes differ in their lowest bit alone, as 0x40 and 0x41 do. A plain
  // difference of one is not enough: 0x41 and 0x42 give 3.
  EXPECT_EQ(n0[0] ^ n1[0], 1);
  EXPECT_EQ(n0.substr(1), n1.substr(1));
}

// Any complete reply used to count as sent, so a relay answering 500 lost
// every event in silence.
TEST_F(SenderTest, OnlyTwoHundredsCountAsSentAndServerErrorsAreRetried) {
  struct {
    int status;
    int requests;
  } cases[] = {{500, NotificationSender::kAttempts}, {403, 1}};
  for (const auto& c : cases) {
    NotifyRelay server(c.status);
    ASSERT_TRUE(server.Started());
    UseService(server.Url());
    NotificationSender sender("s3://b/dir", cache.get());
    tavo::test::LogCapture log;
    (void)sender.Push(Event("f"));
    (void)sender.SendQueued(multi.handle);
    // One line per event, not per attempt: the 500 case makes kAttempts requests yet logs a single
    // failure, while 403 is given up after its first request.
    EXPECT_EQ(log.Count("Failed to send notification: HTTP " + std::to_string(c.status)), 1) << c.status;
    EXPECT_FALSE(log.Contains("Event sent successfully"));
    EXPECT_EQ(server.RequestCount(), c.requests) << c.status;
  }
}

TEST_F(SenderTest, UnreachableRelayCostsEachEventOneFailureLine) {
  UseUnreachableService();
  NotificationSender sender("s3://b/dir", cache.get());
  tavo::test::LogCapture log;
  (void)sender.Push(Event("a"));
  (void)sender.Push(Event("b"));
  // True although nothing was delivered: the result tells that events were queued, not that they
  // arrived. An empty queue gives false.
  EXPECT_TRUE(sender.SendQueued(multi.handle));
  EXPECT_EQ(log.Count("[s3://b//dir] Failed to send notification"), 2);
  EXPECT_EQ(log.Count("arg1='a')"), 1);
  EXPECT_EQ(log.Count("arg1='b')"), 1);
}

// At exit an unreachable relay cost every event four attempts, so a
// program's end waited on a relay that was gone.
TEST_F(SenderTest, LastPassGivesUpOnAnUnreachableRelayAtOnce) {
  UseUnreachableService();
  NotificationSender sender("s3://b/dir", cache.get());
  tavo::test::LogCapture log;
  for (const char* name : {"a", "b", "c"}) (void)sender.Push(Event(name));
  // The second argument marks the last pass. Of the three failure lines, two say the relay is
  // unreachable at exit: the first event finds that out, and the remaining two are given up on its
  // account.
  EXPECT_TRUE(sender.SendQueued(multi.handle, true));
  EXPECT_EQ(log.Count("Failed to send notification"), 3);
  EXPECT_EQ(log.Count("relay unreachable at exit"), 2);
}

TEST_F(SenderTest, SenderWithoutSyncInfoDropsItsEvents) {
  state.available = false;
  UseService("http://127.0.0.1:1");
  // Capturing starts before the sender exists, so the initialization failure is caught whether
  // construction or the first send reports it.
  tavo::test::LogCapture log;
  NotificationSender sender("s3://b/dir", cache.get());
  (void)sender.Push(Event("a"));
  EXPECT_TRUE(sender.SendQueued(multi.handle));
  EXPECT_TRUE(log.Contains("[s3://b//dir] Failed to initialize NotificationSender: Failed to get bucket hash or seed"));
  EXPECT_TRUE(log.Contains("[s3://b//dir] Cannot process events: initialization failed"));
  // An unsupported scheme throws from the constructor, unlike missing sync info, which is only
  // logged and lets the sender be built.
  try {
    NotificationSender bad("http://b/dir", cache.get());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incorrect path supplied: http://b/dir");
  }
}

}  // namespace
