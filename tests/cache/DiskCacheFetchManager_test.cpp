// The pinning engine over a fake file system whose files fill the disk
// cache as the readers would: file fetches, directory pins, the monitor
// and the pin lists that carry pins across processes.
#include "cache/DiskCacheFetchManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/DiskCache.h"
#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "cache/DiskCachePinRecords.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace std::chrono_literals;
using tavo::test::TempDir;

std::shared_ptr<DiskCache> InstanceOf(const std::string& path, bool directory = false) {
  return DiskCacheInstanceManager::Inst()->InstanceForPath(path, 0, directory);
}

// What the fake objects do when read.
enum class Body { kWhole, kFailHalfway, kEndless };

struct Counters {
  std::atomic<int> opened{0}, closed{0};
  // Reads made outside a whole-object read scope, and closes inside one.
  std::atomic<int> partialReads{0}, closesInScope{0};
};

// While held, every read of an endless file waits: a cancelled fetch then
// stays in its read, as one waiting on a slow server does. The same for
// every close, as one stopping a file's readers does.
class ReadHold {
 public:
  void Set(bool held) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class FakeFile final : public DiskCachePinFile {
 public:
  FakeFile(std::string path, uint64_t size, Body body, Counters* counters, ReadHold* hold, ReadHold* closeHold)
      : path_(std::move(path)), size_(size), body_(body), counters_(counters), hold_(hold), closeHold_(closeHold) {}
  ~FakeFile() override { Close(); }
  ssize_t Read(char* buffer, size_t count) override {
    if (!DiskCacheFetchManager::ReadsWholeObject()) ++counters_->partialReads;
    if (body_ == Body::kEndless) {
      hold_->Pass();
      std::this_thread::sleep_for(2ms);
      return 1;
    }
    uint64_t end = body_ == Body::kFailHalfway ? size_ / 2 : size_;
    if (body_ == Body::kFailHalfway && offset_ >= end) return -1;
    uint64_t n = std::min<uint64_t>(count, end - offset_);
    if (n == 0) return 0;
    std::string bytes(n, static_cast<char>('a' + offset_ % 26));
    // What a reader of the object does: the bytes go into the disk cache.
    if (std::shared_ptr<DiskCache> cache = InstanceOf(path_)) (void)cache->Insert(bytes.data(), offset_, n, false);
    offset_ += n;
    std::memcpy(buffer, bytes.data(), n);
    return static_cast<ssize_t>(n);
  }
  int64_t Size() override { return body_ == Body::kEndless ? -1 : static_cast<int64_t>(size_); }
  void Close() override {
    if (DiskCacheFetchManager::ReadsWholeObject()) ++counters_->closesInScope;
    if (!closed_) closeHold_->Pass();
    if (!closed_) ++counters_->closed;
    closed_ = true;
  }

 private:
  std::string path_;
  uint64_t size_;
  Body body_;
  Counters* counters_;
  ReadHold* hold_;
  ReadHold* closeHold_;
  uint64_t offset_ = 0;
  bool closed_ = false;
};

class FakeSource final : public DiskCachePinSource {
 public:
  bool HasClient(const std::string&) override { return true; }
  DiskCacheListing List(const std::string& directory, std::vector<DiskCachePinEntry>* entries) override {
    std::unique_lock<std::mutex> lock(mutex_);
    gateOpen_.wait(lock, [&] { return !gated_.count(directory); });
    auto answer = answers_.find(directory);
    if (answer != answers_.end()) return answer->second;
    for (const auto& [path, body] : bodies_) {
      if (path.size() <= directory.size() || path.compare(0, directory.size(), directory) != 0) continue;
      std::string rest = path.substr(directory.size());
      size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        entries->push_back({'F', path, kSize});
      } else {
        std::string sub = directory + rest.substr(0, slash + 1);
        bool listed = false;
        for (const auto& e : *entries) listed = listed || e.path == sub;
        if (!listed) entries->push_back({'D', sub, 0});
      }
    }
    return DiskCacheListing::kListed;
  }
  std::unique_ptr<DiskCachePinFile> Open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bodies_.find(path);
    if (it == bodies_.end()) return nullptr;
    ++counters.opened;
    return std::make_unique<FakeFile>(path, kSize, it->second, &counters, &hold, &closeHold);
  }
  int64_t DirectoryTime(const std::string&) override { return -1; }

  void Add(const std::string& path, Body body = Body::kWhole) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = body;
  }
  void Answer(const std::string& directory, std::optional<DiskCacheListing> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer)
      answers_[directory] = *answer;
    else
      answers_.erase(directory);
  }
  void Gate(const std::string& directory, bool closed) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed)
        gated_.insert(directory);
      else
        gated_.erase(directory);
    }
    gateOpen_.notify_all();
  }

  static constexpr uint64_t kSize = 3 * 1024 * 1024 + 5;
  Counters counters;
  ReadHold hold;
  ReadHold closeHold;

 private:
  std::mutex mutex_;
  std::condition_variable gateOpen_;
  std::map<std::string, Body> bodies_;
  std::map<std::string, DiskCacheListing> answers_;
  std::set<std::string> gated_;
};

template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

bool InList(const DiskCachePinList& list, const std::string& path) {
  for (const std::string& p : ReadPinList(list))
    if (p == path) return true;
  return false;
}

class DiskCacheFetchManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    (void)tavo::test::SetEnv("TAVO_DISK_CACHE", folder_->path().c_str());
    DiskCacheInstanceManager::RegisterEtagFetcher(
        "s3", [](const std::string& uri) { return DiskCacheIdentity{"v1-" + uri, "etag"}; });
  }
  static void TearDownTestSuite() {
    DiskCacheInstanceManager::ClearEtagFetchers();
    delete folder_;
  }
  void SetUp() override {
    CreateDiskCacheGlobals();
    Fetches().SetClientFS(&source_);
    // Each test has its own tree.
    root_ = std::string("s3://bucket/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  void TearDown() override { DestroyDiskCacheGlobals(); }

  static DiskCacheFetchManager& Fetches() { return *DiskCacheFetchManager::Inst(); }

  // Pins a file by name, as setting "pinned" on it does.
  void PinFile(const std::string& path) {
    std::shared_ptr<DiskCache> cache = InstanceOf(path);
    ASSERT_TRUE(cache);
    cache->StartBackgroundFetch(source_.Open(path), kDcPinned);
  }

  static TempDir* folder_;
  FakeSource source_;
  std::string root_;
};
TempDir* DiskCacheFetchManagerTest::folder_ = nullptr;

TEST_F(DiskCacheFetchManagerTest, AFilePinEndsPinnedOnlyWhenEveryByteWasRead) {
  struct Case {
    Body body;
    uint32_t state;
    bool holdsAll;
  } cases[] = {{Body::kWhole, kDcPinned, true}, {Body::kFailHalfway, kDcUnpinned, false}};
  for (const Case& c : cases) {
    std::string path = root_ + (c.body == Body::kWhole ? "whole" : "broken");
    source_.Add(path, c.body);
    PinFile(path);
    ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
    std::shared_ptr<DiskCache> cache = InstanceOf(path);
    EXPECT_EQ(cache->GetCachedState(), c.state) << path;
    EXPECT_EQ(cache->Holds(0, FakeSource::kSize), c.holdsAll) << path;
    EXPECT_FALSE(InList(kPinningInProgressList, path)) << path;
  }
  EXPECT_EQ(source_.counters.closed.load(), 2);
  // The fetch's reads start the readers' read-ahead at once; the worker
  // it ran on reads as any other thread afterwards.
  EXPECT_EQ(source_.counters.partialReads.load(), 0);
  EXPECT_EQ(source_.counters.closesInScope.load(), 0);
}

// A file's close stops its readers, which can take long: the worker used
// to wait for it before it took the next file. The finished fetch stays
// a task until its file is closed.
TEST_F(DiskCacheFetchManagerTest, AClosingFileLeavesItsWorkerToTheNextFile) {
  DestroyDiskCacheGlobals();
  (void)tavo::test::SetEnv("TAVO_PIN_THREADS", "2");
  CreateDiskCacheGlobals();
  Fetches().SetClientFS(&source_);
  const std::vector<std::string> files = {root_ + "a", root_ + "b", root_ + "c"};
  for (const std::string& f : files) source_.Add(f);
  source_.closeHold.Set(true);
  struct Release {  // also when a check fails: a held close would hang the teardown
    FakeSource& source;
    ~Release() {
      source.closeHold.Set(false);
      (void)tavo::test::UnsetEnv("TAVO_PIN_THREADS");
    }
  } release{source_};
  for (const std::string& f : files) PinFile(f);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& f : files)
      if (InstanceOf(f)->GetCachedState() != kDcPinned) return false;
    return true;
  }));
  EXPECT_EQ(source_.counters.closed.load(), 0);
  EXPECT_TRUE(Fetches().IsFetching(files[0]));
  source_.closeHold.Set(false);
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  EXPECT_EQ(source_.counters.closed.load(), 3);
}

TEST_F(DiskCacheFetchManagerTest, NullFileEndsAtOnceUnpinned) {
  std::string path = root_ + "missing";
  InstanceOf(path)->StartBackgroundFetch(nullptr, kDcPinned);
  EXPECT_EQ(InstanceOf(path)->GetCachedState(), kDcUnpinned);
  EXPECT_EQ(Fetches().TaskCount(), 0u);
  EXPECT_FALSE(InList(kPinningInProgressList, path));
}

// A request right after a cancel used to be dropped as a duplicate (its
// file never closed) until the cleanup had cleared the cancelled entry.
TEST_F(DiskCacheFetchManagerTest, ARequestAfterACancelReplacesItAndARefusedFileIsClosed) {
  std::string path = root_ + "endless";
  source_.Add(path, Body::kEndless);
  std::shared_ptr<DiskCache> cache = InstanceOf(path);
  cache->StartBackgroundFetch(source_.Open(path), kDcPinned);
  ASSERT_TRUE(Fetches().IsFetching(path));

  // A duplicate while the fetch runs: refused, and its file closed.
  bool called = false;
  Fetches().FetchFileInBackground(path, source_.Open(path), cache, [&](bool) { called = true; });
  EXPECT_EQ(source_.counters.closed.load(), 1);

  // A new pin cancels the running fetch and takes its place at once.
  source_.Add(path, Body::kWhole);
  cache->StartBackgroundFetch(source_.Open(path), kDcPinned);
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  EXPECT_FALSE(called);
  EXPECT_EQ(cache->GetCachedState(), kDcPinned);
  EXPECT_TRUE(cache->Holds(0, FakeSource::kSize));
  EXPECT_FALSE(InList(kPinningInProgressList, path));
  // The replaced fetch, no longer a task of the manager's, closes its file
  // once it sees its cancel, which can come after the manager fell idle.
  for (int i = 0; i < 500 && source_.counters.closed.load() != source_.counters.opened.load(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source_.counters.closed.load(), source_.counters.opened.load());
}

// The exit used to end interrupted pins as "unpinned" and drop them from
// the list, so a short process's pin was lost.
TEST_F(DiskCacheFetchManagerTest, AShutdownLeavesThePinForTheNextProcess) {
  std::string path = root_ + "interrupted";
  source_.Add(path, Body::kEndless);
  PinFile(path);
  ASSERT_TRUE(Fetches().IsFetching(path));
  DestroyDiskCacheGlobals();
  CreateDiskCacheGlobals();
  EXPECT_TRUE(InList(kPinningInProgressList, path));
  EXPECT_EQ(InstanceOf(path)->GetCachedState(), kDcInProgress);

  // The next process resumes it.
  source_.Add(path, Body::kWhole);
  Fetches().SetClientFS(&source_);
  Fetches().EnsurePinningInProgressRestored();
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  EXPECT_EQ(InstanceOf(path)->GetCachedState(), kDcPinned);
  EXPECT_TRUE(InstanceOf(path)->Holds(0, FakeSource::kSize));
  EXPECT_FALSE(InList(kPinningInProgressList, path));
}

TEST_F(DiskCacheFetchManagerTest, ADirectoryPinPinsTheTreeAndMonitorsIt) {
  const std::vector<std::string> files = {root_ + "a/one", root_ + "a/b/two", root_ + "a/b/c/three",
                                          root_ + "a/b/c/four"};
  for (const std::string& f : files) source_.Add(f);
  std::mutex mutex;
  std::vector<std::pair<bool, int>> calls;
  auto done = [&](bool completed, int processed) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(completed, processed);
  };
  Fetches().FetchDirectoryInBackground(root_ + "a/", kDcPinned, done, &source_);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() == 3;
  }));
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  for (const auto& call : calls) EXPECT_TRUE(call.first);
  for (const std::string& f : files) {
    EXPECT_EQ(InstanceOf(f)->GetCachedState(), kDcParentPinned) << f;
    EXPECT_TRUE(InstanceOf(f)->Holds(0, FakeSource::kSize)) << f;
  }
  for (const std::string& d : {root_ + "a/", root_ + "a/b/", root_ + "a/b/c/"}) {
    EXPECT_EQ(InstanceOf(d, true)->GetCachedState(), kDcPinned) << d;
    EXPECT_TRUE(Fetches().IsMonitored(d)) << d;
    EXPECT_TRUE(InList(kMonitoredDirectoriesList, d)) << d;
  }

  // Unpinning destroys what the folder pinned and keeps a file pinned by name.
  PinFile(files[0]);
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  ASSERT_EQ(InstanceOf(files[0])->GetCachedState(), kDcPinned);
  calls.clear();
  Fetches().FetchDirectoryInBackground(root_ + "a/", kDcUnpinned, done, &source_);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size() == 3;
  }));
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  EXPECT_EQ(InstanceOf(files[0])->GetCachedState(), kDcPinned);
  EXPECT_TRUE(InstanceOf(files[0])->Holds(0, FakeSource::kSize));
  for (size_t i = 1; i < files.size(); ++i) {
    EXPECT_NE(InstanceOf(files[i])->GetCachedState(), kDcParentPinned) << files[i];
    EXPECT_FALSE(InstanceOf(files[i])->Holds(0, 1)) << files[i];
  }
  EXPECT_FALSE(Fetches().IsMonitored(root_ + "a/b/"));
  EXPECT_FALSE(InList(kMonitoredDirectoriesList, root_ + "a/"));
}

// A program may end before its folder pin has listed the folder (setfattr
// exits at once): the record of monitored folders follows the request.
TEST_F(DiskCacheFetchManagerTest, TheMonitoredRecordFollowsTheRequest) {
  const std::string folder = root_ + "r/";
  source_.Add(folder + "x");
  for (uint32_t state : {kDcPinned, kDcUnpinned}) {
    source_.Gate(folder, true);
    Fetches().FetchDirectoryInBackground(folder, state, [](bool, int) {}, &source_);
    EXPECT_EQ(InList(kMonitoredDirectoriesList, folder), state == kDcPinned) << state;
    source_.Gate(folder, false);
    ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  }
}

TEST_F(DiskCacheFetchManagerTest, CancellingAFolderSparesItsLongerNamedSibling) {
  source_.Add(root_ + "a/b/x", Body::kEndless);
  source_.Add(root_ + "a/bc/y", Body::kEndless);
  source_.Gate(root_ + "a/b/", true);
  Fetches().FetchDirectoryInBackground(root_ + "a/b/", kDcPinned, [](bool, int) {}, &source_);
  PinFile(root_ + "a/b/x");
  PinFile(root_ + "a/bc/y");
  std::thread cancel([&] { Fetches().CancelDirectoryPin(root_ + "a/b/"); });
  EXPECT_TRUE(Eventually([&] { return !Fetches().IsFetching(root_ + "a/b/x"); }));
  source_.Gate(root_ + "a/b/", false);
  cancel.join();
  EXPECT_FALSE(Fetches().IsFetching(root_ + "a/b/"));
  EXPECT_TRUE(Fetches().IsFetching(root_ + "a/bc/y"));
  Fetches().CancelFetch(root_ + "a/bc/y");
  EXPECT_TRUE(Fetches().WaitUntilIdle(10s));
}

// A file pinned again while a folder's cancel waits for its cancelled
// fetch takes that fetch's place: the cancel waits for the fetch it
// cancelled, not for the new one, which nothing cancels.
TEST_F(DiskCacheFetchManagerTest, ACancelWaitsForTheFetchItCancelledNotItsSuccessor) {
  const std::string file = root_ + "f/x";
  source_.Add(file, Body::kEndless);
  source_.Gate(root_ + "f/", true);
  Fetches().FetchDirectoryInBackground(root_ + "f/", kDcPinned, [](bool, int) {}, &source_);
  PinFile(file);
  source_.hold.Set(true);  // the fetch stays in its read, cancelled or not
  auto cancel = std::async(std::launch::async, [&] { Fetches().CancelDirectoryPin(root_ + "f/"); });
  std::this_thread::sleep_for(200ms);  // the cancel now waits for the fetch
  PinFile(file);
  ASSERT_EQ(source_.counters.opened - source_.counters.closed, 2);
  source_.hold.Set(false);
  source_.Gate(root_ + "f/", false);
  EXPECT_EQ(cancel.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Fetches().IsFetching(file));
  Fetches().CancelFetch(file);  // also what lets a hung cancel end
  cancel.wait();
  EXPECT_TRUE(Fetches().WaitUntilIdle(10s));
}

TEST_F(DiskCacheFetchManagerTest, TheMonitorPinsNewFilesAndSurvivesAFailedListing) {
  // Pinned by name first: a file the pin finds settled is known to the
  // monitor, one still being fetched is looked at again.
  source_.Add(root_ + "d/old");
  PinFile(root_ + "d/old");
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  std::atomic<int> newFiles{0};
  Fetches().FetchDirectoryInBackground(
      root_ + "d/", kDcPinned,
      [&](bool completed, int processed) {
        if (completed && processed == 1) ++newFiles;
      },
      &source_);
  ASSERT_TRUE(Eventually([&] { return Fetches().IsMonitored(root_ + "d/"); }));
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  newFiles = 0;  // the pin's own callback of one file

  source_.Add(root_ + "d/new");
  Fetches().RefreshMonitorNow(root_ + "d/");
  ASSERT_TRUE(Fetches().WaitUntilIdle(10s));
  EXPECT_EQ(newFiles.load(), 1);
  EXPECT_EQ(InstanceOf(root_ + "d/new")->GetCachedState(), kDcParentPinned);

  // One failed listing says nothing; a listing that finds it gone does.
  source_.Answer(root_ + "d/", DiskCacheListing::kFailed);
  Fetches().RefreshMonitorNow(root_ + "d/");
  EXPECT_TRUE(Fetches().IsMonitored(root_ + "d/"));
  EXPECT_TRUE(InList(kMonitoredDirectoriesList, root_ + "d/"));
  source_.Answer(root_ + "d/", DiskCacheListing::kGone);
  Fetches().RefreshMonitorNow(root_ + "d/");
  EXPECT_FALSE(Fetches().IsMonitored(root_ + "d/"));
  EXPECT_FALSE(InList(kMonitoredDirectoriesList, root_ + "d/"));
}

TEST(DiskCachePinRecords, SizesGrowInSteps) {
  struct Case {
    size_t pathBytes;  // one path of this length: S = 4 + length
    uint32_t size;
  } cases[] = {{0, 16384}, {16344, 16384}, {16345, 32768}, {32728, 32768}, {32729, 49152}};
  for (const Case& c : cases) {
    std::vector<std::string> paths = {std::string(c.pathBytes, 'p')};
    EXPECT_EQ(PinListRecordSize(paths), c.size) << c.pathBytes;
    std::vector<uint64_t> record = BuildPinListRecord(kPinningInProgressList, paths);
    ASSERT_EQ(record.size() * 8, c.size);
    EXPECT_EQ(DecodePinListRecord(kPinningInProgressList, reinterpret_cast<const SpRecordBase*>(record.data())),
              paths);
    EXPECT_FALSE(DecodePinListRecord(kMonitoredDirectoriesList, reinterpret_cast<const SpRecordBase*>(record.data())));
  }
}

TEST_F(DiskCacheFetchManagerTest, PinListsKeepDistinctPathsInOrder) {
  const DiskCachePinList& list = kMonitoredDirectoriesList;
  for (const std::string& p : ReadPinList(list)) (void)RemoveFromPinList(list, p);
  std::string big(20000, 'x');
  EXPECT_TRUE(AddToPinList(list, "s3://b/one/"));
  EXPECT_TRUE(AddToPinList(list, "s3://b/one"));
  EXPECT_TRUE(AddToPinList(list, "s3://b/one/"));
  EXPECT_TRUE(AddToPinList(list, big));  // crosses into a bigger record
  EXPECT_EQ(ReadPinList(list), (std::vector<std::string>{"s3://b/one/", "s3://b/one", big}));
  EXPECT_TRUE(RemoveFromPinList(list, big));
  EXPECT_TRUE(RemoveFromPinList(list, "s3://b/one/"));
  EXPECT_EQ(ReadPinList(list), (std::vector<std::string>{"s3://b/one"}));
  EXPECT_TRUE(RemoveFromPinList(list, "s3://b/one"));
  EXPECT_TRUE(ReadPinList(list).empty());
}

}  // namespace
