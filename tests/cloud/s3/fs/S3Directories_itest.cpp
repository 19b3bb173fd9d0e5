// Directories and removal on S3, called in process over a private store on
// moto and the RADOS gateway: what mkdir and rmdir leave in the bucket for
// each marker setting, the waits between a directory's creation, removal
// and re-creation, remoteRm's answers, and the deleted-objects queue's
// batches, re-checks, fault handling and drain at shut-down, key by key in
// the bucket and request by request in the proxy's log.
//
// Jobs and mkdir's writes run on "gen_pool"; a test that must see the
// state before they run fills the pool's workers with blocked tasks first
// (PoolBlock), and Settle waits until the pool is idle again.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/RetryExponential.h"
#include "common/SharePersist/MetadataStore.h"
#include "common/SharePersist/SharePersist.h"
#include "consolidation/MarkerConsolidation.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

const std::string kHidden = "\x2E\xF3\xBB\xBE\x80";

struct NoSleepHooks : RetryHooks {
  void Sleep(int) override {}
  void Log(const char*) override {}
};

// Holds every "gen_pool" worker until released, so that work queued
// meanwhile waits behind it.
class PoolBlock {
 public:
  PoolBlock() {
    ThreadPool& pool = UpstreamManager::Instance().GeneralPool();
    std::shared_future<void> gate = release_.get_future().share();
    for (int64_t i = 0; i < pool.MaxThreads(); ++i)
      UpstreamManager::Instance().EnqueueGeneral(ThreadPool::TimePoint{}, [this, gate] {
        ++started_;
        gate.wait();
      });
    while (started_.load() < pool.MaxThreads()) std::this_thread::yield();
  }
  ~PoolBlock() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::atomic<int64_t> started_{0};
  bool released_ = false;
};

void Settle() { UpstreamManager::Instance().GeneralPool().WaitIdle(); }

class S3Directories : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_db_.store.get());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
    if (fs_) fs_->Shutdown(false);
    fs_.reset();
    cache_.reset();
  }
  // Pairs the bucket again with the given credential-file lines added;
  // before the file system first touches the bucket.
  void Configure(const std::string& lines) { PairThroughProxy(bucket_, lines, kTestAccessKey, bucket_ + "-x"); }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  // Every key of the bucket, listed straight from the server.
  std::set<std::string> Keys() { return ListKeys(); }
  bool Has(const std::string& key) { return Keys().count(key) != 0; }
  int Count(const std::string& method, const std::string& queryHas) {
    int n = 0;
    for (const auto& request : Requests())
      if (request["method"] == method && request["query"].get<std::string>().find(queryHas) != std::string::npos) ++n;
    return n;
  }
  void Create(const std::string& key, const std::string& data) {
    std::unique_ptr<ClientFile> file = fs_->open(Uri(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(file, nullptr) << key << " errno " << errno;
    ASSERT_EQ(file->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(file->close(), 0);
    // The upload finishes in the background and reaches back into the file
    // object: it must outlive the upload.
    WriteCache::Instance()->Pool().WaitTransfers();
  }
  std::set<std::string> Listed(const std::string& dir) {
    DirEntryList entries;
    std::set<std::string> names;
    if (fs_->readDir(Uri(dir).c_str(), &entries, 0) < 0) return names;
    for (const auto& entry : entries) names.insert(entry->name);
    return names;
  }

  sptest::TestStore store_db_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<S3ClientFS> fs_;
};

// ---- Layout of mkdir and rmdir, per marker setting ----

TEST_P(S3Directories, PlainBucketWritesTheDirectoryObject) {
  ASSERT_EQ(fs_->mkdir(Uri("a").c_str(), 0755), 0);
  ASSERT_EQ(fs_->mkdir(Uri("a/b").c_str(), 0755), 0);
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"a/", "a/b/"}));
  ASSERT_EQ(fs_->rmdir(Uri("a/b").c_str()), 0);
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"a/"}));
}

TEST_P(S3Directories, DirectoryMarkerBucketWritesOnlyTheMarker) {
  Configure("directory-marker\n");
  ASSERT_EQ(fs_->mkdir(Uri("a").c_str(), 0755), 0);
  ASSERT_EQ(fs_->mkdir(Uri("a/b").c_str(), 0755), 0);
  Settle();
  const std::string marker = "a/b/" + kHidden + "/D/d";
  EXPECT_EQ(Keys(), (std::set<std::string>{"a/" + kHidden + "/D/d", marker}));
  ASSERT_EQ(fs_->rmdir(Uri("a/b").c_str()), 0);
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"a/" + kHidden + "/D/d"}));
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("a/b").c_str(), &st, false, nullptr), -1);
}

TEST_P(S3Directories, IgnoreEmptyPrefixesSwapsThePositiveAndNegativeMarkers) {
  Configure("ignore-empty-prefixes\n");
  const std::string name = consolidation::MarkerName("b", 250);
  ASSERT_EQ(name.size(), 21u);
  EXPECT_EQ(name[0], '1');
  const std::string folder = "a/" + kHidden + "/d/";
  ASSERT_EQ(fs_->mkdir(Uri("a").c_str(), 0755), 0);
  Put(folder + "-" + name, "");  // left by an earlier removal
  ASSERT_EQ(fs_->mkdir(Uri("a/b").c_str(), 0755), 0);
  Settle();
  std::set<std::string> keys = Keys();
  EXPECT_TRUE(keys.count(folder + "+" + name));
  EXPECT_FALSE(keys.count(folder + "-" + name));
  EXPECT_TRUE(keys.count("a/b/"));
  ASSERT_EQ(fs_->rmdir(Uri("a/b").c_str()), 0);
  // The markers change before rmdir returns; the directory object later.
  keys = Keys();
  EXPECT_FALSE(keys.count(folder + "+" + name));
  EXPECT_TRUE(keys.count(folder + "-" + name));
  Settle();
  EXPECT_FALSE(Has("a/b/"));
}

// ---- Waits between creation, removal and re-creation ----

TEST_P(S3Directories, ChildMkdirWaitsForTheParentsCreation) {
  LogCapture log;
  std::atomic<int> child{1};
  std::thread waiter;
  {
    PoolBlock block;
    ASSERT_EQ(fs_->mkdir(Uri("p").c_str(), 0755), 0);
    waiter = std::thread([&] { child = fs_->mkdir(Uri("p/c").c_str(), 0755); });
    for (int looks = 0; looks < 100000 && !log.Contains("Waiting for create to complete " + Uri("p/")); ++looks)
      std::this_thread::yield();
    EXPECT_EQ(child.load(), 1);  // still waiting while the parent is not written
  }
  waiter.join();
  EXPECT_EQ(child.load(), 0);
  EXPECT_TRUE(log.Contains("Create completed " + Uri("p/")));
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"p/", "p/c/"}));
}

// The same wait when the child's mkdir comes from another program: the
// parent's mark lives in the store the two share, held by this process.
TEST_P(S3Directories, ChildMkdirInAnotherProgramWaitsForTheParentsCreation) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir home;
  int opened = DB_NOTSTARTED;
  SharePersist store(ChooseMetadataDBPath(nullptr, home.path()), &opened);
  S3CachedMetadata cache("", 0, &store);
  S3ClientFS fs(&cache);
  const std::string childLog = home.path() + "/child.log";
  const std::string waiting = "Waiting for create to complete " + Uri("p/");
  std::future<std::string> child;
  {
    PoolBlock block;
    ASSERT_EQ(fs.mkdir(Uri("p").c_str(), 0755), 0);
    child = std::async(std::launch::async, [&] {
      return RunCommand("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' TAVO_LOG=trace LD_PRELOAD=" + PreloadPath() +
                        " TAVO_OPTIONS='+debugtest cachehome=" + home.path() + "/' mkdir " + Uri("p/c") + " 2>'" +
                        childLog + "' && echo made");
    });
    for (int polls = 0; polls < 6000 && ReadFileText(childLog).find(waiting) == std::string::npos; ++polls)
      usleep(10000);
    EXPECT_NE(ReadFileText(childLog).find(waiting), std::string::npos);
    // Still waiting while the parent is not written.
    EXPECT_EQ(child.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(child.get(), "made\n");
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"p/", "p/c/"}));
  fs.Shutdown(false);
}

// In a bucket the server does not have, mkdir and a creating open fail at
// once: their objects could never be made, and a success would leave the
// program's folder or bytes to fail later in a job or an upload.
TEST_P(S3Directories, CreationsInAMissingBucketAreENOENT) {
  const std::string absent = bucket_ + "-absent";
  PairThroughProxy(absent);
  const std::string root = "s3://" + absent + "/";
  errno = 0;
  EXPECT_EQ(fs_->mkdir((root + "d").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(fs_->open((root + "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), nullptr);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  EXPECT_EQ(fs_->stat((root + "d").c_str(), &st, false, nullptr), -1);
  // The bucket that exists still takes both.
  EXPECT_EQ(fs_->mkdir(Uri("d").c_str(), 0755), 0);
  Create("f", "x");
  EXPECT_TRUE(Has("f"));
}

TEST_P(S3Directories, MkdirAfterRmdirDropsOrWaitsForTheQueuedDelete) {
  ASSERT_EQ(fs_->mkdir(Uri("s").c_str(), 0755), 0);
  ASSERT_EQ(fs_->mkdir(Uri("n").c_str(), 0755), 0);
  Settle();
  {
    // Given with its slash, the queued entry is mkdir's own form: dropped.
    PoolBlock block;
    ASSERT_EQ(fs_->rmdir(Uri("s/").c_str()), 0);
    ASSERT_EQ(fs_->mkdir(Uri("s").c_str(), 0755), 0);
  }
  Settle();
  proxy_->ClearRequestLog();
  std::atomic<int> made{1};
  std::thread again;
  {
    // Without it, mkdir waits for the delete job and then creates anew.
    PoolBlock block;
    ASSERT_EQ(fs_->rmdir(Uri("n").c_str()), 0);
    again = std::thread([&] { made = fs_->mkdir(Uri("n").c_str(), 0755); });
  }
  again.join();
  EXPECT_EQ(made.load(), 0);
  Settle();
  EXPECT_EQ(Count("POST", "delete"), 1);  // the first "n/" went
  EXPECT_EQ(Keys(), (std::set<std::string>{"s/", "n/"}));
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("n").c_str(), &st, false, nullptr), 0);
}

// ---- rmdir's answers ----

TEST_P(S3Directories, RmdirErrorsChangeNothing) {
  Put("full/f", "x");
  Put("file", "x");
  struct {
    std::string path;
    int error;
  } cases[] = {
      {Uri("full"), ENOTEMPTY},
      {Uri("file"), ENOTDIR},
      {Uri(""), EPERM},
      {"s3://" + bucket_, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(fs_->rmdir(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
  }
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"full/f", "file"}));
  EXPECT_EQ(Listed("full"), (std::set<std::string>{"f"}));
  EXPECT_EQ(Count("POST", "delete") + Count("DELETE", ""), 0);
}

// rm -r removes a folder right after its sub-folder: both land in one job,
// whose status check of the folder must come after the sub-folder's delete.
TEST_P(S3Directories, FolderAndSubFolderRemovedTogetherBothGo) {
  ASSERT_EQ(fs_->mkdir(Uri("t").c_str(), 0755), 0);
  ASSERT_EQ(fs_->mkdir(Uri("t/a").c_str(), 0755), 0);
  Settle();
  {
    PoolBlock block;
    ASSERT_EQ(fs_->rmdir(Uri("t/a").c_str()), 0);
    ASSERT_EQ(fs_->rmdir(Uri("t").c_str()), 0);
  }
  Settle();
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

TEST_P(S3Directories, FolderHoldingOnlyItsHiddenFolderGoesWithIt) {
  Configure("posix = true\n");
  Put("h/", "");
  Put("h/" + kHidden + "/S/attr", "");
  Put("h/" + kHidden + "/dummy_entry", "");
  ASSERT_EQ(fs_->rmdir(Uri("h").c_str()), 0);
  Settle();
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

// A directory that gains a visible entry (from another client) after its
// removal is live: its job used to delete its attribute objects and its
// directory object anyway.
TEST_P(S3Directories, DirectoryFilledBeforeItsJobKeepsEverything) {
  Configure("posix = true\n");
  Put("live/", "");
  Put("live/" + kHidden + "/dummy_entry", "");
  LogCapture log;
  {
    PoolBlock block;
    ASSERT_EQ(fs_->rmdir(Uri("live").c_str()), 0);
    Put("live/new", "x");
  }
  Settle();
  EXPECT_EQ(Keys(), (std::set<std::string>{"live/", "live/" + kHidden + "/dummy_entry", "live/new"}));
  EXPECT_TRUE(log.Contains("finished with 1 failures"));
  EXPECT_EQ(Listed("live"), (std::set<std::string>{"new"}));
}

// Regression: clearing the caches waited only for the upload engine's own
// "gen_pool", while mkdir writes and delete jobs ran on a second pool: a
// "dircacheReset" returned with both still queued.
TEST_P(S3Directories, ClearingTheCachesWaitsForQueuedMkdirAndDeleteJobs) {
  Put("gone", "x");
  std::atomic<bool> returned{false};
  std::set<std::string> keysAtReturn;
  std::thread clear;
  {
    PoolBlock block;
    ASSERT_EQ(fs_->mkdir(Uri("made").c_str(), 0755), 0);
    ASSERT_EQ(fs_->remove(Uri("gone").c_str()), 0);
    clear = std::thread([&] {
      const std::string scope = "ALL";
      EXPECT_TRUE(fs_->setXattr(Uri("made").c_str(), "user.lv.dircacheReset", scope.data(), scope.size(), 0));
      keysAtReturn = Keys();
      returned = true;
    });
    // Long enough for a clear that does not wait to come back.
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(returned.load()) << "the clear returned while the pool held the jobs";
  }
  clear.join();
  EXPECT_EQ(keysAtReturn, (std::set<std::string>{"made/"})) << "both jobs ran before the clear";
}

// ---- remoteRm ----

TEST_P(S3Directories, RemoveAnswersAndQueuesOnlyWhatExists) {
  Put("d/f", "x");
  struct {
    std::string path;
    int error;
  } cases[] = {
      {Uri("missing"), ENOENT},
      {Uri("d"), EISDIR},
      {Uri("d/"), EISDIR},
      {Uri("nothing/"), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(fs_->remove(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_EQ(fs_->remove(Uri("d/f").c_str()), 0);
  EXPECT_EQ(errno, 0);
  errno = 0;
  EXPECT_EQ(fs_->remove(Uri("d/f").c_str()), -1);  // already gone
  EXPECT_EQ(errno, ENOENT);
  Settle();
  EXPECT_EQ(Keys(), std::set<std::string>{});
  EXPECT_EQ(Count("POST", "delete"), 1);
}

TEST_P(S3Directories, LockFileGoesBeforeRemoveReturnsOnlyWithWriteCondition) {
  Configure("write-condition = true\n");
  Put("x.LCK", "");
  Put("y.txt", "");
  PoolBlock block;
  ASSERT_EQ(fs_->remove(Uri("x.LCK").c_str()), 0);
  ASSERT_EQ(fs_->remove(Uri("y.txt").c_str()), 0);
  EXPECT_EQ(Keys(), (std::set<std::string>{"y.txt"}));  // y waits for its job
  block.Release();
  Settle();
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

// A failed synchronous delete used to answer 0 with the lock file left in
// the bucket, so every later O_EXCL create of it failed.
TEST_P(S3Directories, FailedLockFileDeleteIsAnError) {
  Configure("write-condition = true\n");
  Put("x.lck", "");
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":500,"count":-1,"method":"DELETE"})");
  errno = 0;
  EXPECT_EQ(fs_->remove(Uri("x.lck").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  EXPECT_TRUE(Has("x.lck"));
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("x.lck").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(fs_->open(Uri("x.lck").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);
}

TEST_P(S3Directories, LinksOnAPosixBucket) {
  Configure("posix = true\n");
  Put("orig", "data");
  Put("other", "more");
  ASSERT_EQ(Listed(""), (std::set<std::string>{"orig", "other"}));
  ASSERT_TRUE(fs_->symlink("orig", Uri("sym").c_str())) << errno;
  ASSERT_TRUE(fs_->link(Uri("other").c_str(), Uri("name").c_str())) << errno;
  ASSERT_TRUE(fs_->link(Uri("orig").c_str(), Uri("second").c_str())) << errno;

  EXPECT_EQ(fs_->remove(Uri("sym").c_str()), 0);
  EXPECT_EQ(fs_->remove(Uri("name").c_str()), 0);
  struct stat st;
  EXPECT_EQ(fs_->stat(Uri("sym").c_str(), &st, false, nullptr), -1);
  EXPECT_EQ(fs_->stat(Uri("name").c_str(), &st, false, nullptr), -1);
  EXPECT_EQ(fs_->stat(Uri("other").c_str(), &st, false, nullptr), 0);

  // The original's data moves to its other name on the server first.
  EXPECT_EQ(fs_->remove(Uri("orig").c_str()), 0) << errno;
  EXPECT_EQ(fs_->stat(Uri("orig").c_str(), &st, false, nullptr), -1);
  ASSERT_EQ(fs_->stat(Uri("second").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 4);
  Settle();
  EXPECT_TRUE(Has("other"));
}

// ---- The deleted-objects queue ----

TEST_P(S3Directories, PendingFilesGoInJobsOfAHundred) {
  std::vector<std::string> keys;
  for (int i = 0; i < 250; ++i) keys.push_back("many/" + std::to_string(i));
  PutEmpty(keys);
  ASSERT_EQ(Listed("many").size(), 250u);
  proxy_->ClearRequestLog();
  LogCapture log;
  {
    PoolBlock block;
    for (const std::string& key : keys) ASSERT_EQ(fs_->remove(Uri(key).c_str()), 0) << key;
  }
  Settle();
  EXPECT_EQ(Count("POST", "delete"), 3);
  EXPECT_EQ(log.Count("files to delete:100,"), 2);
  EXPECT_EQ(log.Count("files to delete:50,"), 1);
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

TEST_P(S3Directories, NoDeleteObjectsSendsOneDeletePerJob) {
  Configure("no-delete-objects\n");
  Put("a", "");
  Put("b", "");
  Put("c", "");
  Put("d/", "");
  proxy_->ClearRequestLog();
  {
    PoolBlock block;
    for (const char* key : {"a", "b", "c"}) ASSERT_EQ(fs_->remove(Uri(key).c_str()), 0);
    ASSERT_EQ(fs_->rmdir(Uri("d").c_str()), 0);
  }
  Settle();
  EXPECT_EQ(Count("POST", "delete"), 0);
  EXPECT_EQ(Count("DELETE", ""), 4);
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

// The new file's open waits for the queued delete of the old object, so
// the delete can never land on the new one.
TEST_P(S3Directories, FileCreatedAgainBeforeItsJobSurvives) {
  Put("again", "old");
  std::thread writer;
  {
    PoolBlock block;
    ASSERT_EQ(fs_->remove(Uri("again").c_str()), 0);
    writer = std::thread([&] { Create("again", "new"); });
  }
  writer.join();
  Settle();
  EXPECT_EQ(GetBody("again"), "new");
  EXPECT_EQ(Listed(""), (std::set<std::string>{"again"}));
}

// A removed file that is still open keeps its bytes until its last close.
// Its fsync stores them at the old name, and the name's delete, still
// queued then, used to run afterwards and take them: the reads that
// followed failed, and so did the close.
TEST_P(S3Directories, FlushOfARemovedOpenFileOutlivesTheQueuedDelete) {
  std::unique_ptr<ClientFile> file = fs_->open(Uri("open/tmp").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(file, nullptr) << errno;
  const std::string data = std::string(4096, 'd') + "tail";
  {
    PoolBlock block;  // the delete job waits behind it
    ASSERT_EQ(fs_->remove(Uri("open/tmp").c_str()), 0);
    auto* named = dynamic_cast<NamedClientFile*>(file.get());
    ASSERT_NE(named, nullptr);
    named->setState(kStateUnlinked);  // what unlink does to the files open at the name
    ASSERT_EQ(file->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    ASSERT_EQ(file->sync(), 0);
  }
  Settle();
  std::string back(data.size(), '\0');
  EXPECT_EQ(file->pread(back.data(), back.size(), 0), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(back == data) << "the bytes read back differ";
  EXPECT_EQ(file->close(), 0);
  WriteCache::Instance()->Pool().WaitTransfers();
  Settle();
  EXPECT_FALSE(Has("open/tmp"));
}

TEST_P(S3Directories, DeleteBurstOf503IsRetried) {
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("burst/" + std::to_string(i));
  PutEmpty(keys);
  ASSERT_EQ(Listed("burst").size(), 20u);
  proxy_->Inject(R"({"kind":"status","status":503,"count":3,"method":"POST","query":"delete"})");
  {
    PoolBlock block;
    for (const std::string& key : keys) ASSERT_EQ(fs_->remove(Uri(key).c_str()), 0);
  }
  Settle();
  EXPECT_EQ(Keys(), std::set<std::string>{});
}

TEST_P(S3Directories, KeyThatCouldNotBeDeletedShowsAgain) {
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  Put("stays/f", "x");
  ASSERT_EQ(Listed("stays"), (std::set<std::string>{"f"}));
  LogCapture log;
  proxy_->Inject(R"({"kind":"delete_errors","count":-1,"method":"POST","query":"delete"})");
  ASSERT_EQ(fs_->remove(Uri("stays/f").c_str()), 0);
  Settle();
  proxy_->Clear();
  EXPECT_TRUE(log.Contains("finished with 1 failures"));
  EXPECT_TRUE(Has("stays/f"));
  EXPECT_EQ(Listed("stays"), (std::set<std::string>{"f"}));
}

// Deletions still queued (or delayed) when the process ends used to be
// dropped with it. Shut-down now deletes them on its own thread: here the
// pool stays blocked until the bucket is empty.
TEST_P(S3Directories, ShutdownDeletesEverythingStillQueued) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("exit/" + std::to_string(i));
  keys.push_back("exit/sub/");
  PutEmpty(keys);
  ASSERT_EQ(Listed("exit").size(), 501u);
  keys.pop_back();
  std::thread shutdown;
  {
    PoolBlock block;
    for (const std::string& key : keys) ASSERT_EQ(fs_->remove(Uri(key).c_str()), 0) << key;
    ASSERT_EQ(fs_->rmdir(Uri("exit/sub").c_str()), 0);
    shutdown = std::thread([&] { fs_->Shutdown(false); });
    std::set<std::string> left = Keys();
    for (int listings = 0; !left.empty() && listings < 3000; ++listings) left = Keys();
    EXPECT_EQ(left.size(), 0u);
  }
  shutdown.join();
}

TAVO_S3_SERVERS(S3Directories);

// Unmodified programs under preload: what they remove is gone from the
// bucket once they have ended, however soon they exit.
class S3DirectoriesPreload : public S3BucketClientTest {
 protected:
  std::string Run(const std::string& command) {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() + "'",
                           command);
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::vector<std::string> Tree(const std::string& top) {
    return {top + "/", top + "/f", top + "/a/", top + "/a/g", top + "/a/b/", top + "/a/b/h"};
  }
  // The keys left in the bucket, joined by blanks.
  std::string KeysLeft() {
    s3::ListObjectsV2Request request;
    request.bucket = bucket_;
    auto page = client_->ListObjectsV2(request);
    EXPECT_TRUE(page.ok());
    std::string keys;
    if (page.ok())
      for (const auto& object : page.value().objects) keys += (keys.empty() ? "" : " ") + object.key;
    return keys;
  }

  // Under preload over a metadata store of its own, as a program that
  // starts on an empty store.
  std::string RunFresh(const std::string& command) {
    TempDir home;
    return RunOverStore(home.path(), command);
  }
  // Under preload over the metadata store in storeHome.
  std::string RunOverStore(const std::string& storeHome, const std::string& command) {
    int status = -1;
    std::string out = RunCommand("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' LD_PRELOAD=" + PreloadPath() +
                                     " TAVO_OPTIONS='+debugtest cachehome=" + storeHome + "/' sh -c \"" + command +
                                     "\"",
                                 &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
  }

  TempDir cacheHome_;
};

TEST_P(S3DirectoriesPreload, ProgramsRemoveFilesAndFoldersAndExitAtOnce) {
  PutEmpty(Tree("t"));
  EXPECT_EQ(Run("python3 -c \"import os\nfor f in ['a/b/h', 'a/g', 'f']: os.unlink('" + Uri("t/") +
                "' + f)\nfor d in ['a/b', 'a', '']: os.rmdir('" + Uri("t/") + "' + d)\nprint('done')\" 2>&1"),
            "done\n");
  EXPECT_EQ(KeysLeft(), "");
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("exit/" + std::to_string(i));
  PutEmpty(keys);
  EXPECT_EQ(Run("python3 -c \"import os\nfor i in range(500): os.unlink('" + Uri("exit/") +
                "%d' % i)\nprint('done')\""),
            "done\n");
  EXPECT_EQ(KeysLeft(), "");
}

// rm -r and find -delete descend with openat and fdopendir: each sub-folder
// must open as a folder by descriptor.
TEST_P(S3DirectoriesPreload, RecursiveRemovalDescends) {
  PutEmpty(Tree("rm"));
  EXPECT_EQ(Run("rm -r " + Uri("rm") + " 2>&1 && echo done"), "done\n");
  PutEmpty(Tree("find"));
  EXPECT_EQ(Run("find " + Uri("find") + " -delete 2>&1 && echo done"), "done\n");
  EXPECT_EQ(KeysLeft(), "");
}

// rm -r of many files in folders whose listings the program already holds
// (rm read each folder before unlinking in it): the path walk of an unlink
// asks the bucket nothing more, and the deletes go out as DeleteObjects.
// The top folder's file form stays undecided in the store (nobody lists the
// bucket's root); its walk used to list it again for every file, about 17
// listings each in a POSIX bucket.
// How many keys each carries depends on how fast the unlinks come, so the
// figures from the proxy's log are printed, not checked.
TEST_P(S3DirectoriesPreload, RecursiveRemovalOfManyFilesListsPerFolderAndBatchesDeletes) {
  constexpr int kFolders = 3, kPerFolder = 100, kFiles = kFolders * kPerFolder;
  for (const char* lines : {"", "posix = true\n"}) {
    SCOPED_TRACE(lines);
    PairThroughProxy(bucket_, lines, kTestAccessKey, bucket_ + (*lines ? "-posix" : "-plain"));
    std::vector<std::string> keys;
    for (int folder = 0; folder < kFolders; ++folder)
      for (int i = 0; i < kPerFolder; ++i) keys.push_back("many/d" + std::to_string(folder) + "/f" + std::to_string(i));
    PutEmpty(keys);
    proxy_->ClearRequestLog();
    EXPECT_EQ(RunFresh("rm -r " + Uri("many") + " 2>&1 && echo done"), "done\n");
    int lists = 0, batchDeletes = 0, singleDeletes = 0, other = 0;
    for (const auto& request : Requests()) {
      const std::string method = request["method"], query = request["query"];
      if (method == "GET" && query.find("list-type") != std::string::npos)
        ++lists;
      else if (method == "POST" && query.find("delete") != std::string::npos)
        ++batchDeletes;
      else if (method == "DELETE")
        ++singleDeletes;
      else
        ++other;
    }
    std::printf("rm -r of %d files (%s): %d LIST, %d DeleteObjects, %d DeleteObject, %d other\n", kFiles,
                *lines ? "posix" : "plain", lists, batchDeletes, singleDeletes, other);
    // Only the tree: the attribute object the removal leaves for "many" in
    // the bucket root's hidden folder is a matter of its own.
    EXPECT_EQ(ListKeys("many"), std::set<std::string>{});
    // A few listings per folder, whatever the number of files in it.
    EXPECT_LE(lists, kFolders * 10);
    EXPECT_EQ(singleDeletes, 0);
  }
}

// find used to list a folder twice: its stat listed the name as a folder
// and probed it as a file, and the open that followed took the file form
// for undecided and listed everything again.
TEST_P(S3DirectoriesPreload, AWalkListsAFolderAsOftenAsALongListingDoes) {
  PairThroughProxy(bucket_, "");
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("walk/f" + std::to_string(i));
  PutEmpty(keys);
  auto lists = [&](const std::string& program) {
    proxy_->ClearRequestLog();
    (void)RunFresh("TAVO_CLOUD_SPEEDUP=off " + program + " " + Uri("walk") + " >/dev/null 2>&1");
    int n = 0;
    for (const auto& request : Requests())
      if (request["method"] == "GET" && request["query"].get<std::string>().find("list-type") != std::string::npos) ++n;
    return n;
  };
  const int longListing = lists("ls -l");
  EXPECT_GE(longListing, 1);
  EXPECT_EQ(lists("find"), longListing);
}

// A folder at the top of a POSIX bucket, known only as a prefix: a process
// whose path walk went through it takes the name for no file until its
// stored listing would expire, but only that process. The process that
// removes the folder and makes a file of the name reads its file; a later
// process over the same store finds the file another client put beside
// the folder, which it would take for the folder were that answer shared.
TEST_P(S3DirectoriesPreload, FileOfATopFolderNameIsFoundAfterAWalkThroughTheFolder) {
  PairThroughProxy(bucket_, "posix = true\n");
  TempDir home, scripts;
  const std::string script = scripts / "swap.py";
  WriteFileText(script, "import os, sys\nswap = sys.argv[1]\n"
                        "os.stat(swap + '/inner')\nos.unlink(swap + '/inner')\nos.rmdir(swap)\n"
                        "open(swap, 'w').write('file')\nprint(open(swap).read())\n");
  Put("swap/inner", "x");
  EXPECT_EQ(RunOverStore(home.path(), "python3 " + script + " /tavo/s3/" + bucket_ + "/swap 2>&1"), "file\n");
  Put("beside/inner", "x");
  EXPECT_EQ(RunOverStore(home.path(), "cat " + Uri("beside/inner") + " 2>&1"), "x");
  Put("beside", "file");
  EXPECT_EQ(RunOverStore(home.path(), "cat " + Uri("beside") + " 2>&1"), "file");
}

// tar x of a tree into a bucket paired with POSIX handling (tar sets the
// modes and times of what it unpacks), read back by a program over a new
// metadata store: every folder a folder, every file with its bytes.
TEST_P(S3DirectoriesPreload, TarUnpacksATreeIntoAPosixBucket) {
  PairThroughProxy(bucket_, "posix = true\n", kTestAccessKey, bucket_ + "-posix");
  TempDir local;
  const std::string make = "cd '" + local.path() + "' && mkdir -p t/a/b t/empty && echo top > t/f && "
                           "head -c 70000 /dev/urandom > t/a/big && echo deep > t/a/b/h && : > t/a/b/zero && "
                           "chmod 0750 t/a && chmod 0600 t/a/b/h && touch -d 2020-01-02T03:04:05 t/a/b/h t/f && "
                           "tar -cf t.tar t";
  ASSERT_EQ(RunCommand(make + " 2>&1"), "");
  EXPECT_EQ(RunFresh("tar -xf '" + local.path() + "/t.tar' -C " + Uri("") + " 2>&1 && echo done"), "done\n");
  // Names relative to the tree's top, so that both sides print alike.
  const std::string inspect = " && find . -type d | sort && find . -type f | sort | xargs md5sum";
  const std::string expected = RunCommand("cd '" + local.path() + "/t'" + inspect + " 2>&1");
  EXPECT_EQ(RunFresh("cd " + Uri("t") + inspect + " 2>&1"), expected);
}

TAVO_S3_SERVERS(S3DirectoriesPreload);

}  // namespace
}  // namespace tavo::test
