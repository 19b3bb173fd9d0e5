// The cluster reader's read planner: which strategy a sequence of reads of
// a named file gets (video preview, MXF header and index, the aligned
// block), the plans they give, the switching lines, and the extension
// rule that sorts files into kinds.
#include "readers/ReaderStrategySelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/read/LogLines.h"

namespace tavo::test {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kBlock = 8 * kMiB;

struct Expect {
  uint64_t offset, length;  // the read
  uint64_t mainOffset, mainLength, leftOffset, leftLength;
  std::vector<std::pair<uint64_t, uint64_t>> regions;
};

// The aligned block of kBlock around offset, from the offset on.
Expect Block(uint64_t offset, uint64_t length) {
  // For offset 66536 this gives a main range of 8322072 bytes, up to the 8 MiB edge, and a left
  // range of 66536 bytes from 0. Neither the read's length nor the file's end plays a part: near
  // the end of a 10 MiB file main still runs to 16 MiB.
  return {offset, length, offset, kBlock - offset % kBlock, offset - offset % kBlock, offset % kBlock, {}};
}
Expect Preview(uint64_t offset, uint64_t length) { return {offset, length, offset, kMiB, 0, 0, {}}; }

struct Case {
  const char* what;
  std::string name;
  uint64_t size;
  bool mxfHandler;
  std::vector<Expect> reads;
  std::vector<std::pair<const char*, int>> switchLines;  // strategy name, lines naming it
};

// Neighbouring rows pin the limits from both sides. A first read at 66535 opens a preview, one at
// 66536 does not; as the fourth read, 16 bytes keep the preview and 17 end it. For MXF, left (0 to
// 446464) and main (446464 to 2097152) cover the first 2 MiB, and the region takes the tail: with
// 100 bytes in the last 4096-byte page the page before is added, 4196 in all, with 200 it is not.
// The index read gets 4096 bytes more than it asked for.
TEST(ReaderStrategySelector, PlansBySequenceOfReads) {
  const uint64_t tenMiB = 10 * kMiB, mxfSize = 200 * kMiB;
  const std::vector<Case> cases = {
      {"video preview", "clips/a.mp4", tenMiB, false,
       {Preview(0, 32768), Preview(tenMiB - 102400, 65536), Preview(3 * kMiB, 4096), Preview(5 * kMiB, 16),
        Preview(6 * kMiB, 16)},
       {{"video_preview", 1}, {"default", 0}}},
      {"start past 66535", "a.mp4", tenMiB, false,
       {Block(66536, 4096), Block(tenMiB - 102400, 65536), Block(kBlock + 1000, 16)},
       {{"video_preview", 0}, {"default", 1}}},
      {"start at 66535", "a.mp4", tenMiB, false, {Preview(66535, 4096)}, {{"video_preview", 1}}},
      {"17-byte probe ends the preview", "a.mp4", tenMiB, false,
       {Preview(0, 4096), Preview(tenMiB - 4096, 4096), Preview(kMiB, 4096), Block(2 * kMiB, 17)},
       {{"video_preview", 1}, {"default", 1}}},
      {"upper-case suffix", "A.MP4", tenMiB, false, {Preview(0, 4096)}, {{"video_preview", 1}}},
      {"suffix not last", "a.mp4.bak", tenMiB, false, {Block(0, 4096)}, {{"default", 1}}},
      {"dot only in a folder", "v1.mp4/clip", tenMiB, false, {Block(0, 4096)}, {{"default", 1}}},
      {"video below 1 MiB", "a.mov", kMiB - 1, false, {Block(0, 4096)}, {{"default", 1}}},
      {"mxf without the handler", "a.mxf", mxfSize, false, {Block(0, 8192)}, {{"default", 1}}},
      {"mxf header then index", "a.mxf", mxfSize, true,
       {{0, 8192, 446464, 1650688, 0, 446464, {{mxfSize - 4096, 4096}}},
        {180 * kMiB, 131072, 180 * kMiB, 135168, 0, 0, {}},
        Block(100 * kMiB, 131072)},
       {{"mxf_prefetch", 1}, {"default", 1}}},
      {"mxf tail with a short last page", "a.mxf", mxfSize + 100, true,
       {{0, 8192, 446464, 1650688, 0, 446464, {{mxfSize - 4096, 4196}}}}, {{"mxf_prefetch", 1}}},
      {"mxf tail of a long last page", "a.mxf", mxfSize + 200, true,
       {{0, 8192, 446464, 1650688, 0, 446464, {{mxfSize, 200}}}}, {{"mxf_prefetch", 1}}},
      {"mxf header read of another length", "a.mxf", mxfSize, true, {Block(0, 4096)}, {{"mxf_prefetch", 0}}},
  };
  for (const Case& c : cases) {
    LogLines log;
    ReaderStrategySelector selector(kBlock, c.mxfHandler);
    // The reader is known by its address alone; the int's value is never used.
    int reader = 0;
    selector.RegisterReader(&reader, c.name, c.size);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const Expect& e = c.reads[i];
      // Recorded before planning because the read being planned counts too: the 17-byte read
      // itself already gets the block, not just the one after it.
      selector.RecordRead(&reader, e.offset, e.length);
      ReadPlan plan = selector.PlanRead(&reader, e.offset, e.length);
      std::string where = std::string(c.what) + " read " + std::to_string(i);
      EXPECT_EQ(plan.mainOffset, e.mainOffset) << where;
      EXPECT_EQ(plan.mainLength, e.mainLength) << where;
      EXPECT_EQ(plan.leftOffset, e.leftOffset) << where;
      EXPECT_EQ(plan.leftLength, e.leftLength) << where;
      EXPECT_EQ(plan.regions, e.regions) << where;
    }
    // Checked after all the reads, so a count of 1 also shows that a strategy kept over several
    // reads is announced once, not per plan.
    for (const auto& [strategy, lines] : c.switchLines)
      EXPECT_EQ(log.Count(c.name + " switching to " + strategy + " reader strategy"), lines) << c.what;
    selector.DeregisterReader(&reader);
  }
}

// The kind follows from the name in either case and needs no MXF handler: x.MXF counts as MXF
// though this selector is built without one.
TEST(ReaderStrategySelector, CountsKindsAndIgnoresUnknownReaders) {
  LogLines log;
  ReaderStrategySelector selector(kBlock, false);
  int mxf = 0, video = 0, stranger = 0;
  selector.RegisterReader(&mxf, "x.MXF", 300 * kMiB);
  selector.RegisterReader(&video, "x.webm", kMiB);
  EXPECT_EQ(selector.TypeCount(kMxfFile), 1u);
  EXPECT_EQ(selector.TypeCount(kVideoFile), 1u);
  EXPECT_EQ(log.Count("ReaderStrategySelector: filename:x.MXF filetype:VideoMXF"), 1);

  // An unregistered reader (one of a parent's before a fork) gets the block.
  selector.RecordRead(&stranger, kBlock, 10);
  ReadPlan plan = selector.PlanRead(&stranger, kBlock, 10);
  EXPECT_EQ(plan.mainOffset, kBlock);
  EXPECT_EQ(plan.mainLength, kBlock);
  EXPECT_EQ(plan.leftLength, 0u);
  selector.DeregisterReader(&stranger);
  // Deregistering an unknown reader still logs its line, but the counts below show that it takes
  // nothing from the registered ones.
  EXPECT_EQ(log.Count("ReaderStrategySelector: deregistering reader"), 1);

  selector.DeregisterReader(&mxf);
  EXPECT_EQ(selector.TypeCount(kMxfFile), 0u);
  EXPECT_EQ(selector.TypeCount(kVideoFile), 1u);
}

// The extension runs from the last dot to the end of the whole name, folders included, so
// v1.d/clip gives .d/clip. A dot at index 0 does not count, hence nothing for .hidden, while
// dir/.mxf has its dot at index 4 and gives .mxf.
TEST(ReaderStrategySelector, LowercaseExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.MP4", ".mp4"}, {"a.mp4.bak", ".bak"}, {"v1.d/clip", ".d/clip"}, {".hidden", ""},
      {"dir/.mxf", ".mxf"}, {"name.", "."}, {"none", ""}};
  for (const auto& [name, extension] : cases) EXPECT_EQ(GetLowercaseExtension(name), extension) << name;
}

}  // namespace
}  // namespace tavo::test
