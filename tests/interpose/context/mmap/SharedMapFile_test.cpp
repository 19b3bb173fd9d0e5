// The page store that shared cloud mappings share: a chunk is fetched once
// for all holders, a failed fetch is tried again, a leftover store is
// emptied, the last holder removes it, and names planted by someone else
// are refused.
#include "interpose/context/mmap/SharedMapFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Blake3Hash.h"
#include "common/rangemap/AtomicMmap.h"
#include "tests/support/TestEnv.h"

using tavo::SharedMapFile;
using tavo::kMmapChunkBytes;
using tavo::test::TempDir;

namespace {

const std::string kName = "testLocal://?/data/mapped";

std::string Hex() {
  char hex[33];
  Blake3HexDigest(Blake3Hash16(kName), hex);
  return hex;
}

class SharedMapFileTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir.path() + "/"; }
  std::string Pages() const { return dir / ("tavo_mm_" + Hex()); }
  std::string Bits() const { return dir / ("tavo_mb_" + Hex()); }
  // A fetch that counts its calls and their bytes and fills each chunk
  // with its number.
  SharedMapFile::Fetch Counting() {
    return [this](void* buffer, size_t count, uint64_t offset) -> ssize_t {
      ++fetches;
      fetchedBytes += count;
      if (failNext) {
        failNext = false;
        return -1;
      }
      for (size_t done = 0; done < count; done += kMmapChunkBytes) {
        memset(static_cast<char*>(buffer) + done,
               static_cast<int>('a' + (offset + done) / kMmapChunkBytes),
               std::min<size_t>(kMmapChunkBytes, count - done));
      }
      return static_cast<ssize_t>(count);
    };
  }
  char ByteAt(uint64_t offset) const {
    char c = 0;
    int fd = open(Pages().c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
    close(fd);
    return c;
  }

  TempDir dir;
  int fetches = 0;
  size_t fetchedBytes = 0;
  bool failNext = false;
};

TEST_F(SharedMapFileTest, AChunkIsFetchedOnceForEveryHolder) {
  auto first = SharedMapFile::Attach(Folder(), kName, 4 * kMmapChunkBytes);
  auto second = SharedMapFile::Attach(Folder(), kName, 2 * kMmapChunkBytes);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->EnsureLoaded(kMmapChunkBytes + 10, 1, Counting()));
  EXPECT_TRUE(second->EnsureLoaded(kMmapChunkBytes, kMmapChunkBytes, Counting()));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(ByteAt(kMmapChunkBytes + 5), 'b');
  // A range over two chunks fetches the one nobody has.
  EXPECT_TRUE(second->EnsureLoaded(kMmapChunkBytes - 1, 2, Counting()));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(ByteAt(3), 'a');
}

// A run of chunks nobody has is one fetch (a map's read-ahead window is
// one request, not one per chunk); loaded chunks split the runs.
TEST_F(SharedMapFileTest, ARunOfMissingChunksIsOneFetch) {
  auto file = SharedMapFile::Attach(Folder(), kName, 8 * kMmapChunkBytes);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->EnsureLoaded(2 * kMmapChunkBytes, 1, Counting()));
  fetches = 0;
  fetchedBytes = 0;
  EXPECT_TRUE(file->EnsureLoaded(0, 8 * kMmapChunkBytes, Counting()));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(fetchedBytes, 7 * kMmapChunkBytes);
  for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(ByteAt(k * kMmapChunkBytes + 7), 'a' + k) << k;
}

// Threads of one process loading overlapping runs at once (a fault amid
// a read-ahead window) fetch each chunk once.
TEST_F(SharedMapFileTest, ThreadsLoadingOverlappingRunsFetchEachChunkOnce) {
  auto file = SharedMapFile::Attach(Folder(), kName, 64 * kMmapChunkBytes);
  ASSERT_TRUE(file);
  std::atomic<uint64_t> bytes{0};
  auto slowCounting = [&](void* buffer, size_t count, uint64_t offset) -> ssize_t {
    bytes += count;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    memset(buffer, static_cast<int>('a' + offset / kMmapChunkBytes % 26), count);
    return static_cast<ssize_t>(count);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t k = 0; k < 64; k += 8) {
        EXPECT_TRUE(file->EnsureLoaded((k + t) * kMmapChunkBytes, 12 * kMmapChunkBytes, slowCounting));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bytes.load(), 64 * kMmapChunkBytes);
}

TEST_F(SharedMapFileTest, AFailedFetchLeavesTheChunkToTheNextLoad) {
  auto file = SharedMapFile::Attach(Folder(), kName, kMmapChunkBytes);
  ASSERT_TRUE(file);
  failNext = true;
  EXPECT_FALSE(file->EnsureLoaded(0, 1, Counting()));
  EXPECT_TRUE(file->EnsureLoaded(0, 1, Counting()));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(ByteAt(0), 'a');
}

// Only the bytes a fetch returned show in the page file: past a short
// fetch's end (the object ends inside the run) it reads zeros, also where
// a failed fetch had written before it failed.
TEST_F(SharedMapFileTest, OnlyTheBytesAFetchReturnedShow) {
  struct Case {
    const char* name;
    uint64_t chunks;    // the run asked for
    uint64_t returned;  // what the second fetch gives
  };
  const Case cases[] = {
      {"ends inside the last chunk", 3, 2 * kMmapChunkBytes + 100},
      {"ends inside the first chunk", 2, 4095},
      {"ends at a chunk's edge", 2, kMmapChunkBytes},
      {"whole run", 16, 16 * kMmapChunkBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = SharedMapFile::Attach(Folder(), kName, c.chunks * kMmapChunkBytes);
    ASSERT_TRUE(file);
    const size_t run = c.chunks * kMmapChunkBytes;
    auto failing = [](void* buffer, size_t count, uint64_t) -> ssize_t {
      memset(buffer, 'x', count);
      return -1;
    };
    EXPECT_FALSE(file->EnsureLoaded(0, run, failing));
    auto shortFetch = [&](void* buffer, size_t count, uint64_t offset) -> ssize_t {
      EXPECT_EQ(offset, 0u);
      EXPECT_EQ(count, run);
      for (size_t i = 0; i < c.returned; ++i) static_cast<char*>(buffer)[i] = static_cast<char>('a' + i % 23);
      return static_cast<ssize_t>(c.returned);
    };
    ASSERT_TRUE(file->EnsureLoaded(0, run, shortFetch));
    for (uint64_t at : {uint64_t{0}, c.returned - 1, c.returned, c.returned + 1, run - 1}) {
      if (at >= run) continue;
      EXPECT_EQ(ByteAt(at), at < c.returned ? static_cast<char>('a' + at % 23) : 0) << "at " << at;
    }
    file.reset();  // the last holder: the next case starts empty
  }
}

// The process counts a loaded chunk's pages once: in the mappings that
// show them, not again in the view the fetches write through.
TEST_F(SharedMapFileTest, LoadedChunksAreNotResidentInTheFetchView) {
  auto residentKiB = [] {
    FILE* status = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (status && fgets(line, sizeof line, status)) {
      if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    if (status) fclose(status);
    return kib;
  };
  auto file = SharedMapFile::Attach(Folder(), kName, 32 * kMmapChunkBytes);
  ASSERT_TRUE(file);
  const long before = residentKiB();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(file->EnsureLoaded(0, 32 * kMmapChunkBytes, Counting()));
  EXPECT_LT(residentKiB() - before, static_cast<long>(kMmapChunkBytes / 1024));
  EXPECT_EQ(ByteAt(31 * kMmapChunkBytes), static_cast<char>('a' + 31));
}

TEST_F(SharedMapFileTest, OnlyLoadedChunksTakeTheProgramsWrites) {
  auto file = SharedMapFile::Attach(Folder(), kName, 2 * kMmapChunkBytes);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->EnsureLoaded(0, 1, Counting()));
  const char text[] = "written";
  file->UpdateLoaded(text, 7, kMmapChunkBytes - 3);  // ends in chunk 1, not loaded
  EXPECT_EQ(ByteAt(kMmapChunkBytes - 3), 'w');
  EXPECT_EQ(ByteAt(kMmapChunkBytes + 1), 0);
  ASSERT_TRUE(file->EnsureLoaded(kMmapChunkBytes, 1, Counting()));
  EXPECT_EQ(ByteAt(kMmapChunkBytes + 1), 'b');
}

TEST_F(SharedMapFileTest, ATruncationZeroesWhatLiesPastTheNewEnd) {
  auto file = SharedMapFile::Attach(Folder(), kName, 3 * kMmapChunkBytes);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->EnsureLoaded(0, 3 * kMmapChunkBytes, Counting()));
  file->TruncateLoaded(kMmapChunkBytes + 10);
  EXPECT_EQ(ByteAt(kMmapChunkBytes + 9), 'b');
  EXPECT_EQ(ByteAt(kMmapChunkBytes + 10), 0);
  EXPECT_EQ(ByteAt(2 * kMmapChunkBytes + 1), 0);
  EXPECT_EQ(ByteAt(0), 'a');
}

TEST_F(SharedMapFileTest, ALeftoverStoreIsEmptiedAndTheLastHolderRemovesIt) {
  {
    auto killed = SharedMapFile::Attach(Folder(), kName, kMmapChunkBytes);
    ASSERT_TRUE(killed && killed->EnsureLoaded(0, 1, Counting()));
    // What a killed holder leaves: the files, with chunk 0 marked loaded.
    ASSERT_EQ(link(Pages().c_str(), (Pages() + ".kept").c_str()), 0);
    ASSERT_EQ(link(Bits().c_str(), (Bits() + ".kept").c_str()), 0);
  }
  ASSERT_EQ(rename((Pages() + ".kept").c_str(), Pages().c_str()), 0);
  ASSERT_EQ(rename((Bits() + ".kept").c_str(), Bits().c_str()), 0);
  auto first = SharedMapFile::Attach(Folder(), kName, kMmapChunkBytes);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->EnsureLoaded(0, 1, Counting()));
  EXPECT_EQ(fetches, 2);  // not trusted: fetched again
  {
    auto second = SharedMapFile::Attach(Folder(), kName, kMmapChunkBytes);
    ASSERT_TRUE(second);
  }
  struct stat st;
  EXPECT_EQ(stat(Pages().c_str(), &st), 0) << "another holder is left";
  first.reset();
  EXPECT_NE(stat(Pages().c_str(), &st), 0);
  EXPECT_NE(stat(Bits().c_str(), &st), 0);
}

TEST_F(SharedMapFileTest, APlantedLinkIsRefused) {
  std::string elsewhere = dir / "elsewhere";
  int fd = open(elsewhere.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(elsewhere.c_str(), Pages().c_str()), 0);
  EXPECT_EQ(SharedMapFile::Attach(Folder(), kName, kMmapChunkBytes), nullptr);
  struct stat st;
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
