// Change notifications of programs under preload, on moto and the RADOS
// gateway, with the relay on loopback and senders for the bucket root and
// one folder: what each file operation sends, to which channel.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "notify/SyncInfo.h"
#include "tests/support/NotifyRelay.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// The bucket's sync-info object as the server holds it; this side only
// reads (the program under test creates it).
class ServerSyncInfo final : public SyncInfoStore {
 public:
  ServerSyncInfo(s3::S3ProtocolClient* client, std::string bucket) : client_(client), bucket_(std::move(bucket)) {}
  bool Available(const std::string&) override { return true; }
  ReadResult Read(const std::string&) override {
    s3::GetObjectRequest r;
    r.bucket = bucket_;
    r.key = ".\xF3\xBB\xBE\x80/N/.lumavault.sync";
    auto out = client_->GetObject(r);
    if (!out.ok()) return {out.error().httpStatus == 404 ? ENOENT : EIO, {}};
    return {0, out.value().body};
  }
  int Create(const std::string&, const std::string&, bool) override { return EACCES; }
  bool WriteCondition(const std::string&) override { return true; }
  void PauseBeforeReread() override {}

 private:
  s3::S3ProtocolClient* client_;
  std::string bucket_;
};

class NotifyPreload : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(relay_.Started());
    PairThroughProxy(bucket_, "posix = true\n");  // times and modes are kept
    root_ = "s3://" + bucket_;
    WriteFileText(dir_ / "notify.json", R"({"senders": [")" + root_ + R"(", ")" + root_ + R"(/dir"]})");
  }
  std::string RunNotifying(const std::string& script) {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
                               "' TAVO_CLOUD_DEBUG=dev",
                           "sh -c '" + script + "' 2>>" + (dir_ / "log"),
                           "cachehome=" + cacheHome_.path() + "/ +notification_enable notification_url=" + relay_.Url() +
                               " notification_config=" + (dir_ / "notify.json"));
  }
  // (folder, type, arg1, arg2) of one sent event.
  using SentEvent = std::tuple<std::string, int, std::string, std::string>;
  // Every event the relay took since the last call.
  std::vector<SentEvent> Sent() {
    SyncInfoCache cache(std::make_unique<ServerSyncInfo>(client_.get(), bucket_));
    std::map<std::string, std::string> folderOf;
    std::string seed;
    for (const char* f : {"/", "/dir"}) {
      auto [hash, s] = GetHashSeed(cache, root_, f);
      folderOf[hash] = f;
      seed = s;
    }
    std::vector<SentEvent> out;
    auto messages = relay_.Messages();
    for (size_t i = seen_; i < messages.size(); ++i)
      for (const auto& e : DecodeMessage(root_, seed, messages[i]))
        out.emplace_back(folderOf[messages[i].channel], e.event_, e.arg1_, e.arg2_);
    seen_ = messages.size();
    return out;
  }
  static bool Has(const std::vector<SentEvent>& sent, const std::string& folder, int type, const std::string& arg1) {
    for (const auto& [f, t, a1, a2] : sent)
      if (f == folder && t == type && a1 == arg1) return true;
    return false;
  }

  // The log lines of every program run so far that hold text.
  std::string LogLines(const std::string& text) {
    return RunCommand("grep -F '" + text + "' " + (dir_ / "log"));
  }

  NotifyRelay relay_;
  TempDir dir_;
  std::string root_;
  size_t seen_ = 0;
};

TEST_P(NotifyPreload, FileOperationsReachTheirChannels) {
  WriteFileText(dir_ / "src", "hello");
  const std::string d = root_ + "/dir";
  ASSERT_EQ(RunNotifying("mkdir " + d + " && cp " + (dir_ / "src") + " " + d + "/f"), "");
  EXPECT_NE(LogLines("Set up 2 senders out of 2"), "");
  auto sent = Sent();
  EXPECT_TRUE(Has(sent, "/", kEventCreated | kEventIsDir, "dir"));
  EXPECT_TRUE(Has(sent, "/dir", kEventCreated, "f"));
  EXPECT_TRUE(Has(sent, "/", kEventDirModified, "/dir"));

  // Each operation runs alone. A writer first reports the file's earlier
  // creation complete, which goes out one by one; the change itself comes
  // in the next tick and reaches the folder's subscribers, or, while the
  // folder is busy, the root's as a summary of the folder.
  struct {
    std::string command;
    int type;
    std::string arg1, arg2;
  } steps[] = {
      {"mv " + d + "/f " + d + "/g", kEventRename, "f", d + "/g"},
      {"touch -d 2020-01-01 " + d + "/g", kEventModifiedTime, "g", ""},
      {"truncate -s 3 " + d + "/g", kEventFileSize, "g", ""},
      {"rm " + d + "/g", kEventDeleted, "g", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(RunNotifying(step.command), "");
    bool reached = false;
    for (const auto& [f, t, a1, a2] : Sent()) {
      reached |= f == "/dir" && (t & 3) == (step.type & 3) && (t & step.type) == step.type && a1 == step.arg1 &&
                 a2 == step.arg2;
      reached |= f == "/" && t == kEventMultipleChanges && a1 == "/dir";
    }
    EXPECT_TRUE(reached);
  }
}

// The change itself, when nothing came just before it in its folder.
TEST_P(NotifyPreload, RenameCarriesTheNewPath) {
  const std::string d = root_ + "/dir";
  Put("dir/f", "x");  // written straight to the server: no creation to report
  ASSERT_EQ(RunNotifying("mv " + d + "/f " + d + "/g"), "");
  bool renamed = false;
  for (const auto& [f, t, a1, a2] : Sent()) renamed |= f == "/dir" && t == kEventRename && a1 == "f" && a2 == d + "/g";
  EXPECT_TRUE(renamed);
}

// A forked child's hub had no senders, so a child that did not exec (a
// worker process) published none of its changes.
TEST_P(NotifyPreload, ForkedChildPublishesItsChanges) {
  const std::string script = "import os, sys\n"
                             "os.mkdir(os.path.dirname(sys.argv[1]))\n"  // the hub is made before the fork
                             "pid = os.fork()\n"
                             "if pid == 0:\n"
                             "    open(sys.argv[1], \"w\").write(\"x\")\n"
                             "    sys.exit(0)\n"
                             "os.waitpid(pid, 0)\n";
  WriteFileText(dir_ / "fork.py", script);
  ASSERT_EQ(RunNotifying("python3 " + (dir_ / "fork.py") + " " + root_ + "/dir/child"), "");
  bool published = false;
  for (const auto& [f, t, a1, a2] : Sent()) published |= f == "/dir" && a1 == "child";
  EXPECT_TRUE(published);
}

TAVO_S3_SERVERS(NotifyPreload);

}  // namespace
}  // namespace tavo::test
