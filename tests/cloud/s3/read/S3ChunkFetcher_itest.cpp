// S3 chunks fetched from moto and the RADOS gateway through the fault
// proxy: the bytes of every kind of range and key, what is never sent, a
// reader served while the download is still stalled, cancelling, and how
// each fault ends (retried, failed at once, retried while the object is
// being created, failed on a reply of the wrong size). The retry pauses go
// to hooks that do not sleep. TAVO_WHOLE_PROGRAM_TEST: the servers start
// once for all cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/s3/client/S3RequestOptions.h"
#include "cloud/s3/read/S3ChunkFetcher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

using QKDOWNSTREAM::FetchS3Chunk;
using QKDOWNSTREAM::S3ChunkFetch;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

// Counts the pauses between attempts and runs an action before one of them.
struct CountingHooks : RetryHooks {
  int sleeps = 0;
  int actAt = -1;
  std::function<void()> action;
  void Sleep(int) override {
    if (++sleeps == actAt && action) action();
  }
  void Log(const char*) override {}
};

class S3ChunkFetcher : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr) << S3TestEnvironment::Why(GetParam() + "-proxy");
    proxied_ = ProxiedClient();
  }

  RemoteObjectInfo Info(const std::string& key, uint64_t size, uint32_t flags = 0) const {
    return tavo::test::ObjectInfo(bucket_, key, size, flags);
  }
  std::shared_ptr<S3Chunk> NewChunk(uint64_t offset, uint64_t length) {
    return std::make_shared<S3Chunk>(7, offset, length, handler_);
  }
  void Fetch(const std::shared_ptr<S3Chunk>& chunk, const RemoteObjectInfo& info,
             std::shared_ptr<s3::S3ProtocolClient> client = nullptr) {
    S3ChunkFetch how;
    how.sdk = client ? std::move(client) : proxied_;
    how.hooks = &hooks_;
    errno = 0;
    FetchS3Chunk(chunk, info, how);
    errno_ = errno;
  }
  static std::string Contents(S3Chunk& chunk) {
    std::string out(chunk.GetAvailableBytes(), '\0');
    int64_t n = chunk.pread(out.data(), 0, out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  // The GETs the proxy saw since the last ClearRequestLog.
  nlohmann::json Gets() {
    nlohmann::json gets = nlohmann::json::array();
    for (auto& r : nlohmann::json::parse(proxy_->RequestLog()))
      if (r["method"] == "GET") gets.push_back(r);
    return gets;
  }

  std::shared_ptr<s3::S3ProtocolClient> proxied_;
  std::shared_ptr<QKStreamErrorHandler> handler_ = std::make_shared<QKStreamErrorHandler>();
  CountingHooks hooks_;
  int errno_ = 0;
};

TEST_P(S3ChunkFetcher, ChunksHoldTheObjectsBytesForEveryKindOfKey) {
  const uint64_t size = 3 * kMiB + 123;
  const std::string data = Pattern(size, 3);
  const char* keys[] = {"dir/with space.bin", "plus+sign", "per%cent", "na\xc3\xafve-\xc3\xbc",
                        "plane15-\xf3\xbb\xbe\x80"};
  struct Range {
    const char* what;
    uint64_t offset, length;
  } ranges[] = {
      {"start", 0, kMiB},
      {"middle", kMiB + 5, kMiB},
      {"last byte", size - 1, kMiB},
      {"across the end", size - 10, kMiB},
  };
  for (const char* key : keys) {
    Put(key, data);
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::string(key) + ", " + r.what);
      auto chunk = NewChunk(r.offset, r.length);
      Fetch(chunk, Info(key, size));
      EXPECT_TRUE(chunk->IsComplete());
      EXPECT_FALSE(handler_->HasError());
      EXPECT_TRUE(Contents(*chunk) == data.substr(r.offset, r.length));
    }
  }
}

// Nothing is asked for what lies at or past the end, nor for a chunk that
// nobody wants any more; neither leaves an error.
TEST_P(S3ChunkFetcher, NothingIsSentForEmptyRangesOrUnwantedChunks) {
  Put("empty", "");
  Put("small", Pattern(1000));
  proxy_->ClearRequestLog();
  struct Case {
    const char* key;
    uint64_t size, offset;
    bool cancelled;
  } cases[] = {
      {"empty", 0, 0, false},
      {"small", 1000, 1000, false},
      {"small", 1000, 5000, false},
      {"small", 1000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
    auto chunk = NewChunk(c.offset, kMiB);
    if (c.cancelled) chunk->Cancel();
    Fetch(chunk, Info(c.key, c.size));
    EXPECT_EQ(chunk->IsComplete(), !c.cancelled);
    EXPECT_EQ(chunk->GetAvailableBytes(), 0u);
    EXPECT_FALSE(handler_->HasError());
  }
  EXPECT_EQ(Gets().size(), 0u);
}

// A blocking reader needs only its own bytes: it returns while the rest of
// the body is held back by the proxy, and the open already knows which
// version they are of (what it read may be cached under it). Cancelling
// then stops the transfer without an error and without another request.
TEST_P(S3ChunkFetcher, ReaderReturnsWhileTheRestStallsAndCancelStopsTheFetch) {
  const std::string data = Pattern(2 * kMiB, 5);
  Put("object", data);
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"stall","seconds":30,"count":1,"method":"GET"})");
  auto chunk = NewChunk(0, 2 * kMiB);
  const RemoteObjectInfo open = Info("object", data.size());
  std::thread fetcher([&] { Fetch(chunk, open); });
  std::string first(100, '\0');
  EXPECT_EQ(chunk->BlockingRead(first.data(), 0, 100), 100);
  EXPECT_TRUE(first == data.substr(0, 100));
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_EQ(open.version->ETag(), client_->HeadObject({bucket_, "object", {}}).value().etag);
  chunk->Cancel();
  fetcher.join();
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_FALSE(handler_->HasError());
  EXPECT_EQ(hooks_.sleeps, 0);
  EXPECT_EQ(Gets().size(), 1u);
}

// How each fault ends. Retryable faults cost one attempt each and the bytes
// come out exact; answers that will not change fail at once with EIO and
// wake a waiting reader with -1; a persistent fault uses up the policy.
TEST_P(S3ChunkFetcher, FaultsAreRetriedOrFailTheChunk) {
  const std::string data = Pattern(2 * kMiB, 9);
  Put("object", data);
  struct Case {
    const char* what;
    const char* fault;
    uint32_t flags;
    size_t requests;
    bool complete;
  } cases[] = {
      {"reset mid-body", R"({"kind":"reset","count":1,"method":"GET"})", 0, 2, true},
      {"five 503s", R"({"kind":"status","status":503,"count":5,"method":"GET"})", 0, 6, true},
      {"stall", R"({"kind":"stall","seconds":30,"count":1,"method":"GET"})", 0, 2, true},
      {"403", R"({"kind":"status","status":403,"code":"AccessDenied","count":1,"method":"GET"})", 0, 1, false},
      {"404", R"({"kind":"status","status":404,"code":"NoSuchKey","count":1,"method":"GET"})", 0, 1, false},
      {"persistent 500", R"({"kind":"status","status":500,"count":100,"method":"GET"})", 0, 32, false},
      {"persistent 404 while being created",
       R"({"kind":"status","status":404,"code":"NoSuchKey","count":100,"method":"GET"})",
       RemoteObjectInfo::kCreateRequested, 64, false},
  };
  // The stall must run into the transfer's time-out soon (S3_TIMEOUT).
  std::shared_ptr<s3::S3ProtocolClient> client =
      ProxiedClient([](s3::S3ClientConfig& c) { c.transport.stallTimeoutMs = 1000; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->Clear();
    proxy_->ClearRequestLog();
    proxy_->Inject(c.fault);
    handler_ = std::make_shared<QKStreamErrorHandler>();
    hooks_ = CountingHooks{};
    auto chunk = NewChunk(kMiB / 2, kMiB);
    int64_t readerGot = 0;
    std::thread reader([&] {
      std::string buf(kMiB, '\0');
      readerGot = chunk->BlockingRead(buf.data(), kMiB / 2, kMiB);
    });
    Fetch(chunk, Info("object", data.size(), c.flags), client);
    reader.join();
    EXPECT_EQ(Gets().size(), c.requests);
    EXPECT_EQ(chunk->IsComplete(), c.complete);
    EXPECT_EQ(handler_->HasError(), !c.complete);
    if (c.complete) {
      EXPECT_EQ(readerGot, static_cast<int64_t>(kMiB));
      EXPECT_TRUE(Contents(*chunk) == data.substr(kMiB / 2, kMiB));
    } else {
      EXPECT_EQ(readerGot, -1);
      EXPECT_EQ(errno_, EIO);
    }
  }
  proxy_->Clear();
}

// While a live process creates the object, a missing key is retried until
// the object is there.
TEST_P(S3ChunkFetcher, ObjectBeingCreatedIsRetriedUntilItExists) {
  const std::string data = Pattern(kMiB, 11);
  proxy_->ClearRequestLog();
  hooks_.actAt = 3;
  hooks_.action = [&] { Put("late", data); };
  auto chunk = NewChunk(0, kMiB);
  Fetch(chunk, Info("late", data.size(), RemoteObjectInfo::kCreateRequested));
  EXPECT_TRUE(chunk->IsComplete());
  EXPECT_TRUE(Contents(*chunk) == data);
  EXPECT_EQ(Gets().size(), 4u);

  // Without the flag the missing key is an answer: one request.
  proxy_->ClearRequestLog();
  auto missing = NewChunk(0, kMiB);
  Fetch(missing, Info("absent", kMiB));
  EXPECT_TRUE(handler_->HasError());
  EXPECT_EQ(errno_, EIO);
  EXPECT_EQ(Gets().size(), 1u);
}

// The object was replaced by a shorter one after its size was read: the
// reply is shorter than the range, and the chunk must not pass for
// complete with the wrong bytes.
TEST_P(S3ChunkFetcher, ReplyOfTheWrongSizeFailsTheChunk) {
  Put("replaced", Pattern(kMiB, 1));
  auto chunk = NewChunk(kMiB / 2, kMiB);
  Fetch(chunk, Info("replaced", 2 * kMiB));
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_TRUE(handler_->HasError());
  EXPECT_EQ(errno_, EIO);
}

// Regression: the fetches of one open asked for whatever the object held,
// so a read while another client overwrote it returned the first part of
// the old version and the rest of the new one, with no error. Now the
// first reply pins the version and every later fetch asks for it alone:
// each chunk holds old bytes or fails with EIO, whichever chunk the
// overwrite comes before and whatever the new version's size.
TEST_P(S3ChunkFetcher, ReadsOfOneOpenNeverMixTwoVersions) {
  const uint64_t chunks = 4;
  const std::string old = Pattern(chunks * kMiB, 21);
  struct Overwrite {
    const char* what;
    uint64_t size;
  } overwrites[] = {{"same size", chunks * kMiB}, {"larger", chunks * kMiB + 77}, {"smaller", 2 * kMiB + 5}};
  for (const Overwrite& o : overwrites) {
    for (uint64_t before = 1; before < chunks; ++before) {
      SCOPED_TRACE(std::string(o.what) + ", overwritten before chunk " + std::to_string(before));
      const std::string key = "overwritten-" + std::to_string(before) + "-" + std::to_string(o.size);
      Put(key, old);
      const RemoteObjectInfo open = Info(key, old.size());  // one open: every fetch shares its record
      std::string seen;
      std::string etagAsked;
      testing::internal::CaptureStderr();
      for (uint64_t c = 0; c < chunks; ++c) {
        if (c == before) {
          etagAsked = open.version->ETag();
          Put(key, Pattern(o.size, 22));
          proxy_->ClearRequestLog();
        }
        handler_ = std::make_shared<QKStreamErrorHandler>();
        auto chunk = NewChunk(c * kMiB, kMiB);
        Fetch(chunk, open);
        if (c < before) {
          EXPECT_TRUE(chunk->IsComplete()) << "chunk " << c;
          seen += Contents(*chunk);
        } else {
          EXPECT_FALSE(chunk->IsComplete()) << "chunk " << c;
          EXPECT_EQ(errno_, EIO) << "chunk " << c;
        }
      }
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(seen == old.substr(0, before * kMiB)) << "only bytes of the version the open read";
      EXPECT_FALSE(etagAsked.empty());
      ASSERT_FALSE(Gets().empty());
      EXPECT_EQ(Gets()[0]["headers"]["if-match"], etagAsked);
      EXPECT_EQ(said.rfind("tavo: " + bucket_ + "/" + key + " changed while it was read (ETag " + etagAsked + ", now \"", 0),
                0u)
          << said;
      EXPECT_EQ(said.find("tavo:", 1), std::string::npos) << "said once per open: " << said;
    }
  }
}

// The read-side customer key goes to the server with the request, and to
// no log line.
TEST_P(S3ChunkFetcher, CustomerKeyRidesInTheRequestOnly) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  const s3::CustomerKey key = s3::CustomerKey::FromRawKey(raw);
  const std::string data = Pattern(kMiB, 13);
  s3::PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "sse-c";
  put.body = std::make_shared<http::StringBody>(data);
  put.options.customerKey = key;
  ASSERT_TRUE(client_->PutObject(put).ok());
  proxy_->ClearRequestLog();
  SetS3OptionsOverride("--sse-read-c --sse-read-c-key " + raw);
  std::string logText;
  {
    LogCapture log;
    auto chunk = NewChunk(100, kMiB);
    Fetch(chunk, Info("sse-c", data.size()));
    EXPECT_TRUE(chunk->IsComplete());
    EXPECT_TRUE(Contents(*chunk) == data.substr(100));
    logText = log.Text();
  }
  SetS3OptionsOverride(std::nullopt);
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(Gets()[0]["headers"]["x-amz-server-side-encryption-customer-key"], key.keyBase64);
  EXPECT_NE(logText.find("Fetching Chunk 7"), std::string::npos) << "the fetch logs at this level";
  for (const std::string& secret : {raw, key.keyBase64})
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
  // The fetcher's own lines name bucket, key, chunk and range only, not
  // even the key's digest (the protocol layer's header trace shows that).
  std::istringstream lines(logText);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Chunk 7") != std::string::npos) {
      EXPECT_EQ(line.find(key.keyMd5Base64), std::string::npos) << line;
    }
}

TAVO_S3_SERVERS(S3ChunkFetcher);

}  // namespace
}  // namespace tavo::test
