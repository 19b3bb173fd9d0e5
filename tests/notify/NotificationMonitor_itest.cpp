// The monitor's thread against the relay on loopback: another machine's
// message reaches the watcher's sink within a second, a relay started
// again is found, a poll cut by the relay's idle limit teaches the
// heartbeat interval, clean-up with a poll open ends at once, and the
// monitor's descriptors stay out of programs started by exec.
#include "notify/NotificationMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/GlobalOptions.h"
#include "common/PrivateRange.h"
#include "notify/NotificationInfo.h"
#include "notify/NotificationRandom.h"
#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"
#include "notify/WireFormat.h"
#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NotifyRelay.h"

namespace {

using namespace std::chrono_literals;
using tavo::test::LogCapture;
using tavo::test::NotifyRelay;

// The process's pipes and its connections to the port.
std::vector<int> PipesAndConnections(int port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("pipe:", 0) == 0) {
      found.push_back(fd);
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      found.push_back(fd);
  }
  return found;
}

class MonitorRelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    GetGlobalOptions().primary.notificationUrl.clear();
    NotificationWatcher::SetHeartbeatInterval(0);
  }
  std::unique_ptr<NotificationMonitor> Start(const NotifyRelay& relay) {
    GetGlobalOptions().primary.notificationUrl = relay.Url();
    return std::make_unique<NotificationMonitor>(cache.get(), [this](const FileSyncEvent& e, const std::string& root) {
      std::lock_guard<std::mutex> hold(mutex);
      received.push_back(root + " " + e.arg1_);
    });
  }
  // A message PUT as another machine (another database identifier) would.
  bool PutFromElsewhere(const NotifyRelay& relay, const std::string& name) {
    auto [hash, seed] = GetHashSeed(*cache, "s3://b", "/dir");
    const std::string message = EncryptEvents(
        nonces, DeriveEncryptionKey("s3://b", seed),
        {FileSyncEvent(kEventCreated, name, "", ~0ull, 0, WallClockMicros())}, hash);
    const std::string token = RandomHex(8);
    const std::string url = relay.Url() + "/notify/" + hash + "/" + std::to_string(NotificationInfo() ^ 1) + "/" +
                            NotificationId(hash, token) + "/" + token;
    return tavo::test::ControlRequest(url, tavo::http::Method::Put, message).status / 100 == 2;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> hold(mutex);
    return received;
  }

  tavo::test::FakeSyncInfoStore::State state;
  std::unique_ptr<SyncInfoCache> cache = tavo::test::FakeSyncInfoCache(&state);
  NonceSequence nonces;
  std::mutex mutex;
  std::vector<std::string> received;  // guarded by mutex
};

TEST_F(MonitorRelayTest, AnotherMachinesChangeArrivesWithinASecondAndCleanUpIsPrompt) {
  NotifyRelay relay;
  ASSERT_TRUE(relay.Started());
  auto monitor = Start(relay);
  LogCapture log;
  ASSERT_TRUE(monitor->RegisterWatcher("s3://b/dir"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Adding curl handle for: 's3://b/dir'"); }, 3s));
  std::this_thread::sleep_for(300ms);  // the poll reaches the relay
  for (const char* name : {"one", "two"}) {
    const auto put = std::chrono::steady_clock::now();
    ASSERT_TRUE(PutFromElsewhere(relay, name));
    const size_t before = Received().size();
    ASSERT_TRUE(WaitFor([&] { return Received().size() > before; }, 1s)) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - put, 1s);
  }
  EXPECT_EQ(Received(), (std::vector<std::string>{"s3://b//dir one", "s3://b//dir two"}));
  // A long poll is open: clean-up is woken, not left to the 5 s wait.
  const auto start = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(MonitorRelayTest, ARelayStartedAgainIsPickedUp) {
  auto relay = std::make_unique<NotifyRelay>();
  ASSERT_TRUE(relay->Started());
  const int port = relay->Port();
  auto monitor = Start(*relay);
  ASSERT_TRUE(monitor->RegisterWatcher("s3://b/dir"));
  std::this_thread::sleep_for(500ms);
  relay.reset();
  std::this_thread::sleep_for(300ms);  // polls fail and are restarted meanwhile
  relay = std::make_unique<NotifyRelay>(0, std::vector<std::string>{}, port);
  ASSERT_TRUE(relay->Started());
  std::this_thread::sleep_for(500ms);  // a restarted poll reaches it
  ASSERT_TRUE(PutFromElsewhere(*relay, "again"));
  EXPECT_TRUE(WaitFor([&] { return !Received().empty(); }, 1s));
}

TEST_F(MonitorRelayTest, AGatewayTimeOutTeachesTheHeartbeatAndTheNextPollAsksForIt) {
  NotifyRelay relay(0, {"--poll-seconds", "3"});
  ASSERT_TRUE(relay.Started());
  auto monitor = Start(relay);
  LogCapture log;
  ASSERT_TRUE(monitor->RegisterWatcher("s3://b/dir"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Learned heartbeat interval: 2s (server timeout ~3s)"); }, 8s))
      << log.Text();
  EXPECT_TRUE(WaitFor([&] { return log.Contains("?hb=2'"); }, 2s));
  EXPECT_TRUE(log.Contains("curl easy handle finished (code=0, http=504) for 's3://b/dir'"));
}

TEST_F(MonitorRelayTest, ItsPipeAndPollsStayOutOfProgramsStartedByExec) {
  // An inherited poll stays listed at the relay, which goes on writing
  // into it; a low number is one a program may dup2 onto.
  NotifyRelay relay;
  ASSERT_TRUE(relay.Started());
  const std::vector<int> before = PipesAndConnections(relay.Port());
  auto monitor = Start(relay);
  ASSERT_TRUE(monitor->RegisterWatcher("s3://b/dir"));
  // A delivered message shows the poll connected.
  auto delivered = [&] { return PutFromElsewhere(relay, "x") && WaitFor([&] { return !Received().empty(); }, 300ms); };
  ASSERT_TRUE(WaitFor(delivered, 10s));
  int ours = 0;
  for (int fd : PipesAndConnections(relay.Port())) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++ours;
    EXPECT_GE(fd, kPrivateFdFloor);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_GE(ours, 3);  // the wake pipe's two ends and the poll
}

}  // namespace
