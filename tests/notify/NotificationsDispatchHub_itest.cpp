// The dispatch hub and its bucket queues against the relay on loopback:
// what is held, what is sent one by one, what is summarised, and to which
// channel. The queues run without workers; each test drives their ticks.
#include "notify/NotificationsDispatchHub.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "common/GlobalOptions.h"
#include "metadata/ChangeEvents.h"
#include "notify/BucketQueue.h"
#include "notify/SyncInfo.h"
#include "tests/support/FakeSyncInfoStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NotifyRelay.h"

namespace {

using tavo::test::NotifyRelay;

// One sent event: the folder of its channel and the event.
struct Sent {
  std::string folder;
  FileSyncEvent event;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.Started());
    auto& o = GetGlobalOptions().primary;
    o.notificationUrl = relay.Url();
    saved = o;
    ClearPendingMatches();
    hub = std::make_unique<NotificationsDispatchHub>(cache.get(), false);
    ASSERT_TRUE(hub->RegisterSender("s3://b"));
    ASSERT_TRUE(hub->RegisterSender("s3://b/dir"));
  }
  void TearDown() override {
    hub.reset();
    GetGlobalOptions().primary = saved;
    GetGlobalOptions().primary.notificationUrl.clear();
  }
  void Tick() { hub->QueueFor("s3://b")->TickForTest(); }
  FileSyncEvent Event(uint8_t type, const std::string& name, int64_t match) {
    FileSyncEvent e(type, name, "", ~0ull, 0, WallClockMicros());
    e.match_id = match;
    return e;
  }
  void Push(const std::string& uri, uint8_t type, int64_t match) {
    ASSERT_TRUE(hub->PushNotification(uri, Event(type, uri.substr(uri.rfind('/') + 1), match)));
  }
  // Everything the relay took, decoded, with the folder of each channel.
  std::vector<Sent> SentEvents(const std::vector<std::string>& folders = {"/", "/dir", "/other"}) {
    std::map<std::string, std::string> folderOf;
    std::string seed;
    for (const auto& f : folders) {
      auto [hash, s] = GetHashSeed(*cache, "s3://b", f);
      folderOf[hash] = f;
      seed = s;
    }
    std::vector<Sent> out;
    for (const auto& m : relay.Messages())
      for (auto& e : tavo::test::DecodeMessage("s3://b", seed, m)) out.push_back({folderOf[m.channel], e});
    return out;
  }

  NotifyRelay relay;
  GlobalOptions saved;
  tavo::test::FakeSyncInfoStore::State state;
  std::unique_ptr<SyncInfoCache> cache = tavo::test::FakeSyncInfoCache(&state);
  std::unique_ptr<NotificationsDispatchHub> hub;
};

TEST_F(HubTest, CreationIsHeldUntilCompletedThenFollowedByTheDirectoryEvent) {
  Push("s3://b/dir/f", kEventCreated, 1);
  Push("s3://b/dir/f", kEventFileSize | kEventModifiedTime, 2);  // behind 1
  Tick();
  EXPECT_TRUE(SentEvents().empty());
  Push("s3://b/dir/f", kEventCreated | kEventCompleted, 1);
  Tick();
  auto sent = SentEvents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].folder, "/dir");
  EXPECT_EQ(sent[0].event.event_, kEventCreated);
  EXPECT_EQ(sent[1].event.event_, kEventFileSize | kEventModifiedTime);
  const int64_t firstCreated = sent[0].event.event_created_timestamp_;
  Tick();  // one tick later: the summary for the bucket root's subscribers
  sent = SentEvents();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].folder, "/");
  EXPECT_EQ(sent[2].event.event_, kEventDirModified);
  EXPECT_EQ(sent[2].event.arg1_, "/dir");
  EXPECT_EQ(sent[2].event.event_created_timestamp_, firstCreated);
}

TEST_F(HubTest, CrowdedDirectoryIsSummarisedForTheRoot) {
  struct {
    int events;
    size_t toFolder;
    uint8_t rootType;
  } cases[] = {{11, 0, kEventMultipleChanges}, {10, 10, kEventDirModified}};
  int64_t match = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    const size_t before = SentEvents().size();
    const int64_t first = ++match;
    Push("s3://b/dir/first", kEventCreated, first);  // holds the rest back, so one tick sees them all
    for (int i = 1; i < c.events; ++i) Push("s3://b/dir/f" + std::to_string(i), kEventModifiedTime, ++match);
    Push("s3://b/dir/first", kEventCreated | kEventCompleted, first);
    Tick();
    Tick();
    Tick();  // back to idle
    auto sent = SentEvents();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    size_t toFolder = 0;
    std::vector<uint8_t> toRoot;
    for (const auto& s : sent) {
      if (s.folder == "/dir") ++toFolder;
      if (s.folder == "/") toRoot.push_back(s.event.event_);
    }
    EXPECT_EQ(toFolder, c.toFolder);
    EXPECT_EQ(toRoot, std::vector<uint8_t>{c.rootType});
  }
}

TEST_F(HubTest, BusyDirectoryIsHeldAndSummarisedOncePerBurst) {
  auto& options = GetGlobalOptions().primary;
  options.notificationBurstInterval = 3600 * 1000;
  int64_t match = 0;
  for (int tick = 0; tick < 4; ++tick) {
    Push("s3://b/dir/f", kEventModifiedTime, ++match);
    Tick();
  }
  auto sent = [&] {
    std::vector<std::pair<std::string, uint8_t>> out;
    for (const auto& s : SentEvents()) out.emplace_back(s.folder, s.event.event_);
    return out;
  };
  // The first change went out; those of the following ticks are held.
  const std::vector<std::pair<std::string, uint8_t>> first{{"/dir", kEventModifiedTime}, {"/", kEventDirModified}};
  EXPECT_EQ(sent(), first);
  options.notificationBurstInterval = 1;
  usleep(2000);  // the burst interval has passed since the last send
  Tick();
  Tick();
  Tick();
  auto expected = first;
  expected.emplace_back("/", kEventMultipleChanges);
  EXPECT_EQ(sent(), expected);
}

TEST_F(HubTest, CompletedEventWaitsForALowerMatchId) {
  Push("s3://b/dir/a", kEventCreated, 5);
  Push("s3://b/dir/b", kEventCreated, 6);
  Push("s3://b/dir/b", kEventCreated | kEventCompleted, 6);
  Tick();
  EXPECT_TRUE(SentEvents().empty());
  Push("s3://b/dir/a", kEventCreated | kEventCompleted, 5);
  Tick();
  auto sent = SentEvents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event.arg1_, "a");
  EXPECT_EQ(sent[1].event.arg1_, "b");
}

TEST_F(HubTest, StaleEventIsSentAndItsMatchIdForgotten) {
  PushPendingMatch("s3://b/top", kEventCreated, 5);  // as the collector queued it
  FileSyncEvent old = Event(kEventCreated, "top", 5);
  old.event_created_timestamp_ -= 11'000'000;
  ASSERT_TRUE(hub->PushNotification("s3://b/top", old));
  Push("s3://b/dir/b", kEventCreated, 6);
  Push("s3://b/dir/b", kEventCreated | kEventCompleted, 6);
  Tick();
  EXPECT_FALSE(HasPendingMatch("s3://b/top", kEventCreated));
  // Directories go out in no fixed order; the bucket's top level is the
  // root's channel.
  std::set<std::pair<std::string, std::string>> sent;
  for (const auto& s : SentEvents()) sent.emplace(s.folder, s.event.arg1_);
  EXPECT_EQ(sent, (std::set<std::pair<std::string, std::string>>{{"/", "top"}, {"/dir", "b"}}));
  EXPECT_EQ(hub->QueueFor("s3://b")->PendingCount(), 0u);
}

TEST_F(HubTest, IntakeRules) {
  tavo::test::LogCapture log;
  // A completion with nothing pending: a creation reported by the upload
  // goes straight to its batch, a deletion is dropped.
  Push("s3://b/dir/c", kEventCreated | kEventCompleted, 0);
  Push("s3://b/dir/d", kEventDeleted | kEventCompleted, 0);
  Tick();
  auto sent = SentEvents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event.arg1_, "c");
  // A directory URI names the directory itself.
  FileSyncEvent dir = Event(kEventCreated | kEventIsDir, "sub", 9);
  ASSERT_TRUE(hub->PushNotification("s3://b/dir/sub/", dir));
  EXPECT_TRUE(log.Contains("PushNotification(dir+file): dir='s3://b/dir' file='sub'"));
  EXPECT_FALSE(hub->PushNotification("s3://b", dir));
  EXPECT_TRUE(log.Contains("[NotificationsDispatchHub] Cannot extract bucket from 's3:/'"));
  EXPECT_FALSE(hub->PushNotification("s3://elsewhere/x/f", dir));
  EXPECT_TRUE(log.Contains("No sender registered for 's3://elsewhere/x'"));
}

// Events pushed to a sender whose bucket had no queue waited in the sender
// for ever: nothing drove its sends.
TEST_F(HubTest, SenderWithoutQueueStillSends) {
  ASSERT_TRUE(hub->EnsureSender("s3://c/dir"));
  EXPECT_EQ(hub->QueueFor("s3://c"), nullptr);
  FileSyncEvent e = Event(kEventModifiedTime, "f", 1);
  ASSERT_TRUE(hub->PushNotification("s3://c/dir/f", e));
  ASSERT_NE(hub->QueueFor("s3://c"), nullptr);
  hub->QueueFor("s3://c")->TickForTest();
  auto [hash, seed] = GetHashSeed(*cache, "s3://c", "/dir");
  auto messages = relay.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel, hash);
}

TEST_F(HubTest, RegistrationCounts) {
  tavo::test::LogCapture log;
  auto first = hub->RegisteredSender("s3://b/dir");
  ASSERT_TRUE(hub->RegisterSender("/tavo/s3/b//dir/"));
  EXPECT_TRUE(log.Contains("UpRegistered sender s3://b/dir"));
  hub->UnregisterSender("s3://b/dir");
  EXPECT_TRUE(log.Contains("Unregistered sender for: s3://b/dir, 1 remaining"));
  hub->UnregisterSender("s3://b/dir");
  ASSERT_TRUE(hub->RegisterSender("s3://b/dir"));
  EXPECT_TRUE(log.Contains("ReRegistered sender s3://b/dir"));
  EXPECT_EQ(hub->RegisteredSender("s3://b/dir"), first);
  hub->UnregisterSender("s3://none");
  EXPECT_TRUE(log.Contains("Trying to unregister non-existent sender: s3://none"));
  EXPECT_FALSE(hub->RegisterSender("ftp://x"));
  EXPECT_TRUE(log.Contains("Failed to create sender for 'ftp://x'"));
}

TEST_F(HubTest, ConfigurationRegistersItsSenders) {
  tavo::test::TempDir dir;
  tavo::test::WriteFileText(dir / "n.json", R"({"senders": ["s3://cfg", "s3://cfg/dir"], "watchers": []})");
  GetGlobalOptions().primary.notificationConfig = dir / "n.json";
  tavo::test::LogCapture log;
  hub->LoadConfig();
  EXPECT_TRUE(log.Contains("Set up 2 senders out of 2"));
  EXPECT_NE(hub->QueueFor("s3://cfg"), nullptr);
  EXPECT_EQ(hub->QueueFor("s3://cfg/dir"), nullptr);
}

// A forked child got an empty hub, so a child that does not exec published
// none of its changes.
TEST(HubFork, ChildHubHasTheParentsSenders) {
  NotificationsDispatchHub::CreateInstance();
  ASSERT_TRUE(NotificationsDispatchHub::Instance().RegisterSender("s3://b/dir"));
  NotificationsDispatchHub::ForkPrepare();
  pid_t pid = fork();
  if (pid == 0) {
    NotificationsDispatchHub::ForkChild();
    auto keys = NotificationsDispatchHub::Instance().SenderKeys();
    const bool ok = keys == std::vector<std::string>{"s3://b/dir"} &&
                    NotificationsDispatchHub::Instance().QueueFor("s3://b") != nullptr;
    _exit(ok ? 0 : 1);
  }
  NotificationsDispatchHub::ForkParent();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  NotificationsDispatchHub::DestroyInstance(false);
}

}  // namespace
