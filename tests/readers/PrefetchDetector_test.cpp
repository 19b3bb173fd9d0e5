// The prefetch detector over sequences of chunk indices: runs of large and
// small reads, repeated strides, repeating patterns of strides, and resets
// on repeats, backward steps and jumps.
#include <gtest/gtest.h>

#include "readers/ClusterReaderParts.h"

namespace {

constexpr uint64_t kChunk = 8388608;

// The orders the detector gave, as "kind@start" texts, for reads of bytes each.
std::vector<std::string> Orders(const std::vector<uint64_t>& indices, uint64_t bytes) {
  PrefetchDetector detector;
  std::vector<std::string> out;
  for (uint64_t index : indices) {
    PrefetchOrder order = detector.Update(index, bytes, kChunk);
    switch (order.kind) {
      case PrefetchOrder::kNone: break;
      case PrefetchOrder::kSequential:
        out.push_back("seq@" + std::to_string(order.start) + "x" + std::to_string(order.count));
        break;
      case PrefetchOrder::kStrided:
        out.push_back("stride" + std::to_string(order.stride) + "@" + std::to_string(order.start));
        break;
      case PrefetchOrder::kPattern: {
        std::string text = "pattern";
        for (uint64_t s : order.pattern) text += "," + std::to_string(s);
        out.push_back(text + "@" + std::to_string(order.index));
        break;
      }
    }
  }
  return out;
}

TEST(PrefetchDetector, Sequences) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<uint64_t> indices;
    uint64_t bytes;
    V orders;
  } cases[] = {
      {"a run of large reads", {0, 1, 2, 3, 4}, kChunk / 2, {"seq@4x1", "seq@5x1"}},
      {"a run of small reads needs ten", {0, 1, 2, 3}, 4096, {}},
      {"the depth grows after six", {0, 1, 2, 3, 4, 5, 6, 7}, kChunk, {"seq@4x1", "seq@5x1", "seq@6x1", "seq@7x2", "seq@8x3"}},
      {"strides of three", {0, 3, 6, 9}, kChunk, {"stride3@12"}},
      {"a repeat resets", {0, 1, 2, 2, 3}, kChunk, {}},
      {"a backward step resets", {5, 6, 7, 1, 2}, kChunk, {}},
      {"a jump beyond ten resets", {0, 1, 2, 20, 21}, kChunk, {}},
      {"a pattern of two strides", {0, 1, 3, 4, 6}, kChunk, {"pattern,1,2@6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Orders(c.indices, c.bytes), c.orders);
  }
}

}  // namespace
