// fetchChunk<GSClient> against the loopback GCS server: the bytes of a
// chunk at the start, in the middle, at the last byte and across the end of
// an object; bursts of 503s, a reset in mid-body, a stall; refusals that
// take one attempt; an object still being created; an open that never
// mixes two versions of its object; and the encryption options.
#include <gtest/gtest.h>

#include <cerrno>

#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/read/GSChunkFetcher.h"
#include "tests/support/GsClientTest.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

using namespace tavo::gs;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

constexpr uint64_t kSize = (3 << 20) + 17;

class GSChunkFetch : public GsClientTest {
 protected:
  void SetUp() override {
    GsClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data_ = Pattern(kSize, 7);
    Put("obj", data_);
    client_gs_ = MakeClient();
  }

  RemoteObjectInfo Info(const std::string& key = "obj", uint64_t size = kSize, uint32_t flags = 0) {
    return tavo::test::ObjectInfo(bucket_, key, size, flags, "gs");
  }

  std::shared_ptr<GSChunk> Fetch(uint64_t offset, uint64_t length, const RemoteObjectInfo& info) {
    auto chunk = std::make_shared<GSChunk>(next_++, offset, length, std::make_shared<QKStreamErrorHandler>());
    QKDOWNSTREAM::fetchChunk<GSClient>(chunk, info, client_gs_);
    return chunk;
  }

  // The chunk's bytes, or "" when it did not complete.
  static std::string Bytes(const std::shared_ptr<GSChunk>& chunk) {
    if (!chunk->IsComplete() || !chunk->IsUsable()) return "";
    std::string out(chunk->GetAvailableBytes(), '\0');
    int64_t n = chunk->pread(out.data(), 0, out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  // Failed: the error set on the reader's handler, the chunk never complete.
  static bool Failed(const std::shared_ptr<GSChunk>& chunk) { return !chunk->IsUsable() && !chunk->IsComplete(); }

  int ObjectRequests() { return server_->Stat("requests") - server_->Stat("token_fetches"); }

  std::string data_;
  std::shared_ptr<GSClient> client_gs_;
  uint64_t next_ = 1;
};

TEST_F(GSChunkFetch, ChunksAtTheStartInTheMiddleAtTheLastByteAndAcrossTheEnd) {
  const struct {
    uint64_t offset, length, expected;
  } cases[] = {{0, 1 << 20, 1 << 20}, {1 << 20, 1 << 20, 1 << 20}, {kSize - 1, 1, 1}, {kSize - 100, 1 << 20, 100}};
  for (const auto& c : cases) {
    auto chunk = Fetch(c.offset, c.length, Info());
    EXPECT_TRUE(Bytes(chunk) == data_.substr(c.offset, c.expected)) << c.offset;
  }
}

TEST_F(GSChunkFetch, BurstsOf503AreRetriedAndAResetMidBodyReopensAtTheMissingByte) {
  server_->Fault(R"({"kind": "status", "status": 503, "count": 3, "path": "/o/obj"})");
  EXPECT_TRUE(Bytes(Fetch(0, 1 << 20, Info())) == data_.substr(0, 1 << 20));

  server_->Fault(R"({"kind": "reset", "count": 1, "path": "/o/obj"})");
  const int before = ObjectRequests();
  EXPECT_TRUE(Bytes(Fetch(1 << 20, 1 << 20, Info())) == data_.substr(1 << 20, 1 << 20));
  EXPECT_EQ(ObjectRequests() - before, 2);  // the broken read and one reopen for the rest
}

// A stream that keeps breaking used to be reopened for free every time, so
// one that never brings a byte looped for ever; such a reopen is a failed
// attempt now, and the chunk fails once the attempts are spent.
TEST_F(GSChunkFetch, AStreamThatKeepsBreakingFailsInsteadOfLoopingForEver) {
  server_->Fault(R"({"kind": "reset", "count": 100000, "path": "/o/obj"})");
  const int before = ObjectRequests();
  auto chunk = Fetch(0, 1 << 20, Info());
  EXPECT_TRUE(Failed(chunk));
  EXPECT_LT(ObjectRequests() - before, 60);
}

TEST_F(GSChunkFetch, AStalledReadIsRetried) {
  QKDOWNSTREAM::GsChunkFetch how;
  GsClientConfig config = GsClientConfigFor(nullptr, "");
  config.credentials = Credentials();
  config.transport.stallTimeoutMs = 500;
  how.storage = std::make_shared<GsProtocolClient>(config);
  server_->Fault(R"({"kind": "delay", "seconds": 3, "count": 1, "path": "/o/obj"})");
  auto chunk = std::make_shared<GSChunk>(1, 0, 4096, std::make_shared<QKStreamErrorHandler>());
  QKDOWNSTREAM::FetchGsChunk(chunk, Info(), how);
  EXPECT_TRUE(Bytes(chunk) == data_.substr(0, 4096));
}

TEST_F(GSChunkFetch, RefusalsTakeOneAttemptAndFailWithEio) {
  const struct {
    const char* fault;
    const char* key;
  } cases[] = {{R"({"kind": "status", "status": 403, "count": 1, "path": "/o/obj"})", "obj"}, {nullptr, "missing"}};
  for (const auto& c : cases) {
    if (c.fault) server_->Fault(c.fault);
    const int before = ObjectRequests();
    errno = 0;
    auto chunk = Fetch(0, 4096, Info(c.key));
    EXPECT_TRUE(Failed(chunk)) << c.key;
    EXPECT_EQ(errno, EIO) << c.key;
    EXPECT_EQ(ObjectRequests() - before, 1) << c.key;
  }
}

// Hooks that put the object in place at the fifth wait: the named point at
// which a writer's upload becomes visible.
struct AppearsAtFifthWait : RetryHooks {
  std::function<void()> appear;
  int waits = 0;
  void Sleep(int) override {
    if (++waits == 5) appear();
  }
  void Log(const char*) override {}
};

TEST_F(GSChunkFetch, AnObjectBeingCreatedIsWaitedForUntilItAppears) {
  AppearsAtFifthWait hooks;
  hooks.appear = [&] { Put("late", data_.substr(0, 5000)); };
  SetDefaultRetryHooksForTesting(&hooks);
  auto chunk = Fetch(0, 4096, Info("late", 5000, RemoteObjectInfo::kCreateRequested));
  EXPECT_TRUE(Bytes(chunk) == data_.substr(0, 4096));
  EXPECT_EQ(hooks.waits, 5);
}

// Two chunks of one open must come from one version of the object: a
// replacement between them fails the second chunk rather than handing the
// reader bytes of two different objects.
TEST_F(GSChunkFetch, AnOpenNeverMixesTwoVersionsOfItsObject) {
  RemoteObjectInfo info = Info();
  EXPECT_TRUE(Bytes(Fetch(0, 1 << 20, info)) == data_.substr(0, 1 << 20));
  Put("obj", Pattern(kSize, 8));
  errno = 0;
  auto second = Fetch(1 << 20, 1 << 20, info);
  EXPECT_TRUE(Failed(second));
  EXPECT_EQ(errno, EIO);
  // A new open reads the new version.
  EXPECT_TRUE(Bytes(Fetch(1 << 20, 1 << 20, Info())) == Pattern(kSize, 8).substr(1 << 20, 1 << 20));
}

TEST_F(GSChunkFetch, CustomerKeysAndKmsNamesFromTheEnvironment) {
  const std::string key(32, 'k');
  auto source = client_->GetObjectMetadata(bucket_, "obj");
  ASSERT_TRUE(source.ok());
  auto storage = client_gs_->GetStorageClient();
  // Written (here by a server-side copy) with the write key...
  SetEnv("GS_ENCRYPTION", ("--sse-write-c-key " + key).c_str());
  ASSERT_EQ(GSOps::RemoteCopy(storage, "", Uri("obj"), Uri("sealed"), source.value(), 0), 0);
  // ...unreadable without the read key, readable with it.
  errno = 0;
  EXPECT_TRUE(Failed(Fetch(0, 4096, Info("sealed"))));
  EXPECT_EQ(errno, EIO);
  SetEnv("TAVO_DIR_SWAP", "dst");
  EXPECT_TRUE(Bytes(Fetch(0, 4096, Info("sealed"))) == data_.substr(0, 4096));
  UnsetEnv("TAVO_DIR_SWAP");

  SetEnv("GS_ENCRYPTION", "--sse-kms-key-id projects/p/locations/l/keyRings/r/cryptoKeys/k");
  ASSERT_EQ(GSOps::CreateEmptyFile(*client_gs_, Uri("kms-empty"), false), 0);
  ASSERT_EQ(GSOps::RemoteCopy(storage, "", Uri("obj"), Uri("kms-copy"), source.value(), 0), 0);
  UnsetEnv("GS_ENCRYPTION");
  for (const char* name : {"kms-empty", "kms-copy"}) {
    auto written = client_->GetObjectMetadata(bucket_, name);
    ASSERT_TRUE(written.ok()) << name;
    EXPECT_EQ(written.value().kmsKeyName, "projects/p/locations/l/keyRings/r/cryptoKeys/k") << name;
  }
}

}  // namespace
}  // namespace tavo::test
