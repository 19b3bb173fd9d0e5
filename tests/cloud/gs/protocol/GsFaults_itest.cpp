// Retries and faults of the GCS layer against the loopback GCS server and
// the fault proxy: transient answers, Retry-After, connections reset in the
// middle of a body, a slow first byte, chunks stored short, lost upload
// sessions, cancelled downloads and a failing list page.
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for all cases.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/GcsServerTest.h"

namespace tavo::test {
namespace {

using namespace tavo::gs;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

// Collects a body into a string of its own per attempt; counts the attempts.
struct Collect {
  std::string* out;
  int* attempts;
  std::unique_ptr<http::ResponseSink> operator()() const {
    struct Sink : http::ResponseSink {
      std::string* out;
      bool Write(const char* d, size_t n) override {
        out->append(d, n);
        return true;
      }
    };
    out->clear();
    ++*attempts;
    auto s = std::make_unique<Sink>();
    s->out = out;
    return s;
  }
};

class GsFaults : public GcsServerTest {
 protected:
  void SetUp() override {
    GcsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    data_ = Pattern(1 << 20, 11);
    Put("object", data_);
  }
  ReadObjectRequest Read() const {
    ReadObjectRequest r;
    r.bucket = bucket_;
    r.name = "object";
    return r;
  }
  std::string data_;
};

TEST_F(GsFaults, OneTransientAnswerIsRetriedTwoAreAnError) {
  struct Case {
    const char* fault;
    int count;
    GsCode code;
  } cases[] = {{R"({"kind":"status","status":503,"count":1})", 1, GsCode::Ok},
               {R"({"kind":"status","status":503,"count":2})", 2, GsCode::Unavailable},
               {R"({"kind":"status","status":429,"count":2})", 2, GsCode::ResourceExhausted},
               {R"({"kind":"status","status":500,"retry_after":"0","count":1})", 1, GsCode::Ok},
               {R"({"kind":"status","status":404,"count":1})", 1, GsCode::NotFound}};
  for (const auto& c : cases) {
    server_->Reset();
    ASSERT_TRUE(server_->CreateBucket(bucket_));
    Put("object", "x");
    int before = server_->Stat("requests");
    server_->Fault(c.fault);
    auto out = client_->GetObjectMetadata(bucket_, "object");
    EXPECT_EQ(out.code(), c.code) << c.fault;
    const int expectedRequests = c.code == GsCode::NotFound ? 1 : 2;
    EXPECT_EQ(server_->Stat("requests") - before, expectedRequests) << c.fault;
    if (!out.ok()) {
      EXPECT_EQ(out.error().attempts, expectedRequests) << c.fault;
    }
  }
}

TEST_F(GsFaults, RetryAfterIsBounded) {
  // An hour asked for; the client's bound lets the retry go at once.
  auto client = Client([](GsClientConfig& c) { c.retry.maxServerDelay = std::chrono::milliseconds(50); });
  server_->Fault(R"({"kind":"status","status":503,"retry_after":"3600","count":1})");
  auto out = client->GetObjectMetadata(bucket_, "object");
  EXPECT_TRUE(out.ok()) << out.error().Describe();
}

TEST_F(GsFaults, AResetInTheMiddleOfABodyIsReadAgain) {
  std::string body;
  int attempts = 0;
  ReadObjectRequest r = Read();
  r.sink = Collect{&body, &attempts};
  server_->Fault(R"({"kind":"reset","count":1,"method":"GET"})");
  auto out = client_->ReadObject(r);
  ASSERT_TRUE(out.ok()) << out.error().Describe();
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(body == data_);
  EXPECT_EQ(out.value().bytes, data_.size());

  // Twice: the error is a transport one, marked retryable, after 2 attempts.
  server_->Fault(R"({"kind":"reset","count":2,"method":"GET"})");
  auto failed = client_->ReadObject(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, GsCode::Unavailable);
  EXPECT_EQ(failed.error().httpStatus, 0);
  EXPECT_EQ(failed.error().attempts, 2);
}

TEST_F(GsFaults, ASlowFirstByteIsATimeout) {
  auto client = Client([](GsClientConfig& c) { c.transport.stallTimeoutMs = 1000; });
  server_->Fault(R"({"kind":"delay","seconds":3,"count":2})");
  auto out = client->GetObjectMetadata(bucket_, "object");
  EXPECT_EQ(out.code(), GsCode::DeadlineExceeded);
  EXPECT_EQ(out.error().attempts, 2);
}

TEST_F(GsFaults, AChunkStoredShortIsResent) {
  const uint64_t chunk = 4 * kUploadChunkQuantum;
  const std::string data = Pattern(2 * chunk + 777, 13);
  ResumableUploadRequest start;
  start.bucket = bucket_;
  start.name = "short";
  auto session = client_->StartResumableUpload(start);
  ASSERT_TRUE(session.ok());
  int before = server_->Stat("chunks");
  server_->Fault(R"({"kind":"short_chunk","count":1})");
  ASSERT_TRUE(client_->UploadChunk(session.value(), 0, data.data(), chunk).ok());
  server_->Fault(R"({"kind":"short_chunk","count":1})");
  ASSERT_TRUE(client_->UploadChunk(session.value(), chunk, data.data() + chunk, chunk).ok());
  EXPECT_EQ(server_->Stat("chunks") - before, 4);  // each chunk went twice
  ASSERT_TRUE(client_->UploadFinalChunk(session.value(), 2 * chunk, data.data() + 2 * chunk, 777, data.size()).ok());
  EXPECT_TRUE(Get("short") == data);
}

TEST_F(GsFaults, AChunkWhoseAnswerIsLostResumesWhereTheSessionSays) {
  const uint64_t chunk = 2 * kUploadChunkQuantum;
  const std::string data = Pattern(chunk + 10, 17);
  ResumableUploadRequest start;
  start.bucket = bucket_;
  start.name = "resumed";
  auto session = client_->StartResumableUpload(start);
  ASSERT_TRUE(session.ok());
  // The chunk is stored, then the connection breaks before the answer.
  server_->Fault(R"({"kind":"reset","count":1,"method":"PUT","query":"upload_id"})");
  int before = server_->Stat("chunks");
  ASSERT_TRUE(client_->UploadChunk(session.value(), 0, data.data(), chunk).ok());
  EXPECT_EQ(server_->Stat("chunks") - before, 2);  // the chunk, then the status query; no resend
  auto done = client_->UploadFinalChunk(session.value(), chunk, data.data() + chunk, 10, data.size());
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  EXPECT_TRUE(Get("resumed") == data);
}

TEST_F(GsFaults, ALostSessionIsReported) {
  const std::string data = Pattern(kUploadChunkQuantum, 19);
  for (int status : {404, 410}) {
    ResumableUploadRequest start;
    start.bucket = bucket_;
    start.name = "lost";
    auto session = client_->StartResumableUpload(start);
    ASSERT_TRUE(session.ok());
    server_->Fault(R"({"kind":"status","status":)" + std::to_string(status) + R"(,"query":"upload_id"})");
    auto out = client_->UploadChunk(session.value(), 0, data.data(), data.size());
    EXPECT_EQ(out.code(), GsCode::NotFound) << status;
    EXPECT_EQ(out.error().httpStatus, status);
  }
}

TEST_F(GsFaults, AContinueCallbackStopsADownload) {
  const std::string big = Pattern(4 << 20, 23);
  Put("big", big);
  std::atomic<bool> wanted{true};
  std::string body;
  int attempts = 0;
  ReadObjectRequest r = Read();
  r.name = "big";
  r.sink = [&]() -> std::unique_ptr<http::ResponseSink> {
    struct Sink : http::ResponseSink {
      std::atomic<bool>* wanted;
      bool Write(const char*, size_t) override {
        *wanted = false;  // nobody needs the rest
        return true;
      }
    };
    ++attempts;
    auto s = std::make_unique<Sink>();
    s->wanted = &wanted;
    return s;
  };
  CallOptions o;
  o.keepGoing = [&] { return wanted.load(); };
  auto out = client_->ReadObject(r, o);
  EXPECT_EQ(out.code(), GsCode::Cancelled);
  EXPECT_EQ(attempts, 1);
}

TEST_F(GsFaults, AFailingListPageEndsTheListingWithAnError) {
  for (const char* n : {"l/a", "l/b", "l/c"}) Put(n, n);
  server_->Fault(R"({"kind":"status","status":503,"count":2,"query":"pageToken"})");
  ListObjectsRequest list;
  list.bucket = bucket_;
  list.prefix = "l/";
  list.maxResults = 2;
  ObjectListReader reader(*client_, list);
  std::vector<std::string> seen;
  ListEntry e;
  while (reader.Next(&e))
    seen.push_back(e.kind == ListEntry::Error ? "error " + std::string(GsCodeName(e.error.code)) : e.name());
  EXPECT_EQ(seen, (std::vector<std::string>{"l/a", "l/b", "error UNAVAILABLE"}));
}

TEST_F(GsFaults, TheFaultProxySpeaksTheGcsErrorBody) {
  FaultProxy proxy;
  std::string why;
  ASSERT_TRUE(proxy.Start(server_->port(), &why)) << why;
  auto client = Client([&](GsClientConfig& c) { c.endpoint = proxy.endpoint(); });
  proxy.Inject(R"({"kind":"status","status":503,"body":"gcs","count":2})");
  auto out = client->GetObjectMetadata(bucket_, "object");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, GsCode::Unavailable);
  EXPECT_EQ(out.error().reason, "backendError");
  EXPECT_EQ(out.error().message, "injected");
  EXPECT_EQ(out.error().attempts, 2);
  proxy.Inject(R"({"kind":"status","status":503,"body":"gcs","count":1})");
  EXPECT_TRUE(client->GetObjectMetadata(bucket_, "object").ok());
}

}  // namespace
}  // namespace tavo::test
