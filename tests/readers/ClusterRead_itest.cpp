// S3 objects read through the read front end on moto and the RADOS
// gateway, through the fault proxy, whose request log shows the Range
// headers: the order of a miss's two requests, no request for a read
// inside a running chunk, byte-exact sequential and concurrent random
// reads, faults in the middle of bodies, a persistent server error, and a
// close while reads wait on stalled transfers. Retry pauses go to hooks
// that do not sleep. TAVO_WHOLE_PROGRAM_TEST: the servers start once for
// all cases.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "tests/readers/StreamerReadTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kChunk = 8 * kMiB;

class ClusterRead : public StreamerReadTest {
 protected:
  void TearDown() override {
    StreamerReadTest::TearDown();
    for (const char* name : {"TAVO_READER", "HEAD_THREADS"}) UnsetEnv(name);
  }
  static void WaitIdle(Streamer& streamer) {
    if (auto* cluster = dynamic_cast<ClusterReader<S3Client>*>(streamer.Reader())) cluster->Pool()->WaitIdle();
  }
};

TEST_P(ClusterRead, AMissAsksTheRestOfItsChunkFirstAndAReadInsideItAsksNothing) {
  // One worker for a standalone cluster reader: requests go out in queue order.
  SetEnv("TAVO_READER", "1");
  SetEnv("HEAD_THREADS", "1");
  RemoteObjectInfo info = Upload("twenty", 20 * kMiB, 5);
  Streamer streamer("p", info, bucketClient_);
  std::string buffer(4096, '\0');
  ASSERT_EQ(streamer.Pread(buffer.data(), buffer.size(), 5000000, false), 4096);
  EXPECT_TRUE(buffer == data_.substr(5000000, 4096));
  ASSERT_EQ(streamer.Pread(buffer.data(), buffer.size(), 100, false), 4096);
  EXPECT_TRUE(buffer == data_.substr(100, 4096));
  WaitIdle(streamer);
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=5000000-8388607", "bytes=0-4999999"}));
  streamer.Close();
}

TEST_P(ClusterRead, SequentialAndConcurrentRandomReadsAreByteExact) {
  RemoteObjectInfo info = Upload("big", 96 * kMiB + 12345, 6);
  {
    Streamer streamer("p", info, bucketClient_);
    std::string all;
    ASSERT_TRUE(ReadAll(streamer, all));
    EXPECT_TRUE(all == data_);
    streamer.Close();
  }
  Streamer streamer("p", info, bucketClient_);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      std::string buffer;
      for (int i = 0; i < 40; ++i) {
        uint64_t offset = random() % info.size;
        uint64_t length = 1 + random() % (2 * kMiB);
        buffer.assign(length, '\0');
        int64_t n = streamer.Pread(buffer.data(), length, offset, false);
        uint64_t expected = std::min(length, info.size - offset);
        if (n != static_cast<int64_t>(expected) || buffer.compare(0, expected, data_, offset, expected) != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  streamer.Close();
}

TEST_P(ClusterRead, FaultsInTheMiddleOfBodiesLeaveTheBytesExact) {
  RemoteObjectInfo info = Upload("faulty", 40 * kMiB, 7);
  const char* faults[] = {
      R"({"kind":"reset","method":"GET","count":2})",
      R"({"kind":"status","status":503,"method":"GET","count":3})",
      R"({"kind":"stall","method":"GET","seconds":1,"count":1})",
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

TEST_P(ClusterRead, APersistentServerErrorEndsInEioNeverInAFalseEnd) {
  RemoteObjectInfo info = Upload("broken", 20 * kMiB, 8);
  Streamer streamer("p", info, bucketClient_);
  std::string buffer(kMiB, '\0');
  ASSERT_EQ(streamer.Read(buffer.data(), kMiB, true), static_cast<int64_t>(kMiB));
  WaitIdle(streamer);
  proxy_->Inject(R"({"kind":"status","status":500,"method":"GET","count":1000})");
  // The rest of the first chunk is there; the next chunk fails.
  std::string rest(16 * kMiB, '\0');
  errno = 0;
  int64_t n = streamer.Read(rest.data(), rest.size(), true);
  EXPECT_EQ(n, static_cast<int64_t>(7 * kMiB));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(rest.compare(0, 7 * kMiB, data_, kMiB, 7 * kMiB) == 0);
  errno = 0;
  EXPECT_EQ(streamer.Read(rest.data(), 100, true), -1);
  EXPECT_EQ(errno, EIO);
  streamer.Close();
}

TEST_P(ClusterRead, ACloseWhileReadsWaitFailsEachOfThemAtOnce) {
  RemoteObjectInfo info = Upload("stalled", 4 * kChunk, 9);
  proxy_->Inject(R"({"kind":"stall","method":"GET","before_reply":true,"seconds":3,"count":4})");
  Streamer streamer("p", info, bucketClient_);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      char buffer[100];
      if (streamer.Pread(buffer, sizeof buffer, i * kChunk, false) == -1 && errno == EIO) ++failed;
    });
  while (proxy_->Requests() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  streamer.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
}

TAVO_S3_SERVERS(ClusterRead);

}  // namespace
}  // namespace tavo::test
