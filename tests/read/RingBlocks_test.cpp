// The download rings' block store: blocks given back leave the process
// beyond the few kept for the next ring, and a kept block is handed out
// again for its size.
#include "read/RingBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;

uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string name;
  uint64_t kb = 0;
  while (status >> name)
    if (name == "VmRSS:" && status >> kb) return kb * 1024;
  return 0;
}

// Blocks taken on eight threads and given back on another one stayed in
// the C library's per-thread arenas: the process held hundreds of MB that
// no ring used.
TEST(RingBlocks, BlocksGivenBackLeaveTheProcessBeyondThoseKept) {
  const uint64_t resident = ResidentBytes();
  const uint64_t held = ring_blocks::CurrentUsage().heldBytes;
  std::vector<std::vector<char*>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 16; ++i) {
        mine.push_back(ring_blocks::Take(kMiB));
        memset(mine.back(), 'x', kMiB);  // resident
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes - held, 128 * kMiB);
  std::thread([&] {
    for (auto& mine : taken)
      for (char* block : mine) ring_blocks::Give(block, kMiB);
  }).join();

  EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes, held);
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, ring_blocks::kKeptBytes);
  // 128 MiB were resident; what stays is the kept blocks and some slack
  // (a sanitizer's shadow of the blocks, too).
  EXPECT_LT(ResidentBytes(), resident + ring_blocks::kKeptBytes + 32 * kMiB);
}

TEST(RingBlocks, AKeptBlockServesTheNextRequestOfItsSizeAndOldSizesAgeOut) {
  char* odd = ring_blocks::Take(3 * kMiB + 5);
  char* whole = ring_blocks::Take(kMiB);
  memset(whole, 'w', kMiB);
  ring_blocks::Give(whole, kMiB);
  EXPECT_EQ(ring_blocks::Take(kMiB), whole);  // the newest kept one, still resident

  // Page-rounded: a request that rounds to the same pages takes it too.
  ring_blocks::Give(odd, 3 * kMiB + 5);
  EXPECT_EQ(ring_blocks::Take(3 * kMiB + 100), odd);
  ring_blocks::Give(odd, 3 * kMiB + 100);

  // Filling the store with whole blocks pushes the odd one out, oldest first.
  std::vector<char*> blocks;
  for (uint64_t i = 0; i < ring_blocks::kKeptBytes / kMiB; ++i) blocks.push_back(ring_blocks::Take(kMiB));
  for (char* block : blocks) ring_blocks::Give(block, kMiB);
  ring_blocks::Give(whole, kMiB);
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, ring_blocks::kKeptBytes);
  blocks.clear();
  for (uint64_t i = 0; i < ring_blocks::kKeptBytes / kMiB; ++i) blocks.push_back(ring_blocks::Take(kMiB));
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, 0u);  // nothing of 3 MiB was left
  for (char* block : blocks) ring_blocks::Give(block, kMiB);
}

// A stream's window of rings is given back all at once and the next
// round's taken at once: with the fixed bound every round mapped most of
// its blocks afresh.
TEST(RingBlocks, WhileAStreamIsOpenARoundOfBlocksIsKeptForTheNext) {
  constexpr uint64_t kRound = ring_blocks::kKeptBytes / kMiB * 3;
  auto takeRound = [] {
    std::vector<char*> blocks;
    for (uint64_t i = 0; i < kRound; ++i) blocks.push_back(ring_blocks::Take(kMiB));
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  };
  auto giveRound = [](const std::vector<char*>& blocks) {
    for (char* block : blocks) ring_blocks::Give(block, kMiB);
  };
  auto stream = std::make_unique<ring_blocks::OpenStream>();
  auto other = std::make_unique<ring_blocks::OpenStream>();
  const std::vector<char*> first = takeRound();
  giveRound(first);
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, kRound * kMiB);
  const std::vector<char*> second = takeRound();
  EXPECT_EQ(second, first);  // no block of the second round is new
  giveRound(second);

  other.reset();  // another stream is still open: the blocks stay
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, kRound * kMiB);
  stream.reset();
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, ring_blocks::kKeptBytes);

  // With no stream open the fixed bound holds again.
  giveRound(takeRound());
  EXPECT_EQ(ring_blocks::CurrentUsage().keptBytes, ring_blocks::kKeptBytes);
}

}  // namespace
