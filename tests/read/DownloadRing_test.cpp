// The download ring with one writer and eight readers: reads by offset
// across block boundaries, waiting for bytes, abort, rewind, and the put
// area of the stream buffer over it. These also run under ThreadSanitizer
// (TAVO_TSAN_TEST).
#include "read/DownloadRing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "read/DynamicStreambuf.h"
#include "read/RingBlocks.h"

namespace {

constexpr uint32_t kMiB = 1048576;
constexpr int kReaders = 8;

char PatternByte(uint64_t offset) { return static_cast<char>((offset * 131 + 7) % 251); }

std::string Pattern(uint64_t offset, uint64_t length) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; ++i) s[i] = PatternByte(offset + i);
  return s;
}

// Writes [from, total) in pieces that do not line up with the blocks.
void WritePattern(DynamicCircularBufferSWMR& ring, uint64_t total, uint32_t piece, uint64_t from = 0) {
  for (uint64_t at = from; at < total; at += piece) {
    std::string bytes = Pattern(at, std::min<uint64_t>(piece, total - at));
    ring.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

struct Range {
  uint64_t offset, length;
};

}  // namespace

TEST(DownloadRing, EightBlockingReadersGetTheirRangesAcrossBlockBoundaries) {
  DynamicCircularBufferSWMR ring(kMiB);
  // Each range crosses at least one block boundary, the last one the end.
  const Range ranges[kReaders] = {
      {0, 3 * kMiB},          {kMiB - 1, 2},         {kMiB - 10, kMiB + 20}, {2 * kMiB, kMiB},
      {100, 1},               {3 * kMiB - 5, 5},     {kMiB / 2, 2 * kMiB},   {3 * kMiB + 1, kMiB / 2 - 1},
  };
  const uint64_t total = 3 * kMiB + kMiB / 2;
  std::vector<std::string> got(kReaders);
  std::vector<int64_t> results(kReaders);
  std::vector<std::thread> readers;
  // Started before a byte is written: each read is released by later writes.
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      got[i].resize(ranges[i].length);
      results[i] = ring.BlockingReadAt(got[i].data(), ranges[i].offset, ranges[i].length);
    });
  }
  WritePattern(ring, total, 100003);
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(results[i], static_cast<int64_t>(ranges[i].length)) << i;
    EXPECT_TRUE(got[i] == Pattern(ranges[i].offset, ranges[i].length)) << i;
  }
}

// A range is handed out in place only once all of it has arrived, as the
// stretches of the blocks that hold it, which put together are its bytes.
TEST(DownloadRing, UseInPlaceGivesTheBlocksOfAnArrivedRange) {
  DynamicCircularBufferSWMR ring(kMiB, 3 * kMiB + 7);
  WritePattern(ring, 2 * kMiB + 10, 100003);
  struct Case {
    uint64_t offset, length;
    bool arrived;
    size_t pieces;
  } cases[] = {
      {0, kMiB, true, 1},           {kMiB - 3, 6, true, 2},           {5, 2 * kMiB, true, 3},
      {2 * kMiB, 10, true, 1},      {2 * kMiB, 11, false, 0},         {3 * kMiB, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string joined;
    size_t pieces = 0;
    bool used = ring.UseInPlace(c.offset, c.length, [&](const std::vector<iovec>& in) {
      pieces = in.size();
      for (const iovec& piece : in) joined.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    });
    EXPECT_EQ(used, c.arrived);
    EXPECT_EQ(pieces, c.pieces);
    if (c.arrived) {
      EXPECT_TRUE(joined == Pattern(c.offset, c.length));
    }
  }
}

// A blocked reader sleeps until all of its range is there, not just any
// new byte; one waiting for a short range must still wake when its range
// is complete while a reader that came later waits for far more.
TEST(DownloadRing, AShortWaitIsReleasedWhileALongerOneStillWaits) {
  DynamicCircularBufferSWMR ring(kMiB);
  std::string shortRead(10, '\0'), longRead(2 * kMiB, '\0');
  std::promise<int64_t> shortDone;
  std::thread shortReader([&] { shortDone.set_value(ring.BlockingReadAt(shortRead.data(), 5, 10)); });
  usleep(20000);  // asleep first, so that the long reader's wait comes after its own
  std::thread longReader([&] { EXPECT_EQ(ring.BlockingReadAt(longRead.data(), 0, 2 * kMiB), 2 * kMiB); });
  usleep(20000);
  WritePattern(ring, 8, 8);  // not yet all of the short range
  WritePattern(ring, 20, 12, 8);
  std::future<int64_t> shortResult = shortDone.get_future();
  EXPECT_EQ(shortResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  WritePattern(ring, 2 * kMiB, 65536, 20);
  longReader.join();
  shortReader.join();
  EXPECT_EQ(shortResult.get(), 10);
  EXPECT_EQ(shortRead, Pattern(5, 10));
  EXPECT_TRUE(longRead == Pattern(0, 2 * kMiB));
}

TEST(DownloadRing, NonBlockingReadReturnsWhatHasArrived) {
  DynamicCircularBufferSWMR ring(16);
  char buf[64];
  EXPECT_EQ(ring.ReadAt(buf, 0, 10), 0);  // nothing yet
  WritePattern(ring, 40, 7);
  struct Case {
    uint64_t offset, length;
    int64_t expected;
  } cases[] = {
      {0, 64, 40},   // all that is there
      {14, 4, 4},    // across a boundary
      {39, 10, 1},   // the last byte
      {40, 1, 0},    // at the write position
      {100, 5, 0},   // far beyond it
  };
  for (const Case& c : cases) {
    int64_t n = ring.ReadAt(buf, c.offset, c.length);
    EXPECT_EQ(n, c.expected) << c.offset;
    if (n > 0) {
      EXPECT_EQ(std::string(buf, n), Pattern(c.offset, n)) << c.offset;
    }
  }
}

TEST(DownloadRing, AbortWakesEveryBlockedReaderWithMinusOneAlsoMidCopy) {
  DynamicCircularBufferSWMR ring(kMiB);
  WritePattern(ring, kMiB, 65536);
  std::vector<int64_t> results(kReaders, 0);
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Even readers have copied part of their range when they start to
      // wait, odd ones wait for their first byte.
      std::string buf(2 * kMiB, '\0');
      uint64_t offset = i % 2 == 0 ? kMiB / 2 : kMiB + 1;
      results[i] = ring.BlockingReadAt(buf.data(), offset, kMiB);
      ++done;
    });
  }
  ring.Abort();
  for (auto& t : readers) t.join();
  EXPECT_EQ(done.load(), kReaders);
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(results[i], -1) << i;
  // Aborted for good; what arrived is still there for non-blocking reads.
  char byte;
  EXPECT_EQ(ring.BlockingReadAt(&byte, 0, 1), -1);
  EXPECT_EQ(ring.ReadAt(&byte, 10, 1), 1);
  EXPECT_EQ(byte, PatternByte(10));
}

TEST(DownloadRing, ResetRewindsOntoTheSameBlocks) {
  DynamicCircularBufferSWMR ring(kMiB);
  WritePattern(ring, 8 * kMiB, kMiB);
  EXPECT_EQ(ring.Capacity(), 8ull * kMiB);

  ring.Reset();
  EXPECT_EQ(ring.Written(), 0u);
  char byte;
  EXPECT_EQ(ring.ReadAt(&byte, 0, 1), 0);

  // Readers waiting after the rewind see only the second attempt's bytes.
  std::string second(8 * kMiB, 'x');
  std::vector<int64_t> results(kReaders);
  std::vector<std::string> got(kReaders, std::string(kMiB, '\0'));
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { results[i] = ring.BlockingReadAt(got[i].data(), uint64_t(i) * kMiB, kMiB); });
  for (uint64_t at = 0; at < second.size(); at += 300000)
    ring.Write(second.data() + at, static_cast<uint32_t>(std::min<uint64_t>(300000, second.size() - at)));
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(results[i], static_cast<int64_t>(kMiB));
    EXPECT_EQ(got[i], std::string(kMiB, 'x')) << i;
  }
  EXPECT_EQ(ring.Capacity(), 8ull * kMiB);  // no block was added
}

// Each chunk's ring held a block more than its bytes (a write ending on a
// boundary added the next one, and the last block was a whole one), and a
// chunk waiting for its fetch held a block already: random reads kept 12%
// more than the cache's budget.
TEST(DownloadRing, HoldsTheBytesItReceivesAndGivesThemBack) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    uint64_t expected;  // told to the ring; 0: unknown
    uint64_t written;
    uint64_t capacity;  // the bytes the blocks span
    uint64_t held;      // ring_blocks' count: paged blocks by their pages
  } cases[] = {
      {"nothing written yet", 8 * kMiB, 0, 0, 0},
      {"a whole number of blocks", 8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB},
      {"the last block cut to fit", 3 * kMiB + 300001, 3 * kMiB + 300001, 3 * kMiB + 300001,
       3 * kMiB + (300001 + page - 1) / page * page},
      {"a last block below the paged size", kMiB + 1000, kMiB + 1000, kMiB + 1000, kMiB + 1000},
      {"a write past the expected length widens the cut block", kMiB + 300001, 2 * kMiB + 7, 3 * kMiB, 3 * kMiB},
      {"length unknown: whole blocks", 0, 2 * kMiB + 7, 3 * kMiB, 3 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = ring_blocks::CurrentUsage().heldBytes;
    {
      DynamicStreambuf ring(kMiB, c.expected);
      WritePattern(ring, c.written, 262147);
      EXPECT_EQ(ring.Capacity(), c.capacity);
      EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes - before, c.held);
      std::string got(c.written, '\0');
      ASSERT_EQ(ring.ReadAt(got.data(), 0, c.written), static_cast<int64_t>(c.written));
      EXPECT_TRUE(got == Pattern(0, c.written)) << "bytes differ";
      // The put area of a single character stays inside the blocks.
      if (c.written != 0) {
        ring.sputc('z');
        ASSERT_EQ(ring.pubsync(), 0);
        char last = 0;
        ASSERT_EQ(ring.ReadAt(&last, c.written, 1), 1);
        EXPECT_EQ(last, 'z');
      }
    }
    EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes, before);
  }
}

// A ring on the caller's storage: the bytes land there, cut into blocks
// at the same edges, no block is taken from or given to ring_blocks (not
// even the caller's storage, at the end), and nothing is written past it.
TEST(DownloadRing, ARingOnTheCallersStorageWritesThereAndNeverPastIt) {
  const uint64_t length = 3 * kMiB + 300001;
  std::string storage(length + 16, '#');
  const uint64_t before = ring_blocks::CurrentUsage().heldBytes;
  {
    DynamicStreambuf ring(kMiB, storage.data(), length);
    EXPECT_EQ(ring.Capacity(), length);
    WritePattern(ring, length, 262147);
    EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes, before);
    EXPECT_TRUE(storage.substr(0, length) == Pattern(0, length)) << "bytes differ";
    std::vector<iovec> pieces;
    ASSERT_TRUE(ring.UseInPlace(kMiB - 10, kMiB + 20, [&](const std::vector<iovec>& p) { pieces = p; }));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].iov_base, storage.data() + kMiB - 10);
    EXPECT_EQ(pieces[1].iov_base, storage.data() + kMiB);
    EXPECT_EQ(pieces[2].iov_base, storage.data() + 2 * kMiB);

    const char more[4] = {'p', 'a', 's', 't'};
    EXPECT_THROW(ring.Write(more, sizeof more), std::bad_alloc);
    EXPECT_EQ(ring.Written(), length);
    EXPECT_EQ(storage.substr(length), std::string(16, '#'));

    // A new attempt writes over the same storage.
    ring.Reset();
    ring.ResetPutArea();
    std::string again(kMiB + 5, 'y');
    ASSERT_EQ(ring.sputn(again.data(), static_cast<std::streamsize>(again.size())),
              static_cast<std::streamsize>(again.size()));
    EXPECT_EQ(storage.substr(0, again.size()), again);
  }
  EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes, before);
}

TEST(DownloadStreambuf, SingleCharactersBecomeVisibleOnlyAtSyncOrOverflow) {
  DynamicStreambuf buffer(16);
  QKStream stream(&buffer);
  char buf[32];
  // The ring holds no block before the first character, which therefore
  // arrives through overflow; the next ones wait in the put area.
  for (char c : std::string("abcde")) buffer.sputc(c);
  EXPECT_EQ(buffer.ReadAt(buf, 0, 32), 1);
  EXPECT_EQ(buffer.pubsync(), 0);
  EXPECT_EQ(buffer.ReadAt(buf, 0, 32), 5);

  // The put area ends one byte short of the block: the sixteenth character
  // overflows and publishes the block in one piece.
  for (char c : std::string("fghijklmno")) buffer.sputc(c);
  EXPECT_EQ(buffer.ReadAt(buf, 0, 32), 5);
  buffer.sputc('p');
  EXPECT_EQ(buffer.ReadAt(buf, 0, 32), 16);
  EXPECT_EQ(std::string(buf, 16), "abcdefghijklmnop");
}

// Characters still in the put area were overwritten by the next bulk write.
TEST(DownloadStreambuf, BulkWriteKeepsCharactersPutBeforeIt) {
  DynamicStreambuf buffer(16);
  QKStream stream(&buffer);
  stream << 'a' << 'b';
  stream.write("cdefghijklmnopqrstu", 19);
  char buf[32];
  ASSERT_EQ(stream.pread(buf, 0, 32), 21);
  EXPECT_EQ(std::string(buf, 21), "abcdefghijklmnopqrstu");
}

TEST(DownloadStreambuf, InputIsRefusedAndOutputPositionIsTheWrittenCount) {
  DynamicStreambuf buffer(16);
  buffer.sputn("hello", 5);
  char buf[8];
  EXPECT_EQ(buffer.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sbumpc(), std::char_traits<char>::eof());
  EXPECT_EQ(buffer.sgetn(buf, 5), 0);
  EXPECT_EQ(buffer.in_avail(), 0);
  EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::beg, std::ios_base::in), std::streampos(-1));
  EXPECT_EQ(buffer.pubseekpos(0, std::ios_base::in), std::streampos(-1));
  EXPECT_EQ(buffer.pubseekoff(-3, std::ios_base::end, std::ios_base::out), std::streampos(5));
  EXPECT_EQ(buffer.pubseekpos(1, std::ios_base::in | std::ios_base::out), std::streampos(-1));
  EXPECT_EQ(buffer.Written(), 5u);  // nothing moved
}

namespace {
struct ForeignBuffer : std::stringbuf {
  explicit ForeignBuffer(bool* deleted) : deleted_(deleted) {}
  ~ForeignBuffer() override { *deleted_ = true; }
  bool* deleted_;
};
}  // namespace

TEST(DownloadStreambuf, StreamOwnsOnlyAForeignBuffer) {
  DynamicStreambuf ring(16);
  bool deleted = false;
  {
    QKStream stream(&ring);
    stream.rdbuf(new ForeignBuffer(&deleted));
    char byte;
    EXPECT_EQ(stream.pread(&byte, 0, 1), -1);  // not a ring: nothing to read by offset
  }
  EXPECT_TRUE(deleted);
  { QKStream stream(&ring); }  // leaves the ring alone
  ring.sputn("x", 1);
  EXPECT_EQ(ring.Written(), 1u);
}
