// Retries, stalls, cancellation, the asynchronous transfers, copy waits and
// TLS against azurite, mostly through the fault proxy.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/CloudLog.h"
#include "tests/cloud/az/protocol/AzTestFixture.h"

namespace tavo::test {
namespace {

using namespace tavo::az;
using std::chrono::milliseconds;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

struct StringSink : http::ResponseSink {
  std::shared_ptr<std::string> out;
  bool Write(const char* d, size_t n) override {
    out->append(d, n);
    return true;
  }
};

// Counts the completions of asynchronous calls and waits for them.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, cancelled = 0, failed = 0;
  void Add(const AzError* error) {
    std::lock_guard lock(mu);
    ++done;
    if (error && error->IsCancelled()) ++cancelled;
    else if (error) ++failed;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return done >= n; });
  }
};

class AzFaults : public AzTest {
 protected:
  void SetUp() override {
    AzTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    data_ = Pattern(256 * 1024, 5);
    Put("object", data_);
    proxy_->Clear();
  }
  GetBlobRequest GetWithSinks(std::vector<std::shared_ptr<std::string>>* sinks) const {
    GetBlobRequest r;
    r.container = container_;
    r.blob = "object";
    r.sink = [sinks] {
      auto s = std::make_unique<StringSink>();
      s->out = std::make_shared<std::string>();
      sinks->push_back(s->out);
      return s;
    };
    return r;
  }
  std::string data_;
};
TAVO_AZ_CREDENTIALS(AzFaults);

// Each injected fault costs one attempt; the call then succeeds with the
// whole body, or reports the last error with its retryable mark.
TEST_P(AzFaults, ServerErrorsAndResetsAreRetriedIntoFreshSinks) {
  const std::string busy = R"("code":"ServerBusy","headers":{"x-ms-error-code":"ServerBusy"})";
  struct Case {
    const char* what;
    std::string fault;
    int attempts;
    int requests;
    bool succeeds;
  } cases[] = {
      {"503 ServerBusy burst", R"({"kind":"status","status":503,"count":2,)" + busy + "}", 5, 3, true},
      {"500 beyond the budget", R"({"kind":"status","status":500,"count":3})", 2, 2, false},
      {"503 with Retry-After", R"({"kind":"status","status":503,"retry_after":"1","count":1})", 3, 2, true},
      {"reset mid-body", R"({"kind":"reset","count":1,"method":"GET"})", 3, 2, true},
      {"404 is not retried", R"({"kind":"status","status":404,"count":1,"code":"BlobNotFound"})", 5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->Clear();
    proxy_->Inject(c.fault);
    LinearRetry policy(milliseconds(10), c.attempts);
    std::vector<std::shared_ptr<std::string>> sinks;
    auto got = ProxiedClient()->GetBlob(GetWithSinks(&sinks), Retrying(policy));
    EXPECT_EQ(proxy_->Requests(), c.requests);
    ASSERT_EQ(got.ok(), c.succeeds) << (got.ok() ? "" : got.error().Describe());
    if (c.succeeds) {
      ASSERT_FALSE(sinks.empty());
      EXPECT_EQ(*sinks.back(), data_) << "the last attempt's sink holds the whole body";
    } else {
      EXPECT_EQ(got.error().attempts, c.requests);
      EXPECT_EQ(got.error().retryable, got.error().httpStatus >= 500);
    }
  }
  proxy_->Clear();
  proxy_->Inject(R"({"kind":"status","status":503,"count":1,)" + busy + "}");
  auto head = ProxiedClient()->GetBlobProperties(container_, "object", Retrying(NoRetry::Instance()));
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().code, "ServerBusy") << "HEAD: the code comes from x-ms-error-code";
  EXPECT_TRUE(head.error().retryable);
}

// Both transports: the blocking pool and the multi interface.
TEST_P(AzFaults, AStallIsATimeOut) {
  proxy_->Inject(R"({"kind":"stall","seconds":30,"count":2,"method":"GET"})");
  GetBlobRequest r;
  r.container = container_;
  r.blob = "object";
  Completions c;
  std::optional<AzOutcome<GetBlobResult>> async;
  auto client = ProxiedClient();
  client->GetBlobAsync(r, Retrying(NoRetry::Instance()), [&](AzOutcome<GetBlobResult> out) {
    async.emplace(std::move(out));
    c.Add(nullptr);
  });
  auto got = client->GetBlob(r, Retrying(NoRetry::Instance()));
  ASSERT_TRUE(c.WaitFor(1));
  for (const auto* outcome : {&got, &*async}) {
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().kind, AzErrorKind::Transport);
    EXPECT_EQ(outcome->error().code, "timeout");
    EXPECT_TRUE(outcome->error().retryable);
  }
}

TEST_P(AzFaults, AsyncDownloadRetriesAResetIntoAFreshSink) {
  proxy_->Inject(R"({"kind":"reset","count":1,"method":"GET"})");
  std::vector<std::shared_ptr<std::string>> sinks;
  LinearRetry policy(milliseconds(10), 3);
  CallOptions o = Retrying(policy);
  Completions c;
  std::optional<AzOutcome<GetBlobResult>> result;
  auto client = ProxiedClient();
  GetBlobRequest r = GetWithSinks(&sinks);
  r.offset = 1000;
  r.length = 100000;
  client->GetBlobAsync(r, o, [&](AzOutcome<GetBlobResult> out) {
    result.emplace(std::move(out));
    c.Add(result->ok() ? nullptr : &result->error());
  });
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(result->ok()) << result->error().Describe();
  EXPECT_EQ(proxy_->Requests(), 2);
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(*sinks.back(), data_.substr(1000, 100000));
}

// One-byte downloads of the object, each under its own token linked to
// `parent`; calls[i] counts the completions of the i-th.
void StartDownloads(AzBlobClient& client, const std::string& container, int count, const CancellationToken& parent,
                    std::vector<CancellationSource>* tokens, std::vector<std::atomic<int>>* calls, Completions* c) {
  for (int i = 0; i < count; ++i) tokens->push_back(CancellationSource::LinkedTo(parent));
  for (int i = 0; i < count; ++i) {
    GetBlobRequest r;
    r.container = container;
    r.blob = "object";
    r.offset = i;
    r.length = 1;
    CallOptions o;
    o.cancel = (*tokens)[i].Token();
    client.GetBlobAsync(r, o, [calls, c, i](AzOutcome<GetBlobResult> out) {
      ++(*calls)[i];
      c->Add(out.ok() ? nullptr : &out.error());
    });
  }
}

// 300 downloads in flight, all held by the proxy; one cancel of their
// common parent ends every one of them, each exactly once, as cancelled.
TEST_P(AzFaults, OneCancelStopsThreeHundredDownloads) {
  constexpr int kDownloads = 300;
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":60,"count":300,"method":"GET"})");
  Completions c;  // before the client: its destructor may still complete calls
  std::vector<std::atomic<int>> calls(kDownloads);
  // No stall time-out here: the proxy holds the requests until the cancel.
  auto client = ProxiedClient([](AzClientConfig& cfg) {
    cfg.asyncConnections = kDownloads;
    cfg.downloadConnections = kDownloads;
    cfg.transport.stallTimeoutMs = 600000;
  });
  CancellationSource parent;
  std::vector<CancellationSource> chunks;
  StartDownloads(*client, container_, kDownloads, parent.Token(), &chunks, &calls, &c);
  for (int i = 0; i < 600 && proxy_->Requests() < kDownloads; ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(proxy_->Requests(), kDownloads);
  EXPECT_EQ(client->AsyncInFlight(), static_cast<size_t>(kDownloads));
  parent.Cancel();
  ASSERT_TRUE(c.WaitFor(kDownloads));
  EXPECT_EQ(c.cancelled, kDownloads);
  for (auto& n : calls) EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(client->AsyncInFlight(), 0u);
}

// Each download holds its range until it ends, so only the client's few
// download connections go on the wire, however many are started; the
// rest wait and still end, once each, when cancelled.
TEST_P(AzFaults, DownloadsOnTheWireStopAtTheClientsDownloadConnections) {
  constexpr int kDownloads = 20;
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":60,"count":20,"method":"GET"})");
  Completions c;
  std::vector<std::atomic<int>> calls(kDownloads);
  auto client = ProxiedClient([](AzClientConfig& cfg) { cfg.transport.stallTimeoutMs = 600000; });
  const int onTheWire = static_cast<int>(AzClientConfig{}.downloadConnections);
  ASSERT_LT(onTheWire, kDownloads);
  CancellationSource parent;
  std::vector<CancellationSource> chunks;
  StartDownloads(*client, container_, kDownloads, parent.Token(), &chunks, &calls, &c);
  for (int i = 0; i < 200 && proxy_->Requests() < onTheWire; ++i) std::this_thread::sleep_for(milliseconds(50));
  std::this_thread::sleep_for(milliseconds(500));  // room for any more to arrive
  EXPECT_EQ(proxy_->Requests(), onTheWire);
  parent.Cancel();
  ASSERT_TRUE(c.WaitFor(kDownloads));
  EXPECT_EQ(c.cancelled, kDownloads);
  for (auto& n : calls) EXPECT_EQ(n.load(), 1);
}

TEST_P(AzFaults, AsyncPutBlocksThenCommit) {
  Completions c;
  std::vector<std::string> parts;
  for (int i = 0; i < 32; ++i) parts.push_back(Pattern(64 * 1024 + i, i));
  auto client = Client();
  for (int i = 0; i < 32; ++i) {
    PutBlockRequest r = Block("async", i, "");
    r.body = std::make_shared<http::BufferBody>(parts[i].data(), parts[i].size());
    client->PutBlockAsync(r, {}, [&](AzOutcome<AzDone> out) { c.Add(out.ok() ? nullptr : &out.error()); });
  }
  ASSERT_TRUE(c.WaitFor(32));
  EXPECT_EQ(c.failed + c.cancelled, 0);
  PutBlockListRequest commit;
  commit.container = container_;
  commit.blob = "async";
  std::string whole;
  for (int i = 0; i < 32; ++i) {
    commit.blocks.push_back({BlockListType::Latest, BlockIdFor(i)});
    whole += parts[i];
  }
  ASSERT_TRUE(client->PutBlockList(commit).ok());
  EXPECT_EQ(Get("async"), whole);
}

// A service that copies the data before it answers sends nothing for a
// while; the copy waits for it rather than calling that a stall, which
// used to fail every large rename on azurite after five tries.
TEST_P(AzFaults, ACopyAnsweredOnlyAfterTheStallLimitSucceeds) {
  Put("source", "copied bytes");
  auto client = ProxiedClient([](AzClientConfig& cfg) { cfg.transport.stallTimeoutMs = 1000; });
  proxy_->Inject(R"({"kind":"delay","seconds":2.5,"count":1,"method":"PUT"})");
  auto started = client->CopyBlob({container_, "dest", container_, "source"}, Retrying(NoRetry::Instance()));
  ASSERT_TRUE(started.ok()) << started.error().Describe();
  EXPECT_EQ(started.value().status, CopyStatus::Success);
}

TEST_P(AzFaults, PendingCopiesArePolledAndAbortedPastTheBound) {
  Put("source", "copied bytes");
  auto client = ProxiedClient();
  CopyWait wait{milliseconds(20), 10};
  // With a SAS, azurite reads the source through its URL: one request more.
  const int sourceReads = GetParam() == "SAS" ? 1 : 0;
  // Reported pending by the copy answer and two polls, then done.
  proxy_->Inject(R"({"kind":"copy_pending","count":1,"method":"PUT"})");
  proxy_->Inject(R"({"kind":"copy_pending","count":2,"method":"HEAD"})");
  auto started = client->CopyBlob({container_, "dest", container_, "source"});
  ASSERT_TRUE(started.ok()) << started.error().Describe();
  EXPECT_EQ(started.value().status, CopyStatus::Pending);
  auto done = client->WaitForCopy(container_, "dest", started.value(), wait);
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  EXPECT_EQ(done.value().copyStatus, CopyStatus::Success);
  EXPECT_EQ(proxy_->Requests(), 4 + sourceReads) << "the copy and three polls";

  proxy_->Clear();
  proxy_->Inject(R"({"kind":"copy_pending","count":1,"method":"PUT"})");
  proxy_->Inject(R"({"kind":"copy_pending","count":100,"method":"HEAD"})");
  started = client->CopyBlob({container_, "dest2", container_, "source"});
  ASSERT_TRUE(started.ok()) << started.error().Describe();
  auto late = client->WaitForCopy(container_, "dest2", started.value(), wait);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, "CopyTimedOut");
  EXPECT_EQ(proxy_->Requests(), 1 + wait.maxPolls + 1 + sourceReads) << "the copy, the polls, and the abort";

  proxy_->Clear();
  proxy_->Inject(R"({"kind":"copy_pending","count":1,"method":"PUT"})");
  proxy_->Inject(R"({"kind":"copy_pending","count":1,"method":"HEAD","status":"failed"})");
  started = client->CopyBlob({container_, "dest3", container_, "source"});
  ASSERT_TRUE(started.ok()) << started.error().Describe();
  auto failed = client->WaitForCopy(container_, "dest3", started.value(), wait);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "CopyFailed");
}

// A second azurite over TLS with its own certificate: the process-wide
// store is built from the first bundle a connection needs and then serves
// every client; switching checks off is logged once, naming the container.
TEST(AzTls, ProcessStoreFromTheCaBundleAndChecksOff) {
  AzuriteServer tls;
  std::string why;
  if (!tls.Start(&why, true)) GTEST_SKIP() << why;
  AzClientConfig cfg = tls.ClientConfig();
  cfg.caBundle.clear();
  auto noStoreYet = AzBlobClient(cfg).ListContainers("", Retrying(NoRetry::Instance()));
  ASSERT_FALSE(noStoreYet.ok()) << "the system store does not know the test certificate";
  EXPECT_EQ(noStoreYet.error().code, "tls");

  cfg.caBundle = tls.certificate();
  auto withBundle = AzBlobClient(cfg).ListContainers("");
  EXPECT_TRUE(withBundle.ok()) << withBundle.error().Describe();
  cfg.caBundle.clear();
  auto later = AzBlobClient(cfg).ListContainers("");
  EXPECT_TRUE(later.ok()) << "the store is the process's, not the client's";

  CreateCloudLog();
  CloudLog::Instance()->ApplySetting("warning");
  testing::internal::CaptureStderr();
  cfg.verifyTls = false;
  cfg.container = "unchecked-container";
  AzBlobClient unchecked(cfg);
  auto a = unchecked.ListContainers("");
  auto b = unchecked.ListContainers("");
  std::string log = testing::internal::GetCapturedStderr();
  DestroyCloudLog();
  EXPECT_TRUE(a.ok() && b.ok());
  size_t first = log.find("verification is off for container unchecked-container");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("verification is off", first + 1), std::string::npos) << "once per client";
}

}  // namespace
}  // namespace tavo::test
