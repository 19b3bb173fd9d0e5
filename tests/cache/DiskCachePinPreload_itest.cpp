// Pinning under preload on the S3 test servers, through the fault proxy:
// setfattr pins files and folders, the pinning program waits until
// getxattr answers the final state, and with their reads refused afterwards
// the pinned bytes are still read exactly, from the disk cache alone. Also
// unpinning a folder (and not its longer-named sibling), pins resumed by
// the next program after an exit or a kill, a pinned folder's new files,
// faults during a pin, a pin right after an unpin, a one-worker pool, the
// cache folder's size limit and the programs' cache reports.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3Servers.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr const char* kPinVariable = "TAVO_TEST_PIN";

std::string PinStateOf(const std::string& path) {
  char value[64] = {};
  ssize_t n = getxattr(path.c_str(), "user.lv.isPinned", value, sizeof value - 1);
  return n < 0 ? "error" : std::string(value, static_cast<size_t>(n));
}

// The pinning program, one process for the whole pin: TAVO_TEST_PIN holds
// lines "set PATH WORD" (a setxattr) and "wait PATH STATE" (getxattr until
// it answers STATE, at most 60 s in all), "sleep - SECONDS", "mark FILE -"
// (creates the local FILE, for a test waiting on this program) and
// "kill - now" (SIGKILL to itself), each in its turn. It prints "PATH
// STATE" per wait.
struct PinWhenAsked {
  PinWhenAsked() {
    const char* script = getenv(kPinVariable);
    if (!script) return;
    std::istringstream lines(script);
    std::string verb, path, word;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // In order: a set after a wait happens once that wait has ended.
    while (lines >> verb >> path && std::getline(lines >> std::ws, word)) {
      if (verb == "set" && setxattr(path.c_str(), "user.lv.isPinned", word.data(), word.size(), 0) != 0)
        printf("set %s failed\n", path.c_str());
      if (verb == "sleep") std::this_thread::sleep_for(std::chrono::seconds(atoi(word.c_str())));
      if (verb == "mark") WriteFileText(path, "");
      if (verb == "kill") {
        fflush(stdout);
        raise(SIGKILL);
      }
      if (verb != "wait") continue;
      std::string now = PinStateOf(path);
      while (now != word && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = PinStateOf(path);
      }
      printf("%s %s\n", path.c_str(), now.c_str());
    }
    fflush(stdout);
    exit(0);
  }
} pinWhenAsked;

class DiskCachePinPreload : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cacheFolder_ = cache_ / "dc";
  }
  std::string Environment() const {
    return "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
           "' TAVO_DISK_CACHE='" + cacheFolder_ + "' " + extraEnvironment_;
  }
  std::string RunCached(const std::string& command) {
    return RunUnderPreload(Environment(), command, "cachehome=" + cacheHome_.path() + "/");
  }
  // Runs the pinning program with the script's lines; its standard error
  // goes with its output unless errors names a file for it.
  std::string Pin(const std::string& script, const std::string& errors = "") {
    return RunUnderPreload(Environment() + " " + kPinVariable + "='" + script + "'",
                           SelfProgram() + (errors.empty() ? " 2>&1" : " 2>'" + errors + "'"),
                           "cachehome=" + cacheHome_.path() + "/");
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::string Sha(const std::string& data) {
    std::string path = scratch_ / "body";
    WriteFileText(path, data);
    return RunCommand("sha256sum < '" + path + "' | cut -c1-64");
  }
  std::string ShaUnder(const std::string& key) {
    return RunCached("sh -c \"sha256sum < " + Uri(key) + " | cut -c1-64\" 2>&1");
  }
  // Every read of the object's bytes fails from now on (listings still answer).
  void RefuseReads(const std::string& key) {
    proxy_->Inject(R"({"kind": "status", "status": 500, "method": "GET", "count": -1, "path": "/)" + bucket_ + "/" +
                   key + R"("})");
  }
  // Every read of the object's bytes comes a second late from now on.
  void SlowReads(const std::string& key) {
    proxy_->Inject(R"({"kind": "delay", "seconds": 1, "method": "GET", "count": -1, "path": "/)" + bucket_ + "/" + key +
                   R"("})");
  }

  TempDir cache_;
  TempDir scratch_;
  std::string cacheFolder_;
  std::string extraEnvironment_;
};

// Files of several chunks and files shorter than one, pinned by name and
// through a folder three levels deep: every byte is local once the pin
// answers, so with the cloud refusing every read they are still exact.
TEST_P(DiskCachePinPreload, PinnedBytesAreAllLocal) {
  struct Object {
    std::string key;
    std::string data;
  };
  std::vector<Object> objects = {
      {"single", Pattern((17u << 20) + 5, 1)},
      {"small", Pattern(3000, 2)},
  };
  for (int i = 0; i < 30; ++i) {
    std::string folder = "a/b/c/" + std::string(i % 3 == 0 ? "" : i % 3 == 1 ? "d/" : "d/e/");
    objects.push_back({folder + "f" + std::to_string(i), Pattern(i % 5 == 0 ? (9u << 20) + i : 70000 + i * 97, 10 + i)});
  }
  for (const Object& o : objects) Put(o.key, o.data);

  std::string script = "set " + Uri("single") + " pinned\nset " + Uri("small") + " pinned\nset " + Uri("a/b/c/") +
                       " pinned\nwait " + Uri("single") + " pinned\nwait " + Uri("small") + " pinned\nwait " +
                       Uri("a/b/c/") + " pinned\n";
  std::string expected = Uri("single") + " pinned\n" + Uri("small") + " pinned\n" + Uri("a/b/c/") + " pinned\n";
  for (size_t i = 2; i < objects.size(); ++i) {
    script += "wait " + Uri(objects[i].key) + " parent pinned\n";
    expected += Uri(objects[i].key) + " parent pinned\n";
  }
  EXPECT_EQ(Pin(script), expected);

  for (const Object& o : objects) RefuseReads(o.key);
  for (const Object& o : objects) EXPECT_EQ(ShaUnder(o.key), Sha(o.data)) << o.key;
  proxy_->Clear();
}

// Unpinning a folder drops the data of the files it pinned; a file also
// pinned by name keeps its own pin and its bytes.
TEST_P(DiskCachePinPreload, UnpinningAFolderKeepsAFilePinnedByName) {
  const std::string kept = Pattern(300000, 3), dropped = Pattern(200000, 4);
  Put("u/kept", kept);
  Put("u/dropped", dropped);
  const std::string script = "set " + Uri("u/") + " pinned\nwait " + Uri("u/kept") + " parent pinned\nwait " +
                             Uri("u/dropped") + " parent pinned\nset " + Uri("u/kept") + " pinned\nwait " +
                             Uri("u/kept") + " pinned\nset " + Uri("u/") + " unpinned\nwait " + Uri("u/dropped") +
                             " unpinned\nwait " + Uri("u/kept") + " pinned\n";
  EXPECT_EQ(Pin(script), Uri("u/kept") + " parent pinned\n" + Uri("u/dropped") + " parent pinned\n" + Uri("u/kept") +
                             " pinned\n" + Uri("u/dropped") + " unpinned\n" + Uri("u/kept") + " pinned\n");
  RefuseReads("u/kept");
  RefuseReads("u/dropped");
  EXPECT_EQ(ShaUnder("u/kept"), Sha(kept));
  EXPECT_NE(ShaUnder("u/dropped"), Sha(dropped)) << "its bytes left the disk cache";
  proxy_->Clear();
}

// Unpinning a folder cancels the pins below it and none of a sibling whose
// name only begins the same.
TEST_P(DiskCachePinPreload, UnpinningAFolderSparesItsLongerNamedSibling) {
  const std::string y = Pattern((24u << 20) + 3, 41);
  Put("p/b/x", Pattern((24u << 20) + 1, 40));
  Put("p/bc/y", y);
  SlowReads("p/b/x");  // both pins still run at the unpin
  SlowReads("p/bc/y");
  EXPECT_EQ(Pin("set " + Uri("p/b/") + " pinned\nset " + Uri("p/bc/") + " pinned\nwait " + Uri("p/b/x") +
                " in progress\nwait " + Uri("p/bc/y") + " in progress\nset " + Uri("p/b/") + " unpinned\nwait " +
                Uri("p/b/x") + " unpinned\nwait " + Uri("p/bc/y") + " parent pinned\n"),
            Uri("p/b/x") + " in progress\n" + Uri("p/bc/y") + " in progress\n" + Uri("p/b/x") + " unpinned\n" +
                Uri("p/bc/y") + " parent pinned\n");
  proxy_->Clear();
  RefuseReads("p/bc/y");
  EXPECT_EQ(ShaUnder("p/bc/y"), Sha(y));
  proxy_->Clear();
}

// setfattr exits while its pin still downloads: the next program resumes
// the pin from the stored in-progress list and ends it pinned.
TEST_P(DiskCachePinPreload, APinLeftByAnEndedProgramIsResumed) {
  const std::string data = Pattern((40u << 20) + 11, 5);
  Put("resumed", data);
  ASSERT_EQ(RunCached("setfattr -n user.lv.isPinned -v pinned " + Uri("resumed") + " 2>&1"), "");
  EXPECT_EQ(Pin("wait " + Uri("resumed") + " pinned\n"), Uri("resumed") + " pinned\n");
  RefuseReads("resumed");
  EXPECT_EQ(ShaUnder("resumed"), Sha(data));
  proxy_->Clear();
}

// The same for a folder: setfattr exits at once, and the next program's
// monitor pins the folder's files at its first refresh (shortened here).
TEST_P(DiskCachePinPreload, AFolderPinLeftByAnEndedProgramIsResumed) {
  const std::string x = Pattern(200000, 34), y = Pattern((9u << 20) + 5, 35);
  Put("e/x", x);
  Put("e/f/y", y);
  ASSERT_EQ(RunCached("setfattr -n user.lv.isPinned -v pinned " + Uri("e/") + " 2>&1"), "");
  extraEnvironment_ = "TAVO_TEST_PIN_REFRESH=1";
  EXPECT_EQ(Pin("wait " + Uri("e/x") + " parent pinned\nwait " + Uri("e/f/y") + " parent pinned\n"),
            Uri("e/x") + " parent pinned\n" + Uri("e/f/y") + " parent pinned\n");
  extraEnvironment_.clear();
  RefuseReads("e/x");
  RefuseReads("e/f/y");
  EXPECT_EQ(ShaUnder("e/x"), Sha(x));
  EXPECT_EQ(ShaUnder("e/f/y"), Sha(y));
  proxy_->Clear();
}

// A program killed while it pins a file and a folder: the next program
// resumes both from the stored lists, the file at start-up and the folder
// at its first refresh (shortened here), and every byte ends exact.
TEST_P(DiskCachePinPreload, PinsInterruptedByAKillAreResumed) {
  struct Object {
    std::string key;
    std::string data;
    const char* state;
  };
  const std::vector<Object> objects = {
      {"killed", Pattern((24u << 20) + 7, 30), "pinned"},
      {"k/slow", Pattern((24u << 20) + 9, 31), "parent pinned"},
      {"k/a", Pattern(90000, 32), "parent pinned"},
      {"k/s/b", Pattern(120000, 33), "parent pinned"},
  };
  for (const Object& o : objects) Put(o.key, o.data);
  SlowReads("killed");  // both still download at the kill
  SlowReads("k/slow");
  const std::string killed = Pin("set " + Uri("killed") + " pinned\nset " + Uri("k/") + " pinned\nwait " +
                                 Uri("k/a") + " parent pinned\nwait " + Uri("killed") + " in progress\nkill - now\n");
  EXPECT_NE(killed.find(Uri("killed") + " in progress\n"), std::string::npos) << killed;
  proxy_->Clear();

  extraEnvironment_ = "TAVO_TEST_PIN_REFRESH=1";
  std::string script, expected;
  for (const Object& o : objects) {
    script += "wait " + Uri(o.key) + " " + o.state + "\n";
    expected += Uri(o.key) + " " + o.state + "\n";
  }
  EXPECT_EQ(Pin(script + "wait " + Uri("k/s/") + " pinned\n"), expected + Uri("k/s/") + " pinned\n");
  extraEnvironment_.clear();
  for (const Object& o : objects) RefuseReads(o.key);
  for (const Object& o : objects) EXPECT_EQ(ShaUnder(o.key), Sha(o.data)) << o.key;
  proxy_->Clear();
}

// A pinned folder is listed again at each refresh (shortened here): a file
// another client adds is fetched, and a listing that fails once leaves the
// folder monitored.
TEST_P(DiskCachePinPreload, AFileAddedToAPinnedFolderIsFetchedAtARefresh) {
  const std::string added = Pattern(150000, 61);
  Put("grow/old", Pattern(100000, 60));
  const std::string marker = scratch_ / "pinned", log = scratch_ / "log";
  extraEnvironment_ = "TAVO_TEST_PIN_REFRESH=1 TAVO_LOG=debug";
  std::string out;
  std::thread pinning([&] {
    // The sleep lets a refresh see the old file settled: only the new one
    // is new to the refresh that finds it.
    out = Pin("set " + Uri("grow/") + " pinned\nwait " + Uri("grow/old") + " parent pinned\nsleep - 3\nmark " +
                  marker + " -\nsleep - 6\nwait " + Uri("grow/new") + " parent pinned\n",
              log);
  });
  bool marked = false;
  for (int i = 0; i < 600 && !marked; ++i) {
    marked = access(marker.c_str(), F_OK) == 0;
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (marked) {
    // The next listing of the folder is refused; the one after it finds the new file.
    proxy_->Inject(R"({"kind": "status", "status": 403, "method": "GET", "count": 1, "query_has": "prefix=grow"})");
    Put("grow/new", added);
  }
  pinning.join();
  extraEnvironment_.clear();
  ASSERT_TRUE(marked) << out;
  EXPECT_EQ(out, Uri("grow/old") + " parent pinned\n" + Uri("grow/new") + " parent pinned\n");
  const std::string logged = ReadFileText(log);
  EXPECT_NE(logged.find("[Monitor] Failed to get directory listing for " + Uri("grow/") + ", will retry"),
            std::string::npos);
  EXPECT_NE(logged.find("[Monitor] Found 1 new files in " + Uri("grow/")), std::string::npos) << logged;
  proxy_->Clear();
  RefuseReads("grow/new");
  EXPECT_EQ(ShaUnder("grow/new"), Sha(added));
  proxy_->Clear();
}

// Passing faults during the download still end pinned with exact bytes;
// a server that keeps failing ends the pin unpinned.
TEST_P(DiskCachePinPreload, FaultsDuringAPin) {
  struct Case {
    const char* name;
    const char* fault;  // completed with the object's path
    const char* state;
  } cases[] = {
      {"reset", R"({"kind": "reset", "method": "GET", "count": 2, )", "pinned"},
      {"busy", R"({"kind": "status", "status": 503, "method": "GET", "count": 4, )", "pinned"},
      {"broken", R"({"kind": "status", "status": 500, "method": "GET", "count": -1, )", "unpinned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern((10u << 20) + 3, 6);
    Put(c.name, data);
    proxy_->Inject(std::string(c.fault) + R"("path": "/)" + bucket_ + "/" + c.name + R"("})");
    EXPECT_EQ(Pin("set " + Uri(c.name) + " pinned\nwait " + Uri(c.name) + " " + c.state + "\n"),
              Uri(c.name) + " " + c.state + "\n");
    proxy_->Clear();
    if (std::string(c.state) != "pinned") continue;
    RefuseReads(c.name);
    EXPECT_EQ(ShaUnder(c.name), Sha(data));
    proxy_->Clear();
  }
}

// A pin right after an unpin, while the cancelled fetch still waits for
// its cleanup, is fetched again rather than dropped.
// A pin set again right after an unpin fetches the whole object: the
// cancelled fetch's close leaves the shared instance the new fetch writes
// into as it is.
TEST_P(DiskCachePinPreload, APinRightAfterAnUnpinFetches) {
  const std::string data = Pattern((20u << 20) + 9, 8);
  Put("again", data);
  const std::string f = Uri("again");
  EXPECT_EQ(Pin("set " + f + " pinned\nset " + f + " unpinned\nset " + f + " pinned\nwait " + f + " pinned\n"),
            f + " pinned\n");
  RefuseReads("again");
  EXPECT_EQ(ShaUnder("again"), Sha(data));
  proxy_->Clear();
}

// A pool asked for one worker still pins a nested tree: folder pins queue
// their subfolders instead of waiting on them in a worker.
TEST_P(DiskCachePinPreload, AOneWorkerPoolPinsANestedTree) {
  std::string script = "set " + Uri("t/") + " pinned\n", expected;
  for (const char* key : {"t/x", "t/u/y", "t/u/v/z", "t/u/v/w/q"}) {
    Put(key, Pattern(100000, 9));
    script += "wait " + Uri(key) + " parent pinned\n";
    expected += Uri(key) + " parent pinned\n";
  }
  extraEnvironment_ = "TAVO_PIN_THREADS=1";
  EXPECT_EQ(Pin(script), expected);
}

// With DISK_CACHE_SZL at 64 MiB, 200 MiB read by one program are trimmed
// within two usage cycles of the next, whose monitor also frees what the
// first left; the pinned file stays whole, a stranger's file is kept.
TEST_P(DiskCachePinPreload, TheSizeLimitTrimsAllButPinnedData) {
  const std::string kept = Pattern((12u << 20) + 1, 7);
  Put("kept", kept);
  ASSERT_EQ(Pin("set " + Uri("kept") + " pinned\nwait " + Uri("kept") + " pinned\n"), Uri("kept") + " pinned\n");
  std::string read;
  for (int i = 0; i < 4; ++i) {
    Put("r" + std::to_string(i), Pattern(50u << 20, 20 + i));
    read += " " + Uri("r" + std::to_string(i));
  }
  WriteFileText(cacheFolder_ + "/notes.txt", "mine");
  extraEnvironment_ = "DISK_CACHE_SZL=67108864";
  ASSERT_EQ(RunCached("sh -c 'cat" + read + " > /dev/null' 2>&1"), "");
  // The engine, and its monitor, start with the first use of the cloud.
  EXPECT_EQ(Pin("wait " + Uri("kept") + " pinned\nsleep - 12\n"), Uri("kept") + " pinned\n");
  uint64_t allocated = 0;
  DIR* dir = opendir(cacheFolder_.c_str());
  ASSERT_TRUE(dir);
  while (struct dirent* entry = readdir(dir)) {
    struct stat st;
    std::string name = entry->d_name;
    if (name.size() == 32 && stat((cacheFolder_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      allocated += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  closedir(dir);
  EXPECT_LE(allocated, 67108864u);
  struct stat st;
  EXPECT_EQ(stat((cacheFolder_ + "/notes.txt").c_str(), &st), 0) << "not a cache file: left alone";
  RefuseReads("kept");
  EXPECT_EQ(ShaUnder("kept"), Sha(kept));
  proxy_->Clear();
}

// Each program appends its own cache report at exit: the first one's
// chunks came from the cloud, the second one's from the disk cache.
TEST_P(DiskCachePinPreload, EachProgramAppendsItsCacheReport) {
  const std::string data = Pattern((24u << 20) + 1, 50);
  Put("reported", data);
  const std::string report = scratch_ / "stats.txt";
  extraEnvironment_ = "TAVO_CACHE_STATS='" + report + "'";
  for (int run = 0; run < 2; ++run) ASSERT_EQ(RunCached("cat " + Uri("reported") + " > /dev/null"), "");
  extraEnvironment_.clear();
  const std::string text = ReadFileText(report);
  const std::string head = "===== SYSTEM-WIDE CACHE STATISTICS =====";
  const size_t second = text.find(head, 1);
  ASSERT_EQ(text.find(head), 0u) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.find(head, second + 1), std::string::npos) << text;
  const std::string first = text.substr(0, second), last = text.substr(second);
  EXPECT_NE(first.find("\n  L4: "), std::string::npos) << first;
  EXPECT_EQ(last.find("\nL3 (DiskCache): 0 "), std::string::npos) << last;
  EXPECT_EQ(last.find("\n  L4: "), std::string::npos) << last;
  EXPECT_NE(last.find("\nL4 (Cloud):     0 (0%) - 0 B\n"), std::string::npos) << last;
}

TAVO_S3_SERVERS(DiskCachePinPreload);

}  // namespace
}  // namespace tavo::test
