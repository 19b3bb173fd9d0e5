// S3 objects read through the read front end with the interleaved reader
// (TAVO_READER=2) on moto and the RADOS gateway, through the fault proxy:
// a sequential read byte-exact, four threads each reading its quarter
// front to back (one split per later quarter, each quarter's ranges
// rising), faults in the middle of bodies and a 3 s stall (random mode
// after 2 s) leaving the bytes exact, and a persistent server error
// ending in EIO, never in a false end of file. Retry pauses go to hooks
// that do not sleep. TAVO_WHOLE_PROGRAM_TEST: the servers start once for
// all cases.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/RetryExponential.h"
#include "readers/RemoteObjectStreamer.h"
#include "readers/S3ReaderCloud.h"
#include "tests/read/LogLines.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kChunk = 8 * kMiB;

using Streamer = RemoteObjectStreamer<S3Client>;

class InterleavedRead : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    SetEnv("TAVO_READER", "2");
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
    UnsetEnv("TAVO_READER");
  }
  RemoteObjectInfo Upload(const std::string& key, uint64_t size, unsigned seed) {
    data_ = Pattern(size, seed);
    Put(key, data_);
    proxy_->ClearRequestLog();
    return RemoteObjectInfo{bucket_, key, size, 0, "s3://" + bucket_ + "/" + key, 0};
  }
  // The first bytes of each ranged GET the proxy saw, in order.
  std::vector<uint64_t> RangeStarts() {
    std::vector<uint64_t> out;
    for (auto& r : Requests())
      if (r["method"] == "GET" && r["headers"].contains("range"))
        out.push_back(std::stoull(r["headers"]["range"].get<std::string>().substr(6)));
    return out;
  }
  bool ReadAll(Streamer& streamer, std::string& out) {
    out.assign(data_.size(), '\0');
    for (uint64_t done = 0; done < out.size();) {
      int64_t n = streamer.Read(out.data() + done, kMiB, true);
      if (n <= 0) return false;
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

  NoSleepRetryHooks hooks_;
  std::string data_;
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
  EXPECT_EQ(log.Count("] Mitosis: ["), 3) << log.Text();
  std::vector<uint64_t> last(4, 0);
  for (uint64_t start : RangeStarts()) {
    uint64_t q = start / quarter;
    EXPECT_GE(start, last[q]) << "quarter " << q;
    last[q] = start;
  }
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
