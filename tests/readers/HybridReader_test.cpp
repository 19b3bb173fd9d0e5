// The hybrid reader over an in-memory cloud: which inner reader each type
// starts with and switches to when the current one turns obsolete, the
// obsolete and switch lines with the readers' labels, the token refill on
// leaving a cluster reader (with and without a reserve), two threads
// meeting one switch, and where prefetch regions go.
#include "readers/HybridReader.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/read/LogLines.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;
constexpr uint64_t kMiB = 1048576;

using Hybrid = HybridReader<MemoryClient>;

class HybridReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hybrid_.reset();
    ColdCacheRegistry::Inst().Remove(info_.GetName());
  }
  Hybrid& Make(int type, uint64_t start = 0, bool reserve = false) {
    hybrid_.reset();
    client_ = std::make_shared<MemoryClient>();
    client_->size = 64 * kMiB;
    info_ = tavo::test::ObjectInfo("bucket", "key", 64 * kMiB, 0, "s3", "s3://bucket/key");
    pool_ = std::make_shared<ThreadPoolWrapper>(4);
    tokens_.reserveEnabled = reserve;
    ResetDownloadTokens(tokens_, GetDownloadTokens(), false);
    hybrid_ = std::make_unique<Hybrid>(2, client_, info_, pool_, start, info_.size, &tokens_, type);
    return *hybrid_;
  }
  std::string Read(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    uint64_t done = 0;
    for (int calls = 0; done < length && calls < 1000; ++calls) {
      int64_t n = hybrid_->Read(out.data() + done, offset + done, length - done, false);
      if (n < 0) return "<" + std::to_string(n) + ">";
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done += static_cast<uint64_t>(n);
    }
    return out.substr(0, done);
  }
  // Makes the current inner reader obsolete as its own switching would:
  // a sequential reader goes random, a cluster reader names an offset.
  void Obsolete(uint64_t transition) {
    std::shared_ptr<CloudReader> current = hybrid_->Current();
    if (auto* skip = dynamic_cast<SkipAwareReader<MemoryClient>*>(current.get()))
      skip->SwitchToRandomMode();
    else if (auto* ilvd = dynamic_cast<InterleavedReader<MemoryClient>*>(current.get()))
      ilvd->SwitchToRandomMode();
    else
      current->SetTransitionOffset(transition);
  }
  int CurrentType() { return hybrid_->Current()->GetReaderType(); }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  std::shared_ptr<ThreadPoolWrapper> pool_;
  DownloadTokens tokens_;
  std::unique_ptr<Hybrid> hybrid_;
};

TEST_F(HybridReaderTest, EachTypeAlternatesBetweenItsPair) {
  struct Case {
    int type;
    std::vector<int> readers;  // the inner reader types in turn
  } cases[] = {
      {257, {2, 3, 2, 3}}, {258, {3, 2, 3}}, {259, {4, 3, 4}}, {260, {3, 4, 3, 4}}, {2, {3, 3, 3}}, {1, {3, 3}},
  };
  for (const Case& c : cases) {
    Hybrid& hybrid = Make(c.type);
    for (size_t i = 0; i < c.readers.size(); ++i) {
      uint64_t at = (i + 1) * kChunk;
      if (i > 0) Obsolete(at);
      EXPECT_EQ(Read(at, 100), Expected(at, 100)) << c.type << " step " << i;
      EXPECT_EQ(CurrentType(), c.readers[i]) << c.type << " step " << i;
      EXPECT_EQ(hybrid.GetReaderType(), c.type);
    }
  }
}

TEST_F(HybridReaderTest, LeavingAClusterReaderLogsBothLabelsAndStartsAtTheTransition) {
  Make(260);
  ASSERT_EQ(Read(0, 100), Expected(0, 100));
  std::string clusterLabel = Hybrid::Label(*hybrid_->Current());
  EXPECT_TRUE(std::regex_match(clusterLabel, std::regex("cluster_[0-9A-F]{5}"))) << clusterLabel;
  tokens_.available = 3;  // spent by the cluster reader's time
  LogLines log;
  Obsolete(2 * kChunk);
  ASSERT_EQ(Read(2 * kChunk, 100), Expected(2 * kChunk, 100));
  std::string skipLabel = Hybrid::Label(*hybrid_->Current());
  EXPECT_TRUE(std::regex_match(skipLabel, std::regex("skipAware_[0-9A-F]{5}"))) << skipLabel;
  EXPECT_EQ(log.Count("[s3://bucket/key] Reader is obsolete at transition offset 16777216 (offset: 16777216)"), 1);
  EXPECT_EQ(log.Count("[s3://bucket/key] reader switch: " + clusterLabel + " -> " + skipLabel + " \n"), 1) << log.Text();
  EXPECT_EQ(log.Count("New skip-aware reader: " + skipLabel.substr(10) + " starting at 16777216"), 1);
  // Refilled, then the new segment took every available token.
  EXPECT_EQ(tokens_.available.load(), 0u);
  EXPECT_EQ(tokens_.returned.load(), 0u);
  EXPECT_FALSE(hybrid_->PrefetchRegion(40 * kMiB, 4096));  // a sequential reader prefetches nothing

  // Back to a cluster reader at the next read: the tokens stay as they are.
  tokens_.available = 5;
  Obsolete(0);
  ASSERT_EQ(Read(3 * kChunk, 100), Expected(3 * kChunk, 100));
  EXPECT_EQ(log.Count("Reader is obsolete at transition offset 1 (offset: 25165824)"), 1);
  EXPECT_EQ(log.Count("[s3://bucket/key] reader switch: " + skipLabel + " -> cluster_"), 1);
  EXPECT_EQ(tokens_.available.load(), 5u);
  EXPECT_TRUE(hybrid_->PrefetchRegion(40 * kMiB, 4096));
}

TEST_F(HybridReaderTest, AReserveIsSetAsideWhenLeavingAClusterReader) {
  // 128 tokens by default: 12 reserved, which the new segment uses
  // without taking them, and 116 available.
  Make(260, 0, true);
  tokens_.available = 1;
  tokens_.reserve = 0;
  Obsolete(kChunk);
  ASSERT_EQ(Read(kChunk, 100), Expected(kChunk, 100));
  ASSERT_EQ(CurrentType(), kSkipAwareReader);
  EXPECT_EQ(tokens_.available.load(), 116u);
  EXPECT_EQ(tokens_.reserve.load(), 12u);
}

TEST_F(HybridReaderTest, TwoThreadsAtAnObsoleteReaderMakeOneSwitch) {
  Make(260);
  ASSERT_EQ(Read(0, 100), Expected(0, 100));
  LogLines log;
  Obsolete(kChunk);
  std::vector<std::thread> readers;
  std::vector<std::string> got(2);
  for (int t = 0; t < 2; ++t) readers.emplace_back([&, t] { got[t] = Read(kChunk + t * 1000, 100); });
  for (auto& thread : readers) thread.join();
  for (int t = 0; t < 2; ++t) EXPECT_EQ(got[t], Expected(kChunk + t * 1000, 100));
  EXPECT_EQ(log.Count("reader switch: "), 1);
  EXPECT_EQ(CurrentType(), kSkipAwareReader);
}

}  // namespace
}  // namespace tavo::test
