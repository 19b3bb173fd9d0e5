// Two programs under preload with stores of their own (so two database
// identifiers), on the S3 test servers, with the relay on loopback and a
// listing expiry of 600 s: B, a python3 watching the bucket root and one
// folder, polls stat and listdir; A, with senders, changes the folder. B
// must see every change long before its cache would expire.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/NotifyRelay.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// B: primes its cache with one listing, says it is ready, then writes a
// line whenever what it sees changes ({name: [size, mtime]} and the
// folder's mtime, times in milliseconds) until the stop file appears.
constexpr char kWatcherScript[] = R"(import json, os, sys, time
folder, out = sys.argv[1], sys.argv[2]
os.listdir(folder)
time.sleep(1.5)
open(out + ".ready", "w").close()
last = None
while not os.path.exists(out + ".stop"):
    seen = {}
    for name in os.listdir(folder):
        try:
            st = os.stat(folder + "/" + name)
            seen[name] = [st.st_size, st.st_mtime_ns // 1000000]
        except OSError:
            seen[name] = None
    now = [seen, os.stat(folder).st_mtime_ns // 1000000]
    if now != last:
        with open(out, "a") as f:
            f.write(json.dumps(now) + "\n")
        last = now
    time.sleep(0.05)
)";

class NotifyReceive : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(relay_.Started());
    PairThroughProxy(bucket_, "posix = true\n");  // times are kept
    root_ = "s3://" + bucket_;
    folder_ = root_ + "/dir";
    Put("dir/seed", "x");
    // A watches too: a watching sender must never get its own changes.
    WriteFileText(dir_ / "a.json", R"({"senders": [")" + root_ + R"(", ")" + folder_ + R"("], "watchers": [")" +
                                       folder_ + R"("]})");
    WriteFileText(dir_ / "b.json", R"({"watchers": [")" + folder_ + R"(", ")" + root_ + R"("]})");
    WriteFileText(dir_ / "watch.py", kWatcherScript);
  }
  void TearDown() override {
    WriteFileText(dir_ / "out.stop", "");
    if (watcher_.joinable()) watcher_.join();
    S3PreloadTest::TearDown();
  }
  std::string Options(const TempDir& cache, const std::string& config) {
    return "cachehome=" + cache.path() + "/ +notification_enable notification_url=" + relay_.Url() +
           " notification_config=" + (dir_ / config) + " clouddirtimeout=600";
  }
  std::string Environment(const TempDir& cache) {
    return "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cache.path() + "' TAVO_CLOUD_DEBUG=dev";
  }
  void StartWatcher() {
    watcher_ = std::thread([this] {
      watcherResult_ = RunUnderPreload(Environment(cacheB_),
                                       "python3 " + (dir_ / "watch.py") + " " + folder_ + " " + (dir_ / "out") +
                                           " 2>>" + (dir_ / "b.log"),
                                       Options(cacheB_, "b.json"));
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!FileExists(dir_ / "out.ready") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(FileExists(dir_ / "out.ready")) << watcherResult_ << ReadFileText(dir_ / "b.log");
  }
  std::string RunA(const std::string& command, const std::string& options = "") {
    return RunUnderPreload(Environment(cacheA_), "sh -c '" + command + "' 2>>" + (dir_ / "a.log"),
                           Options(cacheA_, "a.json") + options);
  }
  // B's latest view: (name -> [size, mtime] or null, folder mtime).
  nlohmann::json Seen() {
    std::istringstream lines(ReadFileText(dir_ / "out"));
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    return last.empty() ? nlohmann::json() : nlohmann::json::parse(last, nullptr, false);
  }
  // Waits, well below the listing expiry, until B's view satisfies pred.
  template <typename Pred>
  bool BSees(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      nlohmann::json seen = Seen();
      if (seen.is_array() && seen.size() == 2 && pred(seen[0], seen[1].get<int64_t>())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // What B received and A sent, shown when B misses a change.
  std::string Logs() {
    const std::string received = "-e FileSyncManager -e decrypt -e Dropping -e WARNING -e ERROR ";
    const std::string sent = "-e BucketQueue -e DispatchHub -e 'Event sent' -e 'Failed to send' ";
    return "B:\n" + RunCommand("grep -F " + received + (dir_ / "b.log")) + "A:\n" +
           RunCommand("grep -F " + sent + (dir_ / "a.log"));
  }

  NotifyRelay relay_;
  TempDir dir_, cacheA_, cacheB_;
  std::string root_, folder_;
  std::thread watcher_;
  std::string watcherResult_;
};

TEST_P(NotifyReceive, AWatcherSeesAnotherProgramsChanges) {
  static constexpr int64_t kTouched = 1577836800;  // 2020-01-01 00:00:00 UTC
  int64_t stepStartMs = 0;
  StartWatcher();
  const std::string& d = folder_;
  WriteFileText(dir_ / "src", "hello");
  struct {
    std::string command;
    std::function<bool(const nlohmann::json&, int64_t)> seen;
  } steps[] = {
      {"cp " + (dir_ / "src") + " " + d + "/f",
       [](const nlohmann::json& s, int64_t folder) {
         return s.contains("f") && s["f"].is_array() && s["f"][0] == 5 && folder == s["f"][1];
       }},
      // The folder takes the times of the file changed in it, the last
      // being the change time the touch gave it.
      {"touch -d @" + std::to_string(kTouched) + " " + d + "/f",
       [&stepStartMs](const nlohmann::json& s, int64_t folder) {
         return s.contains("f") && s["f"].is_array() && s["f"][1] == kTouched * 1000 && folder >= stepStartMs;
       }},
      {"truncate -s 3 " + d + "/f", [](const nlohmann::json& s, int64_t) { return s.contains("f") && s["f"][0] == 3; }},
      {"mv " + d + "/f " + d + "/g",
       [](const nlohmann::json& s, int64_t) { return !s.contains("f") && s.contains("g") && s["g"][0] == 3; }},
      {"rm " + d + "/g", [](const nlohmann::json& s, int64_t) { return !s.contains("g"); }},
      {"mkdir " + d + "/sub", [](const nlohmann::json& s, int64_t) { return s.contains("sub"); }},
      {"rm -r " + d + "/sub", [](const nlohmann::json& s, int64_t) { return !s.contains("sub"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    stepStartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    ASSERT_EQ(RunA(step.command), "");
    EXPECT_TRUE(BSees(step.seen)) << Seen().dump() << "\n" << Logs();
  }
  EXPECT_EQ(RunCommand("grep -c -F 'FileSyncManager::HandleEvent:' " + (dir_ / "a.log")), "0\n");
}

TEST_P(NotifyReceive, ABurstArrivesAsOneSummaryAndOneNewListing) {
  StartWatcher();
  // The first few files go out one by one; the folder, changed again at
  // once, is then held and summarised when it falls quiet. On a busy
  // machine the 50 files take seconds: the burst interval covers them all,
  // and the queue's idle ticks come 5 s apart, as one slow PUT between two
  // files would otherwise leave a tick without events, which ends the burst
  // and starts a second one.
  ASSERT_EQ(RunA("for i in $(seq 50); do echo x > " + folder_ + "/b$i; done",
                 " notification_burst_interval=30000 notification_batch_interval=5000"),
            "");
  EXPECT_TRUE(BSees([](const nlohmann::json& s, int64_t) {
    for (int i = 1; i <= 50; ++i)
      if (!s.contains("b" + std::to_string(i))) return false;
    return true;
  })) << Seen().dump();
  // One summary, or on a loaded gateway sometimes two; never one per file.
  // Events leave the queue in the order they were made, each once its
  // upload has landed: when the first file's PUT is slow, the files after
  // it wait, arrive in one tick with more than the batch threshold, and
  // that tick is summarised at once; the rest of the burst is summarised
  // when it falls quiet.
  const int summaries = std::stoi(RunCommand("grep -c -F \"HandleEvent MULTIPLE_CHANGES for '/dir'\" " + (dir_ / "b.log")));
  EXPECT_GE(summaries, 1);
  EXPECT_LE(summaries, 2);
  EXPECT_EQ(RunCommand("grep -c -F \"expired listing cache for '" + folder_ + "/'\" " + (dir_ / "b.log")),
            std::to_string(summaries) + "\n");
}

// A shell that only waits for a local program starts its watchers at load
// and never reaches a cloud path: its exit must still stop them before the
// context and its log go (their poll thread, left running, once crashed
// the shell in the libraries' destructors). Bash, as it ends with exit;
// dash ends with _exit, which runs the exit step at once.
TEST_P(NotifyReceive, AProgramThatNeverReachesTheCloudStopsItsWatchersAtExit) {
  ASSERT_EQ(RunUnderPreload(Environment(cacheB_), "bash -c \"sleep 0.5; true\" 2>>" + (dir_ / "b.log"),
                            Options(cacheB_, "b.json")),
            "");
  // The shell's own lines: sleep closes its standard error before it exits.
  const std::string shell = "grep -F ':bash(' " + (dir_ / "b.log") + " | grep -c -F ";
  EXPECT_EQ(RunCommand(shell + "'Registered watcher for: '"), "2\n");
  EXPECT_EQ(RunCommand(shell + "'[NotificationMonitor] Cleaned up watchers'"), "1\n") << ReadFileText(dir_ / "b.log");
}

TAVO_S3_SERVERS(NotifyReceive);

}  // namespace
}  // namespace tavo::test
