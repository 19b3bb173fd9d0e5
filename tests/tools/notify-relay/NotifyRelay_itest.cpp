// The relay on loopback: who may put, who gets a message, and how polls
// end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// A poll on a socket of the test's own, so the test decides when its
// client goes away. With heartbeats the relay answers the headers at once,
// so the poll is listed once the constructor returns.
class RawPoll {
 public:
  RawPoll(int port, const std::string& path) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    (void)ReadUntil("\r\n\r\n", std::chrono::seconds(10));
  }
  ~RawPoll() {
    if (fd_ >= 0) close(fd_);
  }
  // Closes with a reset, as the socket of a program that has gone.
  void Reset() {
    linger now{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd_);
    fd_ = -1;
  }
  // Everything received when `end` arrives or the time is up.
  std::string ReadUntil(const std::string& end, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find(end) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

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

TEST_F(RelayTest, AClientGoneMidPollTakesNothingFromTheOthers) {
  // The programs of one machine share a database identifier, so their
  // polls belong to one subscriber; one of them goes away mid-poll and its
  // poll ends at its first heartbeat, while messages keep arriving.
  NotifyRelay slow{0, {"--poll-seconds", "4"}};
  ASSERT_TRUE(slow.Started());
  RawPoll live(slow.Port(), Path("subscribe", "7") + "?hb=30");
  RawPoll gone(slow.Port(), Path("subscribe", "7") + "?hb=1");
  gone.Reset();
  std::vector<std::string> sent;
  for (char c = 'a'; c < 'k'; ++c) {
    sent.emplace_back(100, c);
    EXPECT_EQ(ControlRequest(slow.Url() + Path("notify", "9"), http::Method::Put, sent.back()).status, 204);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string got = live.ReadUntil("\r\n0\r\n\r\n", std::chrono::seconds(10));
  for (const std::string& message : sent)
    EXPECT_NE(got.find(EncodeLengthPrefix(message.size()) + message), std::string::npos)
        << "message of " << message[0] << "s";
}

}  // namespace
}  // namespace tavo::test
