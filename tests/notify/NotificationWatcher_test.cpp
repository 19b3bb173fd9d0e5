// The subscription stream of one watcher fed by hand: its request URL,
// heartbeat learning from gateway time-outs, frames cut anywhere, frames
// too long, foreign versions and keys, replays and stale events.
#include "notify/NotificationWatcher.h"

#include <gtest/gtest.h>

#include "common/GlobalOptions.h"
#include "notify/NotificationInfo.h"
#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"
#include "notify/WireFormat.h"
#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"

namespace {

using tavo::test::LogCapture;
using Clock = std::chrono::steady_clock;

// Drives a NotificationWatcher with no server: tests pass bytes to Receive() and finished
// transfers to OnTransferDone(), then read names and roots, which the watcher's callback fills in
// delivery order. The channel hash and key come from the same cache the watcher is given, so
// frames built here decrypt there.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetGlobalOptions().primary.notificationUrl = "http://127.0.0.1:1";
    // The interval is static, shared by all watchers in the process, so a value learned in one
    // test would show up in the next one's URL. TearDown resets it as well.
    NotificationWatcher::SetHeartbeatInterval(0);
    std::tie(hash, seed) = GetHashSeed(*cache, "s3://b", "/dir");
    key = DeriveEncryptionKey("s3://b", seed);
  }
  void TearDown() override {
    GetGlobalOptions().primary.notificationUrl.clear();
    NotificationWatcher::SetHeartbeatInterval(0);
  }
  // The callback captures this, so the watcher must not outlive the fixture. Prepare() has already
  // run when it is returned; calling it again starts a further request on the same watcher.
  std::unique_ptr<NotificationWatcher> Make() {
    auto w = std::make_unique<NotificationWatcher>(
        "s3://b/dir", cache.get(), [this](const FileSyncEvent& e, const std::string& root) {
          names.push_back(e.arg1_);
          roots.push_back(root);
        });
    w->Prepare();
    return w;
  }
  // The default time is evaluated at each call, so an event is fresh unless the test passes an
  // older one.
  static FileSyncEvent Event(const std::string& name, int64_t created = WallClockMicros()) {
    return FileSyncEvent(kEventCreated, name, "", ~0ull, 0, created);
  }
  // One frame: prefix and message.
  std::string Frame(const std::vector<FileSyncEvent>& events, const std::string& withKey = "") {
    // An empty withKey selects the fixture's key. The length prefix counts the encrypted message
    // only, not itself.
    std::string message = EncryptEvents(nonces, withKey.empty() ? key : withKey, events, hash);
    return EncodeLengthPrefix(message.size()) + message;
  }
  // Returns the bytes taken: the full size even when a frame is incomplete or dropped, 0 when the
  // request must end.
  static size_t Feed(NotificationWatcher& w, const std::string& bytes) { return w.Receive(bytes.data(), bytes.size()); }

  // Must stay declared before cache, which is built with a pointer to it.
  tavo::test::FakeSyncInfoStore::State state;
  std::unique_ptr<SyncInfoCache> cache = tavo::test::FakeSyncInfoCache(&state);
  std::string hash, seed, key;
  NonceSequence nonces;
  std::vector<std::string> names, roots;
};

TEST_F(WatcherTest, TheRequestNamesChannelDatabaseIdentifierAndToken) {
  auto w = Make();
  const std::string prefix = "http://127.0.0.1:1/subscribe/" + hash + "/" + std::to_string(NotificationInfo()) + "/";
  ASSERT_EQ(w->Url().compare(0, prefix.size(), prefix), 0) << w->Url();
  const std::string rest = w->Url().substr(prefix.size());
  const size_t slash = rest.find('/');
  ASSERT_NE(slash, std::string::npos);
  // What follows the prefix is identifier, slash, token; the identifier is checked by deriving it
  // again from the hash and that token.
  EXPECT_EQ(rest.substr(0, slash), NotificationId(hash, rest.substr(slash + 1)));
  EXPECT_EQ(rest.find("?hb="), std::string::npos);
  EXPECT_EQ(w->WatchRoot(), "s3://b//dir");
}

TEST_F(WatcherTest, GatewayTimeOutsTeachTheHeartbeatInterval) {
  auto w = Make();
  const auto start = Clock::now();
  // The rows build on each other, since the interval persists: the last one logs 30s -> 15s only
  // because the third learned 30. Both results are three quarters of the time-out (40 s gives 30,
  // 20 s gives 15), and the 200 after 40 s teaches nothing.
  struct {
    long status;
    std::chrono::milliseconds after;
    int interval;
    const char* line;
  } steps[] = {
      {504, std::chrono::milliseconds(1500), 0, nullptr},  // too quick to be the server's idle limit
      {200, std::chrono::seconds(40), 0, nullptr},
      {504, std::chrono::seconds(40), 30, "Learned heartbeat interval: 30s (server timeout ~40s)"},
      {504, std::chrono::seconds(20), 15, "Updated heartbeat interval: 30s -> 15s (server timeout ~20s)"},
  };
  for (const auto& s : steps) {
    LogCapture log;
    // The end time is passed in, so no row really waits.
    w->OnTransferDone(s.status, start + s.after);
    EXPECT_EQ(NotificationWatcher::HeartbeatInterval(), s.interval);
    if (s.line) {
      EXPECT_TRUE(log.Contains(s.line)) << log.Text();
    }
  }
  // The learned interval is looked for in the URL of the next request.
  w->Prepare();
  EXPECT_NE(w->Url().find("?hb=15"), std::string::npos) << w->Url();
}

TEST_F(WatcherTest, AFrameSplitAtEveryByteIsDeliveredOnceComplete) {
  auto w = Make();
  const std::string frame = Frame({Event("one"), Event("two")});
  // Stops one byte short of the end; each byte is accepted although nothing can be delivered yet.
  for (size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_EQ(Feed(*w, frame.substr(i, 1)), 1u);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(Feed(*w, frame.substr(frame.size() - 1)), 1u);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(roots, (std::vector<std::string>{"s3://b//dir", "s3://b//dir"}));
}

TEST_F(WatcherTest, HeartbeatsAdvanceTheStream) {
  auto w = Make();
  LogCapture log;
  // A single zero byte is a complete heartbeat, so 100 bytes give 100 log lines and move the
  // offset by 100.
  EXPECT_EQ(Feed(*w, std::string(100, '\0')), 100u);
  EXPECT_EQ(w->ConsumedOffset(), 100u);
  EXPECT_EQ(log.Count("Notification heartbeat received"), 100);
}

TEST_F(WatcherTest, OversizedFramesAndBuffersEndTheRequest) {
  {
    auto w = Make();
    LogCapture log;
    // One over the maximum of 65536, and refused on the prefix alone: no message bytes follow.
    EXPECT_EQ(Feed(*w, EncodeLengthPrefix(65537)), 0u);
    EXPECT_TRUE(log.Contains("Message length 65537 exceeds maximum (65536), resetting"));
  }
  auto w = Make();
  // A prefix that never completes holds the stream until the limit.
  const std::string partial = "\xFF" + std::string(NotificationWatcher::kMaxBuffered - 1, 'x');
  // One prefix byte plus 262143 fillers is exactly the limit of 262144, which is still accepted;
  // the next single byte is not.
  ASSERT_EQ(Feed(*w, partial), partial.size());
  LogCapture log;
  EXPECT_EQ(Feed(*w, "x"), 0u);
  EXPECT_TRUE(log.Contains("Receive buffer would exceed maximum size (262144 + 1 bytes), resetting")) << log.Text();
}

// Every bad frame is dropped on its own: the good frame after it in the
// same call still applies.
TEST_F(WatcherTest, BadMessagesAreDroppedAndTheNextFrameApplies) {
  auto withVersion = [&](uint8_t low) {
    std::string message = EncryptEvents(nonces, key, {Event("v")}, hash);
    // Overwrites the low byte of the version, which comes first, after encryption; the prefix
    // still matches the message size.
    message[0] = static_cast<char>(low);
    return EncodeLengthPrefix(message.size()) + message;
  };
  // The old event is 121 s back, just past the 120 s limit, and is reported with the same line as
  // a wrong key. A one-byte message cannot hold the two-byte version.
  struct {
    const char* name;
    std::string bad;
    const char* line;
  } cases[] = {
      {"version 01 00", withVersion(1), "Unsupported encoding version: 1"},
      {"another key", Frame({Event("k")}, std::string(32, 'k')), "Failed to decrypt changes"},
      {"event over 120 s old", Frame({Event("old", WallClockMicros() - 121'000'000)}), "Failed to decrypt changes"},
      {"too short", EncodeLengthPrefix(1) + "x", "Message too short for encoding version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Make();
    names.clear();
    LogCapture log;
    const std::string good = Frame({Event("good")});
    // The count includes the bad frame: dropping it does not end the request, unlike an oversized
    // length.
    EXPECT_EQ(Feed(*w, c.bad + good), c.bad.size() + good.size());
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(names, std::vector<std::string>{"good"});
  }
}

TEST_F(WatcherTest, AReplayedMessageIsDropped) {
  auto w = Make();
  const std::string frame = Frame({Event("once")});
  LogCapture log;
  // Both copies are consumed, but the second delivers nothing.
  EXPECT_EQ(Feed(*w, frame + frame), 2 * frame.size());
  EXPECT_EQ(names, std::vector<std::string>{"once"});
  EXPECT_TRUE(log.Contains("Dropping a replayed notification message"));
  // A later request of the same watcher remembers it too.
  w->Prepare();
  (void)Feed(*w, frame);
  EXPECT_EQ(names.size(), 1u);
}

TEST_F(WatcherTest, AnUnknownSchemeOrMissingSyncInfoMakesNoWatcher) {
  EXPECT_THROW(NotificationWatcher("file:///x", cache.get()), std::runtime_error);
  state.available = false;
  EXPECT_THROW(NotificationWatcher("s3://other/dir", cache.get()), std::runtime_error);
}

}  // namespace
