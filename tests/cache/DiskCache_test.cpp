#include "cache/DiskCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheFolder.h"
#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/SyncPoint.h"
#include "tests/support/HoldAtSyncPoint.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

std::mutex g_identityMutex;
std::map<std::string, std::string> g_identities;  // URI text -> version tag; guarded by g_identityMutex

void SetIdentity(const std::string& uri, const std::string& identity) {
  std::lock_guard<std::mutex> lock(g_identityMutex);
  g_identities[uri] = identity;
}

RemoteObjectInfo Info(const std::string& key) { return tavo::test::ObjectInfo("bucket", key, 64 << 20); }

std::string Pattern(uint64_t offset, uint64_t length, char salt = 0) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((offset + i) * 31 + salt);
  return bytes;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    (void)tavo::test::SetEnv("TAVO_DISK_CACHE", folder_->path().c_str());
    CreateDiskCacheGlobals();
    DiskCacheInstanceManager::RegisterEtagFetcher("s3", [](const std::string& uri) {
      std::lock_guard<std::mutex> lock(g_identityMutex);
      auto it = g_identities.find(uri);
      return it == g_identities.end() ? DiskCacheIdentity{} : DiskCacheIdentity{it->second, "etag-" + it->second};
    });
  }
  static void TearDownTestSuite() {
    DestroyDiskCacheGlobals();
    DiskCacheInstanceManager::ClearEtagFetchers();
    delete folder_;
  }

  // fork with none of the cache's threads running, made again in the
  // parent: a thread inside malloc at the fork leaves the allocator's
  // lock held in the child, and the sanitizers' allocator, unlike the C
  // library's, is not reset there. The child makes globals of its own.
  static pid_t ForkWithoutCacheThreads() {
    DestroyDiskCacheGlobals();
    pid_t child = fork();
    if (child != 0) CreateDiskCacheGlobals();
    return child;
  }

  // A fresh object of version v1 for each test.
  void SetUp() override {
    key_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetIdentity(Info(key_).UriText(), "v1");
  }

  std::unique_ptr<DiskCache> Make(const std::string& key = "") {
    return std::make_unique<DiskCache>(folder_->path(), Info(key.empty() ? key_ : key), false);
  }
  std::string FilePath(const std::string& key, const std::string& identity) {
    return *folder_ / SpKey128HexText(DiskCacheFileKey(Info(key).UriText(), identity));
  }
  std::string ReadBack(DiskCache& cache, uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    int64_t n = cache.Read(out.data(), offset, length);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  bool Put(DiskCache& cache, uint64_t offset, uint64_t length, bool dirty = false, char salt = 0) {
    std::string bytes = Pattern(offset, length, salt);
    return cache.Insert(bytes.data(), offset, length, dirty);
  }

  static TempDir* folder_;
  std::string key_;
};
TempDir* DiskCacheTest::folder_ = nullptr;

TEST_F(DiskCacheTest, InsertsMergeTouchingAndOverlappingRanges) {
  auto cache = Make();
  struct Step {
    uint64_t offset, length;
    DiskCacheCounts after;  // start -> end minus start
  } steps[] = {
      {0, 10, {{0, 9}}},
      {10, 10, {{0, 19}}},
      {30, 10, {{0, 19}, {30, 9}}},
      {15, 20, {{0, 39}}},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(Put(*cache, s.offset, s.length)) << s.offset;
    EXPECT_EQ(cache->RegionsSnapshot(), s.after) << s.offset;
  }
  EXPECT_EQ(ReadBack(*cache, 0, 40), Pattern(0, 40));
  EXPECT_FALSE(Put(*cache, 50, 0));  // length 0 stores nothing
}

// Bytes held in several places (a download ring's blocks) are stored as
// the one range they make, whatever the sizes of the pieces.
TEST_F(DiskCacheTest, PiecesAreStoredAsTheOneRangeTheyMake) {
  struct Case {
    uint64_t offset;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {0, {1 << 20, 1 << 20, 1 << 20}},
      {4096 + 3, {1, 0, 70000, 5}},
      {10 << 20, {300000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string key = key_ + std::to_string(c.offset);
    SetIdentity(Info(key).UriText(), "v1");
    auto cache = Make(key);
    uint64_t length = 0;
    for (uint64_t size : c.sizes) length += size;
    std::string bytes = Pattern(c.offset, length);
    std::vector<iovec> pieces;
    uint64_t at = 0;
    for (uint64_t size : c.sizes) {
      pieces.push_back(iovec{bytes.data() + at, size});
      at += size;
    }
    ASSERT_TRUE(cache->Insert(pieces, c.offset, false));
    EXPECT_EQ(cache->RegionsSnapshot(), (DiskCacheCounts{{c.offset, length - 1}}));
    EXPECT_TRUE(ReadBack(*cache, c.offset, length) == bytes);
  }
}

TEST_F(DiskCacheTest, ReadsStopAtTheRangeAndCountWhatWasAsked) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 100, 100));
  EXPECT_EQ(ReadBack(*cache, 150, 500), Pattern(150, 50));
  EXPECT_EQ(ReadBack(*cache, 300, 10), "");  // not held: no bytes
  EXPECT_EQ(cache->UsageSnapshot(), (DiskCacheCounts{{0, 2}}));

  ASSERT_TRUE(Put(*cache, 8388600, 16));
  DiskCacheCounts before = cache->UsageSnapshot();
  EXPECT_EQ(ReadBack(*cache, 8388607, 1).size(), 1u);
  EXPECT_EQ(cache->UsageSnapshot()[0], before[0] + 1);
  EXPECT_EQ(ReadBack(*cache, 8388607, 2).size(), 2u);
  EXPECT_EQ(cache->UsageSnapshot()[0], before[0] + 2);
  EXPECT_EQ(cache->UsageSnapshot()[8388608], before[8388608] + 1);
}

// Whether the file's pages in [offset, offset + length) are all in the
// page cache (resident), none of them, or some.
enum class Paged { kAll, kNone, kSome };
Paged PagesOf(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return Paged::kSome;
  void* map = mmap(nullptr, offset + length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return Paged::kSome;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((offset + length + page - 1) / page);
  bool ok = mincore(map, offset + length, in.data()) == 0;
  munmap(map, offset + length);
  size_t resident = 0, pages = 0;
  for (uint64_t at = offset / page; ok && at < (offset + length + page - 1) / page; ++at, ++pages)
    resident += in[at] & 1;
  return !ok || (resident != 0 && resident != pages) ? Paged::kSome : resident ? Paged::kAll : Paged::kNone;
}

// An object being pinned keeps its bytes for later: its stores from
// aligned blocks (a download ring's) used to take a fresh page cache page
// per 4 KiB, the bulk of a folder pin's CPU. They go past the page cache,
// and so do the pin's own reads of them; other stores go through it.
TEST_F(DiskCacheTest, APinsAlignedStoresAndReadsSkipThePageCache) {
  {
    int fd = open((*folder_ / "direct-probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    if (fd < 0) GTEST_SKIP() << "the test folder's file system refuses O_DIRECT";
    close(fd);
    unlink((*folder_ / "direct-probe").c_str());
  }
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    uint32_t state;
    uint64_t offset, length;  // a multiple of 4096 each, or not
    Paged paged;
  } cases[] = {
      {"pinned, aligned", kDcInProgress, kMiB, 2 * kMiB, Paged::kNone},
      {"pinned, unaligned", kDcInProgress, kMiB + 100, kMiB, Paged::kAll},
      {"not pinned", kDcNotCached, kMiB, 2 * kMiB, Paged::kAll},
  };
  for (const Case& c : cases) {
    const std::string key = key_ + "-" + c.what;
    SetIdentity(Info(key).UriText(), "v1");
    auto cache = Make(key);
    cache->SetCachedState(c.state);
    // Held in two page-aligned blocks, as a download ring holds them.
    const std::string bytes = Pattern(c.offset, c.length);
    void* blocks = mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(blocks, MAP_FAILED);
    std::memcpy(blocks, bytes.data(), c.length);
    char* at = static_cast<char*>(blocks);
    ASSERT_TRUE(cache->Insert({iovec{at, c.length / 2}, iovec{at + c.length / 2, c.length - c.length / 2}},
                              c.offset, false))
        << c.what;
    const std::string path = FilePath(key, "v1");
    EXPECT_EQ(PagesOf(path, c.offset - c.offset % 4096, c.length - c.length % 4096), c.paged) << c.what;
    {
      DiskCacheFetchManager::WholeObjectReads pinRead;
      std::memset(blocks, 0, c.length);
      EXPECT_EQ(cache->Read(at, c.offset, c.length), static_cast<int64_t>(c.length)) << c.what;
      EXPECT_EQ(std::string(at, c.length), bytes) << c.what;
    }
    EXPECT_EQ(PagesOf(path, c.offset - c.offset % 4096, c.length - c.length % 4096), c.paged) << c.what;
    // Any other read goes through the page cache, and finds the same bytes.
    EXPECT_EQ(ReadBack(*cache, c.offset, c.length), bytes) << c.what;
    munmap(blocks, c.length);
  }
}

TEST_F(DiskCacheTest, EvictionTrimsTheMap) {
  struct Case {
    uint64_t a, b;
    DiskCacheCounts left;
  } cases[] = {
      {150, 160, {{100, 49}, {161, 38}}},
      {199, 250, {{100, 98}}},
      {50, 100, {{101, 98}}},
      {100, 199, {}},
  };
  for (const Case& c : cases) {
    auto cache = Make(key_ + std::to_string(c.a));
    SetIdentity(Info(key_ + std::to_string(c.a)).UriText(), "v1");
    ASSERT_TRUE(Put(*cache, 100, 100));
    EXPECT_TRUE(cache->Evict(interval_t{c.a, c.b, false}));
    EXPECT_EQ(cache->RegionsSnapshot(), c.left) << c.a;
  }
}

// Only whole file-system blocks inside the range are punched; partial
// blocks at either end keep their bytes.
TEST_F(DiskCacheTest, EvictionPunchesWholeBlocksOnly) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 20000));
  int fd = open(FilePath(key_, "v1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 20000);
  EXPECT_TRUE(cache->Evict(interval_t{5000, 7999, false}));  // 3000 bytes: no whole block
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 20000);
  EXPECT_TRUE(cache->Evict(interval_t{5000, 14999, false}));
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 8192);
  EXPECT_EQ(lseek(fd, 8192, SEEK_DATA), 12288);
  close(fd);
  EXPECT_EQ(ReadBack(*cache, 0, 20000), Pattern(0, 5000));
  EXPECT_EQ(ReadBack(*cache, 15000, 5000), Pattern(15000, 5000));
}

// A range inside cached bytes of the same version is the same bytes; the
// program's own writes are not, and used to be dropped there, leaving the
// old bytes under the new version.
TEST_F(DiskCacheTest, DirtyInsertOverCachedBytesIsWritten) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 100));
  EXPECT_FALSE(Put(*cache, 10, 10, false, 7));  // fetched again: nothing to do
  EXPECT_EQ(ReadBack(*cache, 0, 100), Pattern(0, 100));

  auto written = Make(key_ + "w");
  ASSERT_TRUE(Put(*written, 0, 100, true));
  EXPECT_TRUE(Put(*written, 10, 10, true, 7));
  EXPECT_EQ(ReadBack(*written, 10, 10), Pattern(10, 10, 7));
  EXPECT_EQ(ReadBack(*written, 0, 10), Pattern(0, 10));
}

// Bytes and use counts both carry over; the counts used to restart empty
// at each start and the last ones were never queued, so the folder's
// usage escaped its limit.
TEST_F(DiskCacheTest, AnotherInstanceReadsTheStoredBytesAndCounts) {
  {
    auto cache = Make();
    ASSERT_TRUE(Put(*cache, 4096, 10000));
    EXPECT_EQ(ReadBack(*cache, 4096, 10).size(), 10u);
  }
  auto again = Make();
  EXPECT_EQ(ReadBack(*again, 4096, 10000), Pattern(4096, 10000));
  EXPECT_EQ(again->UsageSnapshot(), (DiskCacheCounts{{0, 3}}));
}

// An object whose background fetch runs stays registered when untracked;
// the fetch's end drops it.
TEST_F(DiskCacheTest, UntrackingWaitsForABackgroundFetch) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  ASSERT_NE(manager, nullptr);
  std::string uri = Info(key_).UriText();
  std::weak_ptr<DiskCache> live = manager->GetInstance(Info(key_), false);
  ASSERT_FALSE(live.expired());
  EXPECT_EQ(manager->GetInstance(Info(key_), false).lock(), live.lock());
  manager->RegisterBackgroundFetch(uri);
  manager->UntrackInstance(uri);
  EXPECT_FALSE(live.expired());
  manager->UnregisterBackgroundFetch(uri);
  EXPECT_TRUE(live.expired());
}

// The file and its ranges follow path and version together: a rewritten
// object never serves the old bytes, and a copy with the same ETag at
// another path keeps a file of its own.
TEST_F(DiskCacheTest, VersionsAndPathsNeverShareBytes) {
  {
    auto cache = Make();
    ASSERT_TRUE(Put(*cache, 0, 1000));
  }
  SetIdentity(Info(key_).UriText(), "v2");
  {
    auto rewritten = Make();
    EXPECT_EQ(ReadBack(*rewritten, 0, 1000), "");
    ASSERT_TRUE(Put(*rewritten, 0, 1000, false, 9));
  }
  SetIdentity(Info(key_ + "copy").UriText(), "v2");
  auto copy = Make(key_ + "copy");
  EXPECT_EQ(ReadBack(*copy, 0, 1000), "");
  EXPECT_NE(FilePath(key_, "v2"), FilePath(key_ + "copy", "v2"));
  auto current = Make();
  EXPECT_EQ(ReadBack(*current, 0, 1000), Pattern(0, 1000, 9));
  // The first version's file went once nobody had it open.
  EXPECT_NE(access(FilePath(key_, "v1").c_str(), F_OK), 0);
}

// While another instance (of any process) has the file open, nothing may
// punch, truncate, delete or rename under it.
TEST_F(DiskCacheTest, ALiveHolderKeepsItsBytes) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 20000));
  int other = open(FilePath(key_, "v1").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  EXPECT_FALSE(cache->Evict(interval_t{0, 19999, false}));
  EXPECT_EQ(ReadBack(*cache, 0, 20000), Pattern(0, 20000));
  cache.reset();

  // A later instance must start the file afresh (a record it cannot use):
  // with the holder still there, it gives no disk cache instead.
  ASSERT_TRUE(DiskCache::Erase(DiskCacheRegionsKey(Info(key_).UriText())));
  auto fresh = Make();
  EXPECT_EQ(fresh->GetCachedState(), kDcInvalid);
  EXPECT_FALSE(Put(*fresh, 0, 10));
  char byte;
  EXPECT_EQ(pread(other, &byte, 1, 19999), 1);  // the holder's bytes are still there
  EXPECT_EQ(byte, Pattern(19999, 1)[0]);
  close(other);
}

TEST_F(DiskCacheTest, AShortWriteRecordsNothing) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 100));
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool stored = Put(*cache, (1 << 20) - 4096, 8192);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(stored);
  EXPECT_EQ(cache->RegionsSnapshot(), (DiskCacheCounts{{0, 99}}));
  EXPECT_EQ(ReadBack(*cache, (1 << 20) - 4096, 10), "");
}

TEST_F(DiskCacheTest, FinalizedWritesServeTheNewVersion) {
  {
    auto cache = Make();
    ASSERT_TRUE(Put(*cache, 0, 5000, true));
    EXPECT_EQ(cache->GetEtag(), Info(key_).UriText());  // synthetic while not uploaded
    cache->FinalizeDirty("v2");
    EXPECT_FALSE(cache->IsDirty());
    EXPECT_EQ(ReadBack(*cache, 0, 5000), Pattern(0, 5000));
  }
  EXPECT_NE(access(FilePath(key_, Info(key_).UriText()).c_str(), F_OK), 0);
  SetIdentity(Info(key_).UriText(), "v2");
  auto reader = Make();
  EXPECT_EQ(ReadBack(*reader, 0, 5000), Pattern(0, 5000));
}

// Bytes fetched from the cloud while local writes wait for their upload
// are the old version's: they must not become part of the new one.
TEST_F(DiskCacheTest, FetchedBytesStayOutOfAWrittenObject) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 100));
  ASSERT_TRUE(Put(*cache, 200, 10, true));
  EXPECT_EQ(ReadBack(*cache, 0, 100), "");  // the old version's file is not the written one
  EXPECT_FALSE(Put(*cache, 300, 10));
  EXPECT_EQ(ReadBack(*cache, 200, 10), Pattern(200, 10));
}

TEST_F(DiskCacheTest, UnsafeFoldersLeaveTheCacheOff) {
  TempDir dir;
  tavo::test::WriteFileText(dir / "file", "x");
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "shared").c_str(), 0770), 0);
  ASSERT_EQ(mkdir((dir / "good").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
  struct {
    std::string folder;
    bool usable;
  } cases[] = {{"relative/cache", false}, {dir / "file", false}, {dir / "shared", false},
               {dir / "link", false},     {dir / "good", true},  {dir / "made", true},
               {dir / "no/parent", false}};
  for (const auto& c : cases) EXPECT_EQ(DiskCacheFolderProblem(c.folder).empty(), c.usable) << c.folder;
  struct stat st;
  ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  DiskCacheInstanceManager off(dir / "shared");
  EXPECT_FALSE(off.Enabled());
  EXPECT_TRUE(off.GetInstance(Info(key_), false).expired());
}

TEST_F(DiskCacheTest, APlantedLinkIsNotFollowed) {
  TempDir victim;
  std::string target = victim / "target";
  tavo::test::WriteFileText(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), FilePath(key_, "v1").c_str()), 0);
  auto cache = Make();
  EXPECT_FALSE(Put(*cache, 0, 100));
  EXPECT_EQ(tavo::test::ReadFileText(target), "precious");
}

// The identity source is found by the object's scheme; a file system that
// goes takes its registration along, not a later one's.
TEST_F(DiskCacheTest, IdentitiesComeFromTheSchemesFetcher) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetEtagForRemoteObject(Info(key_).UriText()).tag, "v1");
  EXPECT_EQ(manager->GetEtagForRemoteObject("gs://bucket/" + key_).tag, "");
  uint64_t first = DiskCacheInstanceManager::RegisterEtagFetcher("gs", [](const std::string&) {
    return DiskCacheIdentity{"g1", ""};
  });
  uint64_t second = DiskCacheInstanceManager::RegisterEtagFetcher("gs", [](const std::string&) {
    return DiskCacheIdentity{"g2", ""};
  });
  DiskCacheInstanceManager::UnregisterEtagFetcher("gs", first);
  EXPECT_EQ(manager->GetEtagForRemoteObject("gs://bucket/" + key_).tag, "g2");
  DiskCacheInstanceManager::UnregisterEtagFetcher("gs", second);
  EXPECT_EQ(manager->GetEtagForRemoteObject("gs://bucket/" + key_).tag, "");
}

// Ends the process the moment a named point is reached, as kill -9 would.
class KillAt : public tavo::SyncPointHandler {
 public:
  explicit KillAt(std::string name) : name_(std::move(name)) {}
  void Reached(std::string_view name) override {
    if (name == name_) raise(SIGKILL);
  }

 private:
  std::string name_;
};

// Holes were punched while the stored record still claimed the range: a
// process killed right after left zeros that the next one served as data.
TEST_F(DiskCacheTest, AKillRightAfterAPunchLeavesNoClaimOnTheHole) {
  {
    auto cache = Make();
    ASSERT_TRUE(Put(*cache, 0, 20000));
  }
  pid_t child = ForkWithoutCacheThreads();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CreateDiskCacheGlobals();
    auto cache = Make();
    KillAt kill("DiskCache::Punched");
    tavo::SetSyncPointHandler(&kill);
    (void)cache->GetCachedState();  // initialises, loading the stored ranges
    (void)cache->Evict(interval_t{0, 16383, false});
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));  // it did punch
  auto reader = Make();
  for (uint64_t offset = 0; offset < 20000; offset += 4096) {
    std::string got = ReadBack(*reader, offset, 4096);
    EXPECT_EQ(got, Pattern(offset, got.size())) << offset;
  }
  EXPECT_EQ(ReadBack(*reader, 16384, 100), Pattern(16384, 100));
}

// A closed instance's last records are written by the flush thread; until
// they are down its file stays held, so no process can punch or delete
// the bytes they claim.
TEST_F(DiskCacheTest, AClosedFileStaysHeldUntilItsRecordsAreWritten) {
  auto cache = Make();
  ASSERT_TRUE(Put(*cache, 0, 20000));
  tavo::test::HoldAtSyncPoint hold("DiskCacheFlushQueue::WriteBatch");
  tavo::SetSyncPointHandler(&hold);
  cache->DeInit();
  hold.WaitReached();
  int other = open(FilePath(key_, "v1").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  hold.Release();
  tavo::SetSyncPointHandler(nullptr);
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    locked = flock(other, LOCK_EX | LOCK_NB) == 0;
    if (!locked) usleep(5000);
  }
  ASSERT_TRUE(locked);
  std::optional<DiskCacheRegionsSnapshot> stored = DiskCache::ReadRegionsRecord(DiskCacheRegionsKey(Info(key_).UriText()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries, (DiskCacheCounts{{0, 19999}}));
  close(other);
  EXPECT_EQ(ReadBack(*cache, 0, 20000), Pattern(0, 20000));
}

// The upload of written bytes may end with the identity an earlier cached
// copy has (the same bytes written again): its file name is then taken.
// While another instance still reads that copy, it keeps its file, and
// the written bytes are not cached.
TEST_F(DiskCacheTest, AFinalizeLeavesALiveCopyOfTheSameIdentityAlone) {
  auto earlier = Make();
  ASSERT_TRUE(Put(*earlier, 0, 65536));
  auto writer = Make();
  ASSERT_TRUE(Put(*writer, 1 << 20, 65536, true));
  writer->FinalizeDirty("v1");
  EXPECT_EQ(ReadBack(*earlier, 0, 65536), Pattern(0, 65536));
  earlier->DeInit();
  writer.reset();
  auto reader = Make();
  std::string got = ReadBack(*reader, 0, 65536);
  EXPECT_EQ(got, Pattern(0, 65536));
  got = ReadBack(*reader, 1 << 20, 65536);
  EXPECT_EQ(got, Pattern(1 << 20, got.size()));
}

// Holds the flush thread in its first batch until released; at its next
// batch the process dies, as kill -9 would end it.
class HoldFirstBatchKillAtNext : public tavo::test::HoldAtSyncPoint {
 public:
  HoldFirstBatchKillAtNext() : HoldAtSyncPoint("DiskCacheFlushQueue::WriteBatch") {}
  void Reached(std::string_view name) override {
    if (name != "DiskCacheFlushQueue::WriteBatch") return;
    if (batches_++ > 0) raise(SIGKILL);
    HoldAtSyncPoint::Reached(name);
  }

 private:
  std::atomic<int> batches_{0};
};

// A closed instance's records were being written when written bytes of
// the same identity took the file's name: committed after the rename,
// they claimed ranges of the old file on the new one.
TEST_F(DiskCacheTest, RecordsOfTheReplacedFileNeverClaimTheFinalizedOne) {
  pid_t child = ForkWithoutCacheThreads();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CreateDiskCacheGlobals();
    HoldFirstBatchKillAtNext hold;
    tavo::SetSyncPointHandler(&hold);
    auto cache = Make();
    if (!Put(*cache, 0, 65536)) _exit(2);
    cache->DeInit();  // its records wait for the flush thread, which holds them
    hold.WaitReached();
    std::thread writer([&] {
      (void)Put(*cache, 1 << 20, 65536, true);
      cache->FinalizeDirty("v1");
    });
    usleep(200000);
    hold.Release();
    writer.join();
    for (;;) pause();  // the thread's next batch ends the process
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto reader = Make();
  for (uint64_t offset : {uint64_t{0}, uint64_t{1} << 20}) {
    std::string got = ReadBack(*reader, offset, 65536);
    EXPECT_EQ(got, Pattern(offset, got.size())) << offset;
  }
}

// A process killed at any point of its inserts, evictions, closes or
// finalising leaves records that claim only bytes written in full.
TEST_F(DiskCacheTest, AKilledWriterLeavesNothingCorrupt) {
  std::mt19937 random(66);
  uint64_t served = 0;
  for (int round = 0; round < 30; ++round) {
    std::string key = key_ + std::to_string(round);
    SetIdentity(Info(key).UriText(), "v1");
    pid_t child = ForkWithoutCacheThreads();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CreateDiskCacheGlobals();
      DiskCache cache(folder_->path(), Info(key), false);
      for (uint64_t i = 0;; ++i) {
        uint64_t offset = (i * 7919) % 60 * 65536;
        std::string bytes = Pattern(offset, 65536);
        (void)cache.Insert(bytes.data(), offset, bytes.size(), false);
        if (i % 5 == 4) (void)cache.Evict(interval_t{offset, offset + 32767, false});
        if (i % 7 == 6) cache.DeInit();  // the next insert opens the file again
        if (i % 10 == 9) {
          // The program's own write of the same bytes, then its upload.
          (void)cache.Insert(bytes.data(), offset, bytes.size(), true);
          cache.FinalizeDirty("v1");
        }
        (void)cache.Read(bytes.data(), offset, 4096);
      }
    }
    usleep(1000 + random() % 100000);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    DiskCache reader(folder_->path(), Info(key), false);
    for (uint64_t offset = 0; offset < 60 * 65536; offset += 4096) {
      std::string got = ReadBack(reader, offset, 4096);
      ASSERT_EQ(got, Pattern(offset, got.size())) << "round " << round << " offset " << offset;
      served += got.size();
    }
  }
  EXPECT_GT(served, 0u);  // the killed writers did leave ranges behind
}

}  // namespace
