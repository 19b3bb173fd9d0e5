// S3 objects read through the read front end with the interleaved reader
// (TAVO_READER=2) on moto and the RADOS gateway, through the fault proxy:
// a sequential read byte-exact, four threads each reading its quarter
// front to back (split off as they start, each chunk fetched once),
// faults in the middle of bodies and a 3 s stall (random mode
// after 2 s) leaving the bytes exact, and a persistent server error
// ending in EIO, never in a false end of file. Retry pauses go to hooks
// that do not sleep. TAVO_WHOLE_PROGRAM_TEST: the servers start once for
// all cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/read/LogLines.h"
#include "tests/readers/StreamerReadTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

class InterleavedRead : public StreamerReadTest {
 protected:
  void SetUp() override {
    StreamerReadTest::SetUp();
    SetEnv("TAVO_READER", "2");
  }
  void TearDown() override {
    StreamerReadTest::TearDown();
    UnsetEnv("TAVO_READER");
  }
  // The first byte of each ranged GET the proxy saw, in order.
  std::vector<uint64_t> RangeStarts() {
    std::vector<uint64_t> out;
    for (const std::string& range : Ranges()) out.push_back(std::stoull(range.substr(6)));
    return out;
  }
};

TEST_P(InterleavedRead, SequentialAndQuarterStreamsAreByteExact) {
  RemoteObjectInfo info = Upload("big", 64 * kMiB + 12345, 6);
  {
    Streamer streamer("p", info, bucketClient_);
    std::string all;
    ASSERT_TRUE(ReadAll(streamer, all));
    EXPECT_TRUE(all == data_);
    EXPECT_EQ(streamer.Reader()->GetReaderType(), 2);
    streamer.Close();
  }
  info = Upload("quarters", 64 * kMiB, 7);
  const uint64_t quarter = info.size / 4;
  LogLines log;
  Streamer streamer("p", info, bucketClient_);
  // The reader starts where the first read lands; reads below it are not
  // read ahead. A program's first look at the file is at 0.
  std::string head(100, '\0');
  ASSERT_EQ(streamer.Pread(head.data(), head.size(), 0, false), 100);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint64_t q = 0; q < 4; ++q)
    threads.emplace_back([&, q] {
      std::string buffer(kMiB, '\0');
      for (uint64_t at = q * quarter; at < (q + 1) * quarter; at += kMiB)
        if (streamer.Pread(buffer.data(), kMiB, at, false) != static_cast<int64_t>(kMiB) ||
            buffer.compare(0, kMiB, data_, at, kMiB) != 0)
          ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // A quarter whose reader starts late may find the stream before it
  // already at its door and share its segment; the first split is certain.
  EXPECT_GE(log.Count("] Mitosis: ["), 1) << log.Text();
  // Every chunk came down once.
  std::vector<uint64_t> starts = RangeStarts();
  std::sort(starts.begin(), starts.end());
  std::vector<uint64_t> chunks;
  for (uint64_t at = 0; at < info.size; at += 8 * kMiB) chunks.push_back(at);
  EXPECT_EQ(starts, chunks);
  streamer.Close();
}

TEST_P(InterleavedRead, FaultsAndAStallLeaveTheBytesExact) {
  RemoteObjectInfo info = Upload("faulty", 40 * kMiB, 8);
  const char* faults[] = {
      R"({"kind":"reset","method":"GET","count":2})",
      R"({"kind":"status","status":503,"method":"GET","count":3})",
      R"({"kind":"stall","method":"GET","before_reply":true,"seconds":3,"count":1})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    proxy_->Clear();
    proxy_->Inject(fault);
    Streamer streamer("p", info, bucketClient_);
    std::string all;
    ASSERT_TRUE(ReadAll(streamer, all));
    EXPECT_TRUE(all == data_);
    streamer.Close();
  }
}

TEST_P(InterleavedRead, APersistentServerErrorEndsInEioNeverInAFalseEnd) {
  RemoteObjectInfo info = Upload("broken", 20 * kMiB, 9);
  proxy_->Inject(R"({"kind":"status","status":500,"method":"GET","count":100000})");
  Streamer streamer("p", info, bucketClient_);
  std::string buffer(kMiB, '\0');
  errno = 0;
  EXPECT_EQ(streamer.Read(buffer.data(), kMiB, true), -1);
  EXPECT_EQ(errno, EIO);
  streamer.Close();
}

TAVO_S3_SERVERS(InterleavedRead);

}  // namespace
}  // namespace tavo::test
