// Consolidation passes driven through the S3 file system on moto and the
// RADOS gateway: a POSIX bucket's tree with changed attributes and links,
// passes past the cut-off (the clock is moved, nothing sleeps), and what a
// file system over an empty store (a new process on another machine) then
// sees. Also what a failed or stopped pass leaves, the listing's
// back-pressure and the order of a directory's requests at the proxy.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/RetryExponential.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/ConsolidationListing.h"
#include "consolidation/MarkerConsolidation.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

const std::string kHidden = "\x2E\xF3\xBB\xBE\x80/";
constexpr uint64_t kPeriod = 3600;
constexpr uint64_t kOffset = 300;

struct NoSleepHooks : RetryHooks {
  void Sleep(int) override {}
  void Log(const char*) override {}
};

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void Settle() {
  if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
  UpstreamManager::Instance().GeneralPool().WaitIdle();
}

// A file system over a store of its own.
struct FileSystem {
  FileSystem() : cache("", 0, store.store.get()), fs(&cache) {}
  ~FileSystem() { fs.Shutdown(false); }
  sptest::TestStore store;
  S3CachedMetadata cache;
  S3ClientFS fs;
};

class S3ConsolidationPass : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetEnv("TAVO_POSIX", "1", 1);
    Pair("");
    writer_ = std::make_unique<FileSystem>();
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
    writer_.reset();
    UnsetEnv("TAVO_POSIX");
  }
  // Pairs the bucket with POSIX attributes on and the lines added.
  void Pair(const std::string& lines) {
    std::string path = store_.ImportCredentialFile("s3", bucket_ + "-posix",
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() +
                                                       "\npathstyle\nposix = true\n" + lines);
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", bucket_, fields);
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  // The attribute objects a pass merges: single-attribute payloads and
  // partial consolidations.
  std::set<std::string> AttributeObjects(const std::string& prefix) {
    std::set<std::string> out = KeysIn("S/", prefix);
    out.merge(KeysIn("P/", prefix));
    return out;
  }
  // The keys in a hidden folder's sub-folder ("M/", "S/", "P/", "d/").
  std::set<std::string> KeysIn(const std::string& folder, const std::string& prefix = "") {
    std::set<std::string> out;
    for (const std::string& key : ListKeys(prefix))
      if (key.find(kHidden + folder) != std::string::npos) out.insert(key);
    return out;
  }

  // A three-level tree below root: `perDirectory` files in each of its
  // seven directories, every directory an object of its own.
  std::vector<std::string> MakeTree(const std::string& root, int perDirectory) {
    std::vector<std::string> directories = {root + "/"};
    for (const char* d : {"d0/", "d1/"}) {
      directories.push_back(root + "/" + d);
      for (const char* e : {"e0/", "e1/"}) directories.push_back(root + "/" + d + e);
    }
    std::vector<std::string> keys = directories, files;
    for (const std::string& directory : directories)
      for (int i = 0; i < perDirectory; ++i) files.push_back(directory + "f" + std::to_string(100 + i));
    keys.insert(keys.end(), files.begin(), files.end());
    PutEmpty(keys);
    return files;
  }
  // chmod, chown and touch -d on some files, a symbolic and a hard link
  // in each directory of the tree; written out to the bucket.
  void ChangeAttributes(S3ClientFS& fs, const std::vector<std::string>& files, int salt) {
    for (size_t i = 0; i < files.size(); ++i) {
      NFSSetAttrib change;
      if (i % 3 == 0) change.mode = 0600 + static_cast<int>((i + salt) % 4) * 010;
      if (i % 5 == 0) {
        change.uid = 1000 + static_cast<int>(i) + salt;
        change.gid = 2000 + static_cast<int>(i);
      }
      if (i % 7 == 0) {
        change.mtimeSeconds = 981173106 + static_cast<int64_t>(i) + salt;
        change.mtimeNanoseconds = 123456789;
      }
      if (change.mode == -1 && change.uid == -1 && change.mtimeSeconds == -1) continue;
      EXPECT_TRUE(fs.setAttr(Uri(files[i]).c_str(), change)) << files[i] << " errno " << errno;
    }
    Settle();
    fs.FlushPendingAttributes(0);
    Settle();
  }
  void MakeLinks(S3ClientFS& fs, const std::vector<std::string>& files) {
    std::set<std::string> done;
    for (const std::string& file : files) {
      const std::string directory = file.substr(0, file.rfind('/') + 1);
      if (!done.insert(directory).second) continue;
      EXPECT_TRUE(fs.symlink("f100", Uri(directory + "sym").c_str())) << directory << " errno " << errno;
      EXPECT_TRUE(fs.link(Uri(directory + "f101").c_str(), Uri(directory + "hard").c_str()))
          << directory << " errno " << errno;
    }
    Settle();
    fs.FlushPendingAttributes(0);
    Settle();
  }

  // What `ls -lR --time-style=full-iso` shows of the tree: each name below
  // dir, depth first in listing order, with its type and mode, links,
  // owner, size, modification time and link text.
  static std::string LongListing(S3ClientFS& fs, const std::string& dir) {
    DirEntryList entries;
    if (fs.readDir(dir.c_str(), &entries, 0) != 0) return "readDir failed: " + dir + "\n";
    std::string out, below;
    for (const auto& entry : entries) {
      if (entry->name == "." || entry->name == "..") continue;
      const std::string path = dir + "/" + entry->name;
      struct stat st;
      if (fs.stat(path.c_str(), &st, false, nullptr) != 0) {
        out += path + " stat failed\n";
        continue;
      }
      char line[256];
      std::snprintf(line, sizeof line, " %o %lu %u:%u %lld %lld.%09ld", st.st_mode,
                    static_cast<unsigned long>(st.st_nlink), st.st_uid, st.st_gid,
                    S_ISDIR(st.st_mode) ? 0LL : static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
      out += entry->name + line;
      if (S_ISLNK(st.st_mode)) out += " -> " + fs.readlink(path.c_str(), nullptr);
      out += "\n";
      if (S_ISDIR(st.st_mode)) below += LongListing(fs, path);
    }
    return dir + ":\n" + out + below;
  }
  std::string FreshListing(const std::string& dir) {
    FileSystem fresh;
    return LongListing(fresh.fs, Uri(dir));
  }

  // One pass over root by fs at the clock's time; false when it failed.
  bool Pass(S3ClientFS& fs, const std::string& root, uint64_t now,
            const RemoteClientFS::MaintenanceTick& stop = nullptr, uint64_t period = kPeriod,
            uint64_t offset = kOffset) {
    consolidation::FixedConsolidationClock clock(now);
    fs.SetConsolidationClock(&clock);
    const bool ok = fs.SetConsolidationSet(Uri(root), period, offset, stop);
    fs.SetConsolidationClock(&consolidation::SystemConsolidationClock());
    return ok;
  }
  // The names readDir gives, in order, without "." and "..".
  static std::string Names(S3ClientFS& fs, const std::string& dir) {
    DirEntryList entries;
    if (fs.readDir(dir.c_str(), &entries, 0) != 0) return "readDir failed";
    std::string out;
    for (const auto& entry : entries)
      if (entry->name != "." && entry->name != "..") out += (out.empty() ? "" : " ") + entry->name;
    return out;
  }
  int Count(const std::string& method, const std::string& queryHas) {
    int n = 0;
    for (const auto& request : Requests())
      if (request["method"] == method && request["query"].get<std::string>().find(queryHas) != std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<FileSystem> writer_;
};

// The tree's records merge into one table per directory, what they
// replaced goes, and a new process lists the tree as it did before.
// Further passes change nothing.
TEST_P(S3ConsolidationPass, TreePassKeepsWhatANewProcessSees) {
  const std::vector<std::string> files = MakeTree("t", 12);
  ChangeAttributes(writer_->fs, files, 0);
  const std::set<std::string> sources = AttributeObjects("t/");
  ASSERT_FALSE(sources.empty());
  MakeLinks(writer_->fs, files);
  const std::string before = FreshListing("t");
  ASSERT_NE(before.find("f100 100600 1 1000:2000 0 981173106.123456789"), std::string::npos) << before;
  ASSERT_NE(before.find("sym 120777"), std::string::npos) << before;

  ASSERT_TRUE(Pass(writer_->fs, "t/", Now() + 2 * kPeriod));
  const std::set<std::string> merged = KeysIn("M/", "t/");
  for (const char* directory : {"t/", "t/d0/", "t/d1/e1/"}) {
    bool found = false;
    for (const std::string& key : merged) found |= key.rfind(std::string(directory) + kHidden + "M/", 0) == 0;
    EXPECT_TRUE(found) << directory;
  }
  const std::set<std::string> left = ListKeys("t/");
  for (const std::string& key : sources) EXPECT_EQ(left.count(key), 0u) << "not merged: " << key;
  EXPECT_EQ(FreshListing("t"), before);

  const std::set<std::string> after = ListKeys("t/");
  ASSERT_TRUE(Pass(writer_->fs, "t/", Now() + 2 * kPeriod));
  EXPECT_EQ(ListKeys("t/"), after);
  EXPECT_EQ(FreshListing("t"), before);
}

// Later changes merge into the table at the next period's pass, which
// writes the new table before it deletes anything and replaces the old
// one. A pass whose cut-off lies between the changes and that table
// writes nothing.
TEST_P(S3ConsolidationPass, NextPeriodReplacesTheTableAndOlderPassesWriteNothing) {
  const std::vector<std::string> files = MakeTree("n", 30);
  // Later changes go to other files: the passes here run hours ahead of
  // the clock the changes are stamped with, so a later change to a file
  // with a row in the table would look older than that table.
  std::vector<std::string> earlier, later;
  for (size_t i = 0; i < files.size(); ++i) (i % 2 ? later : earlier).push_back(files[i]);
  ChangeAttributes(writer_->fs, earlier, 0);
  // Pass times a fixed way into their hours: cut-offs hour - 300 s.
  const uint64_t hour = Now() - Now() % kPeriod;
  const uint64_t first = hour + 3 * kPeriod + 1000;
  ASSERT_TRUE(Pass(writer_->fs, "n/", first));
  const std::set<std::string> oldTable = KeysIn("M/", "n/");
  ASSERT_FALSE(oldTable.empty());

  ChangeAttributes(writer_->fs, later, 1);
  const std::string before = FreshListing("n");
  const std::set<std::string> changes = AttributeObjects("n/");
  ASSERT_FALSE(changes.empty());

  proxy_->ClearRequestLog();
  ASSERT_TRUE(Pass(writer_->fs, "n/", first - kPeriod));
  EXPECT_EQ(Count("PUT", ""), 0) << "the table is newer than this pass's cut-off";
  EXPECT_EQ(Count("POST", "delete"), 0);

  proxy_->ClearRequestLog();
  ASSERT_TRUE(Pass(writer_->fs, "n/", first + kPeriod));
  // Per directory the first new object carries the full hashes, the rest
  // are empty; nothing is deleted before the first new object.
  std::set<std::string> started;
  bool put = false;
  for (const auto& request : Requests()) {
    const std::string path = request["path"];
    if (request["method"] == "POST" && request["query"].get<std::string>().find("delete") != std::string::npos) {
      EXPECT_TRUE(put) << "a delete before the first new object";
      continue;
    }
    if (request["method"] != "PUT" || path.find("/M/") == std::string::npos) continue;
    put = true;
    const std::string length = request["headers"].value("content-length", "0");
    if (started.insert(path.substr(0, path.find("/M/"))).second) {
      EXPECT_NE(length, "0") << path;
      EXPECT_EQ(std::stoul(length) % 16, 0u) << path;
    } else {
      EXPECT_EQ(length, "0") << path;
    }
  }
  EXPECT_EQ(started.size(), 7u) << "one new table per directory";
  EXPECT_GT(Count("POST", "delete"), 0);
  const std::set<std::string> remaining = ListKeys("n/");
  for (const std::string& key : oldTable) EXPECT_EQ(remaining.count(key), 0u) << "replaced: " << key;
  for (const std::string& key : changes) EXPECT_EQ(remaining.count(key), 0u) << "absorbed: " << key;
  EXPECT_EQ(FreshListing("n"), before);
}

// Two processes passing over the same tree at once.
TEST_P(S3ConsolidationPass, TwoPassesAtOnceLoseNothing) {
  const std::vector<std::string> files = MakeTree("two", 12);
  ChangeAttributes(writer_->fs, files, 0);
  const std::string before = FreshListing("two");
  FileSystem other;
  const uint64_t now = Now() + 2 * kPeriod;
  std::future<bool> second = std::async(std::launch::async, [&] { return Pass(other.fs, "two/", now); });
  const bool first = Pass(writer_->fs, "two/", now);
  const bool otherOk = second.get();
  EXPECT_TRUE(first || otherOk);
  EXPECT_FALSE(KeysIn("M/", "two/").empty());
  EXPECT_EQ(FreshListing("two"), before);
  ASSERT_TRUE(Pass(writer_->fs, "two/", now));
  EXPECT_EQ(FreshListing("two"), before);
}

// A tree in three levels (10 x 10 folders of files) that GNU tar
// extracts under preload (every file and folder gets tar's time), then
// chmod, chown, touch -d, ln -s and ln by programs. Two processes pass at
// once: every directory gets a merged table, what was merged goes, the
// links' records stay, and a program with an empty store prints the same
// `ls -lR` as before; so does one after a change made on top of the
// tables. Each name's path walk asks the server whether a file "big"
// exists, a listing per name: 500 files on the gateway take about two
// minutes, on moto several; TAVO_TEN_THOUSAND_FILES=1 makes it 10,000
// files and runs it on moto too.
TEST_P(S3ConsolidationPass, ExtractedTreeListsTheSameAfterPasses) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const bool large = std::getenv("TAVO_TEN_THOUSAND_FILES") != nullptr;
  if (!large) TAVO_SKIP_ON("moto", "minutes on moto; TAVO_TEN_THOUSAND_FILES=1 runs it");
  TempDir local;
  const std::string source = local / "src";
  ASSERT_EQ(RunCommand("bash -c 'set -e; mkdir -p " + source + "/d{0..9}/e{0..9}; cd " + source +
                       "; touch d{0..9}/e{0..9}/f" + (large ? "{000..099}" : "{000..004}") +
                       "; for f in d?/e?/f*0; do echo $f > $f; done; "
                       "touch -d \"2010-05-06 07:08:09\" d?/e?/* d?/e? d?; tar cf ../tree.tar d?; echo ok'"),
            "ok\n");
  const std::string into = "/tavo/s3/" + bucket_ + "/big";
  const auto run = [&](const std::string& home, const std::string& command) {
    return RunUnderPreload("TZ=UTC TAVO_CREDENTIALS='" + store_.StoreFolder() + "'", "bash -c '" + command + "'",
                           "cachehome=" + home + "/");
  };
  TempDir first;
  ASSERT_EQ(run(first.path(), "mkdir " + into + " && tar xf " + local / "tree.tar" + " -C " + into), "");
  ASSERT_EQ(run(first.path(), "set -e; cd " + into +
                                  "; chmod 600 d?/e?/f*1; chown 1234:5678 d?/e?/f*2; "
                                  "touch -d \"2001-02-03 04:05:06.123456789\" d?/e?/f*3; chmod 700 d?/e1"),
            "");
  Settle();
  const std::set<std::string> merging = AttributeObjects("big/");
  ASSERT_GT(merging.size(), 10u);
  ASSERT_EQ(run(first.path(), "cd " + into + " && for d in d?/e0; do ln -s f000 $d/sym; ln $d/f004 $d/hard; done"),
            "");
  Settle();
  // From the bucket's root, so that big's own line counts too.
  const std::string listing = "cd /tavo/s3/" + bucket_ + " && ls -lR --time-style=full-iso .";
  TempDir freshBefore;
  const std::string before = run(freshBefore.path(), listing);
  std::string squeezed = before;  // ls pads its columns
  squeezed.erase(std::unique(squeezed.begin(), squeezed.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                 squeezed.end());
  for (const char* line : {"-rw------- 1 root root 0 2010-05-06 07:08:09.000000000 +0000 f001",
                           "-rw-r--r-- 1 1234 5678 0 2010-05-06 07:08:09.000000000 +0000 f002",
                           "-rw-r--r-- 1 root root 0 2001-02-03 04:05:06.123456789 +0000 f003",
                           "-rw-r--r-- 2 root root 0 2010-05-06 07:08:09.000000000 +0000 hard", " sym -> f000",
                           "drwx------ 1 root root 0 2010-05-06 07:08:09.000000000 +0000 e1"})
    EXPECT_NE(squeezed.find(line), std::string::npos) << line << "\n" << before.substr(0, 3000);

  FileSystem other;
  const uint64_t now = Now() + 2 * kPeriod;
  std::future<bool> second = std::async(std::launch::async, [&] { return Pass(other.fs, "big/", now); });
  const bool firstOk = Pass(writer_->fs, "big/", now);
  EXPECT_TRUE(second.get() || firstOk);

  std::set<std::string> tables;
  for (const std::string& key : KeysIn("M/", "big/")) tables.insert(key.substr(0, key.find(kHidden)));
  EXPECT_EQ(tables.size(), 111u) << "a table in each directory";
  const std::set<std::string> left = ListKeys("big/");
  size_t notMerged = 0;
  for (const std::string& key : merging) notMerged += left.count(key);
  EXPECT_EQ(notMerged, 0u) << "of " << merging.size();
  TempDir freshAfter;
  EXPECT_EQ(run(freshAfter.path(), listing), before);

  // A new name on top of the tables; the pass ran hours ahead of the
  // clock, so a change to a file with a row would look older than it.
  ASSERT_EQ(run(first.path(), "cd " + into + " && ln -s gone d3/e3/late && touch -h -d 2002-01-01 d3/e3/late"), "");
  Settle();
  TempDir freshLater;
  const std::string later = run(freshLater.path(), listing);
  EXPECT_NE(later.find(" 2002-01-01 00:00:00.000000000 +0000 late -> gone\n"), std::string::npos)
      << later.substr(0, 3000);
}

// A pass that cannot write its first new object deletes nothing. One
// whose listing breaks off on its second page loses nothing and leaves
// the records of every directory it had not finished. The next pass does
// the work.
TEST_P(S3ConsolidationPass, FailedPassesDeleteNothing) {
  // Over 1000 keys, so that the listing takes two pages; the root
  // directory's own files come last in key order.
  const std::vector<std::string> files = MakeTree("fail", 150);
  std::vector<std::string> some;
  for (size_t i = 0; i < files.size(); i += 10) some.push_back(files[i]);
  ChangeAttributes(writer_->fs, some, 0);
  const std::string before = FreshListing("fail");
  const std::set<std::string> keys = ListKeys("fail/");
  std::set<std::string> rootRecords;
  for (const std::string& key : keys)
    if (key.rfind("fail/" + kHidden, 0) == 0) rootRecords.insert(key);
  ASSERT_FALSE(rootRecords.empty());

  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":503,"method":"PUT","count":64})");
  EXPECT_FALSE(Pass(writer_->fs, "fail/", Now() + 2 * kPeriod));
  proxy_->Clear();
  EXPECT_EQ(ListKeys("fail/"), keys) << "the first PutObject failed past its retries";

  proxy_->Inject(R"({"kind":"reset","method":"GET","query":"continuation-token","count":-1})");
  EXPECT_FALSE(Pass(writer_->fs, "fail/", Now() + 2 * kPeriod));
  proxy_->Clear();
  SetDefaultRetryHooksForTesting(nullptr);
  const std::set<std::string> afterReset = ListKeys("fail/");
  for (const std::string& key : rootRecords) EXPECT_EQ(afterReset.count(key), 1u) << "unfinished: " << key;
  EXPECT_EQ(FreshListing("fail"), before);

  ASSERT_TRUE(Pass(writer_->fs, "fail/", Now() + 2 * kPeriod));
  EXPECT_FALSE(KeysIn("M/", "fail/").empty());
  EXPECT_EQ(FreshListing("fail"), before);
}

// The listing of a pass: pages of 1000 keys; a consumer that ends lets a
// waiting producer go at once; a stopped pass lists no further and
// changes nothing.
TEST_P(S3ConsolidationPass, ListingPagesWaitsAndStops) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back("many/f" + std::to_string(10000 + i));
  PutEmpty(keys);
  proxy_->ClearRequestLog();
  {
    consolidation::ConsolidationListingQueue queue(S3ClientManager::Inst());
    EXPECT_EQ(writer_->fs.FillConsolidationListing(Uri("many/"), queue), 0);
    EXPECT_EQ(Count("GET", "list-type"), 3);
  }
  proxy_->ClearRequestLog();
  {
    // Room for less than a page: the producer waits after the first.
    consolidation::ConsolidationListingQueue queue(S3ClientManager::Inst(), 500);
    std::future<int> producer =
        std::async(std::launch::async, [&] { return writer_->fs.FillConsolidationListing(Uri("many/"), queue); });
    EXPECT_EQ(queue.WaitForPage(0, 60000), 1u);
    queue.MarkConsumerEnded();
    // A hang guard only: the producer is woken, it does not wait out its 5 s.
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(producer.get(), 1);
    EXPECT_EQ(Count("GET", "list-type"), 1);
  }
  PutEmpty({"many/" + kHidden + "S/x", "many/" + kHidden + "S/y"});
  const std::set<std::string> before = ListKeys("many/");
  proxy_->ClearRequestLog();
  EXPECT_TRUE(Pass(writer_->fs, "many/", Now() + 2 * kPeriod, [] { return true; }));
  EXPECT_LE(Count("GET", "list-type"), 1);
  EXPECT_EQ(Count("PUT", ""), 0);
  EXPECT_EQ(ListKeys("many/"), before);
}

TAVO_S3_SERVERS(S3ConsolidationPass);

// Marker cleanup (TAVO_ENABLE_SG_CLEANUP) in a bucket that keeps its
// directories' markers and ignores empty prefixes.
class S3MarkerPass : public S3ConsolidationPass {
 protected:
  void SetUp() override {
    SetEnv("TAVO_ENABLE_SG_CLEANUP", "1", 1);
    S3ConsolidationPass::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Pair("ignore-empty-prefixes\n");
    writer_ = std::make_unique<FileSystem>();
  }
  void TearDown() override {
    S3ConsolidationPass::TearDown();
    UnsetEnv("TAVO_ENABLE_SG_CLEANUP");
  }
  // root/ with the sub-directories a and c, and b made and removed again.
  void MakeAndRemove(const std::string& root = "m") {
    for (const std::string d : {"", "/a", "/b", "/c"})
      ASSERT_EQ(writer_->fs.mkdir(Uri(root + d).c_str(), 0755), 0) << root + d;
    Settle();
    ASSERT_EQ(writer_->fs.rmdir(Uri(root + "/b").c_str()), 0);
    Settle();
  }
  std::string Marker(const std::string& parent, char sign, const std::string& name) {
    return parent + kHidden + "d/" + sign + consolidation::MarkerName(name, bucketClient_->credentials.split_at);
  }
};

// A pass leaves each listed sub-directory one marker.
TEST_P(S3MarkerPass, PassLeavesEachSubDirectoryOneMarker) {
  S3ClientFS& fs = writer_->fs;
  MakeAndRemove();
  ASSERT_TRUE(Pass(fs, "m/", Now() + 2 * kPeriod));
  const std::set<std::string> markers = KeysIn("d/", "m/");
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(markers.count(Marker("m/", '+', name)) + markers.count(Marker("m/", '-', name)), 1u) << name;
  EXPECT_EQ(markers.count(Marker("m/", '-', "b")), 1u);
}

// A removed directory stays gone for a new process, before and after a
// pass, while objects in hidden folders remain below it (another process
// wrote its attributes late, or a sub-directory removed before it left
// its own). A real object below the prefix brings it back with the pass;
// a live directory keeps showing whatever its hidden folder holds.
TEST_P(S3MarkerPass, RemovedDirectoryWithHiddenObjectsStaysGone) {
  struct Case {
    const char* root;
    std::vector<std::string> left;  // keys below root/
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"m0", {"b/" + kHidden + "S/left"}, "a c", "a c"},
      {"m1", {"b/x/" + kHidden + "S/left"}, "a c", "a c"},
      {"m2", {"b/" + kHidden + "S/left", "a/" + kHidden + "S/left"}, "a c", "a c"},
      {"m3", {"b/" + kHidden + "S/left", "b/f"}, "a c", "a b c"},
  };
  S3ClientFS& fs = writer_->fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    MakeAndRemove(c.root);
    for (const std::string& key : c.left) Put(std::string(c.root) + "/" + key, "");
    {
      FileSystem fresh;
      EXPECT_EQ(Names(fresh.fs, Uri(c.root)), c.before);
    }
    ASSERT_TRUE(Pass(fs, std::string(c.root) + "/", Now() + 2 * kPeriod));
    FileSystem fresh;
    EXPECT_EQ(Names(fresh.fs, Uri(c.root)), c.after);
  }
}

// Only "no such key" for the directory clears its markers; a refused
// HeadObject fails the step and keeps them.
TEST_P(S3MarkerPass, MarkersOfAMissingDirectoryGoOnlyOnNoSuchKey) {
  PutEmpty({Marker("gone/", '+', "x"), Marker("gone/", '-', "y")});
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":403,"method":"HEAD","count":-1})");
  EXPECT_FALSE(Pass(writer_->fs, "gone/", Now() + 2 * kPeriod));
  proxy_->Clear();
  SetDefaultRetryHooksForTesting(nullptr);
  EXPECT_EQ(KeysIn("d/", "gone/").size(), 2u);
  EXPECT_TRUE(Pass(writer_->fs, "gone/", Now() + 2 * kPeriod));
  EXPECT_TRUE(KeysIn("d/", "gone/").empty());
}

TAVO_S3_SERVERS(S3MarkerPass);

}  // namespace
}  // namespace tavo::test
