// Pinning under preload on the S3 test servers, through the fault proxy:
// setfattr pins files and folders, the pinning program waits until
// getxattr answers the final state, and with their reads refused afterwards
// the pinned bytes are still read exactly, from the disk cache alone. Also
// unpinning a folder, a pin resumed by the next program, faults during a
// pin, a pin right after an unpin, a one-worker pool, and the cache
// folder's size limit.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <dirent.h>
#include <gtest/gtest.h>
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
// it answers STATE, at most 60 s in all) and "sleep - SECONDS", each in
// its turn. It prints "PATH STATE" per wait.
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
  // Runs the pinning program with the script's lines.
  std::string Pin(const std::string& script) {
    return RunUnderPreload(Environment() + " " + kPinVariable + "='" + script + "'", SelfProgram() + " 2>&1",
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

TAVO_S3_SERVERS(DiskCachePinPreload);

}  // namespace
}  // namespace tavo::test
