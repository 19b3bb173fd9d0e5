// The relay on loopback: who may put, who gets a message, and how polls
// end.
#include <gtest/gtest.h>

#include "notify/NotificationUri.h"
#include "notify/WireFormat.h"
#include "tests/support/NotifyRelay.h"

namespace tavo::test {
namespace {

const std::string kChannel(64, 'a');
const std::string kToken = "0123456789abcdef";

std::string Path(const char* kind, const std::string& db, const std::string& id = NotificationId(kChannel, kToken)) {
  return std::string("/") + kind + "/" + kChannel + "/" + db + "/" + id + "/" + kToken;
}

class RelayTest : public ::testing::Test {
 protected:
  NotifyRelay relay{0, {"--poll-seconds", "0.5"}};
  http::HttpResponse Put(const std::string& db, const std::string& body) {
    return ControlRequest(relay.Url() + Path("notify", db), http::Method::Put, body);
  }
  http::HttpResponse Poll(const std::string& db, const std::string& query = "") {
    return ControlRequest(relay.Url() + Path("subscribe", db) + query, http::Method::Get);
  }
};

TEST_F(RelayTest, MessageReachesOtherSubscribersOfItsChannelOnly) {
  ASSERT_TRUE(relay.Started());
  // Idle polls end as a gateway's would; they also make the subscribers
  // known, so what arrives between polls waits for them.
  EXPECT_EQ(Poll("7").status, 504);
  EXPECT_EQ(Poll("9").status, 504);
  const std::string message(100, 'm');
  EXPECT_EQ(Put("9", message).status, 204);
  auto got = Poll("7");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, EncodeLengthPrefix(message.size()) + message);
  EXPECT_EQ(Poll("9").status, 504);  // never back to the sender's database
  EXPECT_EQ(Poll("7").status, 504);  // delivered once
}

TEST_F(RelayTest, RefusedRequests) {
  ASSERT_TRUE(relay.Started());
  const std::string wrongId = relay.Url() + Path("notify", "9", "12345");
  EXPECT_EQ(ControlRequest(wrongId, http::Method::Put, std::string(100, 'm')).status, 403);
  EXPECT_EQ(ControlRequest(relay.Url() + Path("subscribe", "9", "12345"), http::Method::Get).status, 403);
  EXPECT_EQ(Put("9", std::string(65537, 'm')).status, 413);
  EXPECT_TRUE(relay.Messages().empty());
}

TEST_F(RelayTest, HeartbeatsKeepAPollOpen) {
  ASSERT_TRUE(relay.Started());
  NotifyRelay slow{0, {"--poll-seconds", "2.5"}};
  ASSERT_TRUE(slow.Started());
  auto got = ControlRequest(slow.Url() + Path("subscribe", "7") + "?hb=1", http::Method::Get);
  EXPECT_EQ(got.status, 200);
  EXPECT_GE(got.body.size(), 2u);
  EXPECT_EQ(got.body.find_first_not_of('\0'), std::string::npos);  // heartbeats only
}

}  // namespace
}  // namespace tavo::test
