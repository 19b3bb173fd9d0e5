// The lock-free range map of cloud mappings: lookups at range edges, the
// bitmaps' sizes and bounds, modify's answers, snapshots kept alive by
// their readers, the eraser's split under the static launcher and its
// refusal elsewhere, and a put/erase/lookup stress.
#include "common/rangemap/AtomicMmap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Folders.h"

namespace tavo {
namespace {

using IntMap = AtomicMapWrapPayload<int, CopyableAtomicInt, int>;

// Offsets and lengths below are multiples of this chunk because the bitmaps count chunks: a
// mapping of n chunks gets n + 1 bits, as the sizes checked further down show.
constexpr uint64_t kChunk = kMmapChunkBytes;

// Leaves kPrivateWritableBit out, so the mapping counts as shared and gets a dirty bitmap. The
// file offset is 0, so after a split the tail's offset equals its distance from the old start.
FileMappings SharedWritable(int fd, uint64_t length) {
  return FileMappings(fd, PROT_READ | PROT_WRITE, 0, length);
}

// For tests that care only about the answer: the count of removed ranges and the unused
// descriptors are dropped here. A test that checks them calls PutRemapping itself.
int Put(AtomicMmap& map, uint64_t start, uint64_t end, FileMappings m) {
  int removed = 0;
  std::vector<int> unused;
  return map.PutRemapping(start, end, std::move(m), &removed, &unused);
}

TEST(AtomicMmapTest, LookupsAtTheEdgesOfARange) {
  AtomicMmap map;
  ASSERT_EQ(Put(map, 0x10000, 0x20000, FileMappings(7, PROT_READ, 0, 0x10000)), 1);
  // The range is half open, so the four addresses sit on both sides of each edge: 0xffff and
  // 0x20000 miss, while 0x10000 and 0x1ffff are the first and last bytes that hit.
  const struct {
    uint64_t address;
    int descriptor;
  } cases[] = {{0xffff, -1}, {0x10000, 7}, {0x1ffff, 7}, {0x20000, -1}};
  for (const auto& c : cases) {
    MmapEntry e = map.Lookup(c.address);
    EXPECT_EQ(e.mapping.descriptor, c.descriptor) << std::hex << c.address;
    // A miss is not an empty answer: it carries descriptor -1 and a range of one byte at the
    // address asked for.
    if (c.descriptor == -1) {
      EXPECT_EQ(e.range, (MmapKey{c.address, c.address + 1}));
    }
  }
  EXPECT_EQ(map.SpanAt(0x1ffff).descriptor, 7);
  EXPECT_EQ(map.SpanAt(0x1ffff).start, 0x10000u);
  EXPECT_EQ(map.SpanAt(0x20000).descriptor, -1);
  // The queried range is half open too. Ending at 0x10001 it shares the single byte 0x10000 with
  // the mapping and hits; ending at 0x10000 it only touches the mapping and misses.
  EXPECT_EQ(map.LookupRange(0x8000, 0x10001).mapping.descriptor, 7);
  EXPECT_EQ(map.LookupRange(0x8000, 0x10000).mapping.descriptor, -1);
  EXPECT_EQ(map.LookupRange(0x1ffff, 0x30000).mapping.descriptor, 7);
}

TEST(AtomicMmapTest, LoadedBitsForEveryMapDirtyBitsOnlyForSharedWritable) {
  // The private flag travels inside the protection argument. This mapping is writable, so only
  // that flag can be what keeps the dirty bitmap away.
  FileMappings privateWritable(3, PROT_READ | PROT_WRITE | kPrivateWritableBit, 0, kChunk);
  FileMappings readOnly(3, PROT_READ, 0, kChunk);
  ASSERT_NE(privateWritable.loaded, nullptr);
  ASSERT_NE(readOnly.loaded, nullptr);
  EXPECT_EQ(privateWritable.loaded->Bits(), 2u);
  EXPECT_EQ(privateWritable.dirty, nullptr);
  EXPECT_EQ(readOnly.dirty, nullptr);

  FileMappings shared = SharedWritable(3, 33 * kChunk);
  ASSERT_NE(shared.dirty, nullptr);
  // 33 chunks give 34 bits, numbered 0 to 33. Setting bit 33 therefore has to work, and bit 34 is
  // the first one refused.
  EXPECT_EQ(shared.dirty->Bits(), 34u);
  shared.dirty->SetRange(33, 1, true);
  EXPECT_TRUE(shared.dirty->Test(33));
  try {
    shared.dirty->SetRange(34, 1, true);
    ADD_FAILURE() << "no exception";
  } catch (const AtomicBitmapFixedSizeSharable::RangeException& e) {
    // The text is compared character for character, so the message in the class and this string
    // have to change together.
    EXPECT_STREQ(e.what(), "Attomic arry index out of range");
  }
  // Bits 30 to 34 start inside the 34 bits but end one past them. The next line shows that a count
  // of zero is refused as well, even at a valid start.
  EXPECT_THROW((void)shared.dirty->AnySet(30, 5), AtomicBitmapFixedSizeSharable::RangeException);
  EXPECT_THROW((void)shared.dirty->AnySet(3, 0), AtomicBitmapFixedSizeSharable::RangeException);

  FileMappings copy = shared;  // shares the blocks
  EXPECT_EQ(copy.dirty, shared.dirty);
  EXPECT_TRUE(copy.dirty->Test(33));
}

TEST(AtomicMmapTest, BitmapRunsWordEdgesAndTheGuard) {
  AtomicBitmapFixedSizeSharable* bits = AtomicBitmapFixedSizeSharable::Create(128);
  // Sets bits 60 to 66, a run that crosses the word edge at 64. FindRun has to join both parts
  // into one run of 7.
  bits->SetRange(60, 7, true);
  AtomicBitmapFixedSizeSharable::Run run = bits->FindRun(0);
  EXPECT_EQ(run.first, 60u);
  EXPECT_EQ(run.length, 7u);
  EXPECT_FALSE(bits->AnySet(0, 60));
  EXPECT_TRUE(bits->AnySet(66, 1));
  // 67 + 61 = 128, so this query reaches exactly to the last bit without leaving the range.
  EXPECT_FALSE(bits->AnySet(67, 61));
  // With no set bit left, FindRun answers the bitmap's size as the first position, so callers
  // compare against 128 and not against a negative value.
  EXPECT_EQ(bits->FindRun(67).first, 128u);
  bits->SetRange(0, 128, true);  // ends on a word boundary
  // A fill whose end falls on a word edge must not spill into the word behind the bits; a changed
  // guard would show that it did.
  EXPECT_EQ(bits->GuardWord(), AtomicBitmapFixedSizeSharable::kGuard);
  EXPECT_EQ(bits->FindRun(5).length, 123u);
  // Clears bits 1 to 126, leaving one set bit at each end, so a mask that is off by one in the
  // first or last word shows up.
  bits->SetRange(1, 126, false);
  EXPECT_TRUE(bits->Test(0));
  EXPECT_FALSE(bits->AnySet(1, 126));
  EXPECT_TRUE(bits->Test(127));
  EXPECT_TRUE(bits->EnterGate());
  bits->LeaveGate();
  // Create hands out a raw pointer, so the test gives it back through Release after leaving the
  // gate.
  bits->Release();
}

TEST(AtomicMmapTest, ModifyAnswersAndPutInPlace) {
  IntMap map;
  // A callback that answers NoChange publishes nothing, and modifyWith reports this as -1.
  // Positive answers count attempts, which is why the uncontended puts below give 1.
  EXPECT_EQ(map.modifyWith([](IntMap::Map&, IntMap::Map&) { return IntMap::NoChange; }), -1);
  EXPECT_EQ(map.put(1, 10), 1);    // absent: published
  EXPECT_EQ(map.put(1, 10), -1);   // equal: no change
  EXPECT_EQ(map.put(1, 11), 1);    // another value: in place
  {
    IntMap::Reader reader(map);
    EXPECT_EQ(reader.map()->at(1).load(), 11);
  }
  int visited = 0;
  // The callback stores 12 and asks for deletion by returning true. The call answers 1 and the new
  // value stays, but so does the entry, as the size check below pins down.
  EXPECT_EQ(map.modifyEntriesDelete([&](int, CopyableAtomicInt& v) {
    ++visited;
    v.store(12);
    return true;
  }), 1);
  IntMap::Reader reader(map);
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(reader.map()->size(), 1u);  // the delete visit removes nothing
  EXPECT_EQ(reader.map()->at(1).load(), 12);
}

TEST(AtomicMmapTest, AReaderKeepsItsSnapshotAliveAcrossReplacements) {
  IntMap map;
  ASSERT_EQ(map.put(1, 1), 1);
  {
    IntMap::Reader held(map);
    // Each key is new, so each put publishes a replacement map and does not edit the one held. The
    // held map therefore still has only key 1 after eight puts.
    for (int k = 2; k < 10; ++k) ASSERT_EQ(map.put(k, k), 1);
    EXPECT_EQ(held.map()->size(), 1u);
    EXPECT_EQ(held.map()->at(1).load(), 1);
    // Replaced maps cannot all be freed while the reader lives. The inner scope ends the reader,
    // and only then may Reclaim answer true.
    EXPECT_FALSE(map.Reclaim());
  }
  EXPECT_TRUE(map.Reclaim());
}

TEST(AtomicMmapTest, ConcurrentPutsOfDifferentKeysAllLand) {
  IntMap map;
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> retried{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t owns keys t * 200 to t * 200 + 199, so no put meets an equal value and -1
        // cannot occur. All 800 keys must be present at the end; a lost update would leave fewer.
        int attempts = map.put(t * kEach + i, i);
        EXPECT_GE(attempts, 1);
        if (attempts > 1) retried++;
      }
    });
  }
  for (auto& th : threads) th.join();
  IntMap::Reader reader(map);
  EXPECT_EQ(reader.map()->size(), static_cast<size_t>(kThreads * kEach));
}

// Sets the process-wide launcher flag for one scope and restores the previous value on exit, also
// when a failed assertion returns early. Other tests would otherwise inherit the setting.
struct LauncherScope {
  explicit LauncherScope(int value) : saved(InStaticLauncher) { InStaticLauncher = value; }
  ~LauncherScope() { InStaticLauncher = saved; }
  int saved;
};

// Global because RecordClose is a plain function with no state of its own. It takes no lock, so it
// suits tests that erase from one thread.
std::vector<int> g_closed;
void RecordClose(int fd) { g_closed.push_back(fd); }

TEST(AtomicMmapTest, EraserSplitsUnderTheLauncherAndRefusesOtherwise) {
  AtomicMmap map;
  map.SetDescriptorCloser(RecordClose);
  g_closed.clear();
  const uint64_t base = 0x100000;
  ASSERT_EQ(Put(map, base, base + 4 * kChunk, SharedWritable(9, 4 * kChunk)), 1);
  {
    // Outside the launcher a hole in the middle is refused as a whole: the error and the message
    // come back, and the mapping stays in place under the address that was to be erased.
    LauncherScope launcher(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(map.EraseRange(base + kChunk, base + 2 * kChunk), -EOPNOTSUPP);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TAVO: Sorry! Partial unmap of a mapped cloud file is currently not supported. "
              "Please fully unmap the same region.\n");
    EXPECT_EQ(map.Lookup(base + kChunk).mapping.descriptor, 9);
  }
  LauncherScope launcher(1);
  // Cutting chunk 1 out of chunks 0 to 3 leaves a head of one chunk and a tail of two. The answer
  // is 0 here, while the erasures of whole pieces below answer 1.
  EXPECT_EQ(map.EraseRange(base + kChunk, base + 2 * kChunk), 0);
  MmapEntry head = map.Lookup(base);
  MmapEntry tail = map.Lookup(base + 3 * kChunk);
  EXPECT_EQ(head.range, (MmapKey{base, base + kChunk}));
  EXPECT_EQ(tail.range, (MmapKey{base + 2 * kChunk, base + 4 * kChunk}));
  // The original offset was 0 and the tail starts two chunks in, so its file offset must move
  // along or it would show the wrong part of the file.
  EXPECT_EQ(tail.mapping.offset, static_cast<int64_t>(2 * kChunk));
  EXPECT_EQ(map.Lookup(base + kChunk).mapping.descriptor, -1);
  ASSERT_NE(tail.mapping.dirty, nullptr);  // fresh, clear bitmaps
  EXPECT_EQ(tail.mapping.dirty->Bits(), 3u);
  EXPECT_TRUE(g_closed.empty());

  // Erasing one piece keeps the descriptor the other piece still uses.
  EXPECT_EQ(map.EraseRange(base, base + kChunk), 1);
  EXPECT_TRUE(g_closed.empty());
  // The range runs past the end of the tail, which is allowed since it covers that piece
  // completely. It was the last user of descriptor 9, so the closer now gets it, once.
  EXPECT_EQ(map.EraseRange(base, base + 8 * kChunk), 1);
  EXPECT_EQ(g_closed, std::vector<int>{9});
}

TEST(AtomicMmapTest, PutOverAnOverlapReplacesAndReportsTheUnusedDescriptor) {
  AtomicMmap map;
  ASSERT_EQ(Put(map, 0x10000, 0x20000, FileMappings(4, PROT_READ, 0, 0x10000)), 1);
  int removed = 0;
  std::vector<int> unused;
  ASSERT_EQ(map.PutRemapping(0x10000, 0x20000, FileMappings(5, PROT_READ, 0, 0x10000), &removed,
                             &unused), 1);
  EXPECT_EQ(removed, 1);
  // No other range uses descriptor 4, so it is handed to the caller in the list.
  EXPECT_EQ(unused, std::vector<int>{4});
  EXPECT_EQ(map.Lookup(0x18000).mapping.descriptor, 5);
}

// Lookups never see a torn or freed entry while writers add and remove
// ranges (run under ASan for use-after-free).
TEST(AtomicMmapTest, PutEraseLookupStress) {
  AtomicMmap map;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (uint64_t slot = 0; slot < 16; ++slot) {
          // Slots start two chunks apart and hold one chunk each, so neighbours never touch. The
          // extra 5 puts the lookup inside the slot and not on its edge.
          MmapEntry e = map.Lookup(0x1000000 + slot * 2 * kChunk + 5);
          // The descriptor encodes the slot, so a reader can tell a mixed-up entry from a valid
          // one; a miss is fine at any moment.
          if (e.mapping.descriptor != -1 && e.mapping.descriptor != 100 + static_cast<int>(slot)) bad++;
          // Reading the size goes through the pointer to the shared block, so a block freed too
          // early is touched here. One chunk means 2 bits.
          if (e.mapping.dirty && e.mapping.dirty->Bits() != 2) bad++;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 300; ++round) {
        // Writer 0 gets the even slots and writer 1 the odd ones, so the two compete for the map
        // as a whole but not for the same range.
        uint64_t slot = static_cast<uint64_t>((round * 2 + w) % 16);
        uint64_t start = 0x1000000 + slot * 2 * kChunk;
        if (round % 2 == 0) {
          (void)Put(map, start, start + kChunk, SharedWritable(100 + static_cast<int>(slot), kChunk));
        } else {
          (void)map.EraseRange(start, start + kChunk);
        }
      }
    });
  }
  // Readers loop until stop is set, so the writers are joined first; joining the readers before
  // setting it would never return.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tavo
