// Retries, cancellation and the asynchronous transport through the fault
// proxy in front of moto and the RADOS gateway. TAVO_WHOLE_PROGRAM_TEST: the
// servers start once for all cases.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cloud/http/AsyncHttpTransport.h"
#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

using namespace tavo::s3;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

struct CountingSink : http::ResponseSink {
  std::string* out;
  std::atomic<uint64_t>* total;
  bool Write(const char* d, size_t n) override {
    out->append(d, n);
    *total += n;
    return true;
  }
};

class S3Faults : public S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NE(proxy_, nullptr) << S3TestEnvironment::Why(GetParam() + "-proxy");
    data_ = Pattern(256 * 1024, 7);
    Put("object", data_);
    proxy_->Clear();
  }
  std::unique_ptr<S3ProtocolClient> Proxied(int attempts, long requestTimeoutMs = 120000,
                                            std::chrono::milliseconds maxServerDelay = std::chrono::seconds(20)) {
    return ProxiedClient([&](S3ClientConfig& c) {
      BackoffSettings s;
      s.maxAttempts = attempts;
      s.initialDelay = std::chrono::milliseconds(10);
      s.maxServerDelay = maxServerDelay;
      c.retry = std::make_shared<BackoffRetryStrategy>(s);
      c.transport.requestTimeoutMs = requestTimeoutMs;
    });
  }
  GetObjectRequest Get() const {
    GetObjectRequest r;
    r.bucket = bucket_;
    r.key = "object";
    return r;
  }
  std::string data_;
};

// Each injected fault costs one attempt; the call then succeeds with the
// whole body, or reports the last error with its retryable mark.
TEST_P(S3Faults, InjectedErrorsAreRetriedPerTheStrategy) {
  struct Case {
    const char* what;
    std::string fault;
    int attempts;      // the strategy's budget
    int requests;      // requests the proxy sees
    bool succeeds;
    long status;       // of the reported error
  } cases[] = {
      {"503 with Retry-After", R"({"kind":"status","status":503,"retry_after":"1","count":2})", 3, 3, true, 0},
      {"429 without Retry-After", R"({"kind":"status","status":429,"count":1})", 3, 2, true, 0},
      {"500 beyond the budget", R"({"kind":"status","status":500,"count":3})", 2, 2, false, 500},
      {"reset mid-body", R"({"kind":"reset","count":1,"method":"GET"})", 3, 2, true, 0},
      {"Retry-After of an hour, bounded", R"({"kind":"status","status":503,"retry_after":"3600","count":1})", 3,
       2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->Clear();
    proxy_->Inject(c.fault);
    auto client = Proxied(c.attempts, 120000, std::chrono::milliseconds(200));
    auto r = client->GetObject(Get());
    EXPECT_EQ(proxy_->Requests(), c.requests);
    if (c.succeeds) {
      ASSERT_TRUE(r.ok()) << r.error().Describe();
      EXPECT_TRUE(r.value().body == data_);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().httpStatus, c.status);
      EXPECT_TRUE(r.error().retryable);
      EXPECT_EQ(r.error().attempts, c.attempts);
    }
  }
}

// A stalled reply runs into the request time-out, which is a retryable
// transport error; the next attempt gets the object.
TEST_P(S3Faults, StalledConnectionTimesOutAndIsRetried) {
  proxy_->Inject(R"({"kind":"stall","seconds":30,"count":1,"method":"GET"})");
  auto once = Proxied(1, 1000);
  auto r = once->GetObject(Get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, S3ErrorKind::Transport);
  EXPECT_EQ(r.error().code, "timeout");
  EXPECT_TRUE(r.error().retryable);

  proxy_->Inject(R"({"kind":"stall","seconds":30,"count":1,"method":"GET"})");
  auto twice = Proxied(2, 1000);
  auto ok = twice->GetObject(Get());
  ASSERT_TRUE(ok.ok()) << ok.error().Describe();
  EXPECT_TRUE(ok.value().body == data_);
}

// A redirect to another region is an answer, not a transport failure: it
// is not retried and carries the region for the client set-up.
TEST_P(S3Faults, RedirectCarriesTheBucketRegion) {
  proxy_->Inject(R"({"kind":"status","status":301,"region":"eu-west-1","count":1})");
  auto r = Proxied(3)->HeadBucket(bucket_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().httpStatus, 301);
  EXPECT_FALSE(r.error().retryable);
  ASSERT_NE(r.error().Header("x-amz-bucket-region"), nullptr);
  EXPECT_EQ(*r.error().Header("x-amz-bucket-region"), "eu-west-1");
  EXPECT_EQ(proxy_->Requests(), 1);
}

// The continue callback stops a running download: the transfer ends early
// and the call reports the cancellation kind, without retrying.
TEST_P(S3Faults, CancelledDownloadStopsTheTransfer) {
  const std::string big = Pattern(24 * 1024 * 1024, 9);
  Put("big", big);
  std::string got;
  std::atomic<uint64_t> received{0};
  GetObjectRequest req = Get();
  req.key = "big";
  req.sink = [&] {
    auto s = std::make_unique<CountingSink>();
    s->out = &got;
    s->total = &received;
    return s;
  };
  CallOptions o;
  o.keepGoing = [&] { return received.load() < 1024 * 1024; };
  auto r = client_->GetObject(req, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_EQ(r.error().attempts, 1);
  EXPECT_LT(received.load(), big.size());

  // Also when no byte arrives: a stalled transfer is abandoned on request.
  proxy_->Inject(R"({"kind":"stall","seconds":30,"count":1,"method":"GET"})");
  std::atomic<bool> wanted{true};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wanted = false;
  });
  CallOptions stop;
  stop.keepGoing = [&] { return wanted.load(); };
  auto stalled = Proxied(5)->GetObject(req, stop);
  stopper.join();
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().IsCancelled());
  EXPECT_EQ(proxy_->Requests(), 1);
}

// Many transfers in flight on the multi interface, more than its
// connection cap; each completes exactly once with the right status.
TEST_P(S3Faults, AsynchronousTransportCompletesEveryTransfer) {
  http::TransportConfig cfg;
  cfg.maxConnections = 8;
  cfg.requestTimeoutMs = 60000;
  constexpr int kTransfers = 200;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  {
    http::AsyncHttpTransport async(cfg);
    for (int i = 0; i < kTransfers; ++i) {
      http::HttpRequest req;
      req.url = proxy_->endpoint() + "/__fault__";
      async.Submit(req, [&](http::HttpResponse r) {
        std::lock_guard lock(mu);
        ++done;
        ok += r.status == 200 && r.body.find("\"requests\"") != std::string::npos;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kTransfers; });
    EXPECT_EQ(ok, kTransfers);
    EXPECT_EQ(async.InFlight(), 0u);
  }

  // Destruction completes what is still running as cancelled.
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":30,"count":1,"method":"GET"})");
  http::TransportError seen = http::TransportError::None;
  {
    http::AsyncHttpTransport async(cfg);
    http::HttpRequest req;
    req.url = proxy_->endpoint() + "/" + bucket_ + "/object";
    async.Submit(req, [&](http::HttpResponse r) { seen = r.error; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(seen, http::TransportError::Cancelled);
}

// Verification is on by default and with a CA file, which the process's
// connections share; it can be turned off for one named bucket only, never
// for the whole client.
TEST_P(S3Faults, TlsVerificationStaysOnUnlessABucketIsNamed) {
  FaultProxy tls;
  std::string why;
  ASSERT_TRUE(tls.Start(server_->port(), &why, true)) << why;
  TempDir dir;
  const std::string stranger = dir / "stranger.pem";  // a bundle that does not hold the proxy's certificate
  ASSERT_TRUE(MakeTestCertificate(stranger, dir / "key.pem", dir / "openssl.log"));
  auto over = [&](const std::function<void(S3ClientConfig&)>& edit) {
    return Client([&](S3ClientConfig& c) {
      c.endpoint = tls.endpoint();
      c.retry = std::make_shared<NoRetryStrategy>();
      edit(c);
    });
  };
  const std::string other = UniqueBucketName("other");
  struct Case {
    const char* what;
    std::function<void(S3ClientConfig&)> edit;
    bool bucketOk, otherReached;
  } cases[] = {
      {"defaults", [](S3ClientConfig&) {}, false, false},
      {"verify switched off for the whole client", [](S3ClientConfig& c) { c.transport.verifyTls = false; }, false,
       false},
      {"the proxy's certificate as CA file", [&](S3ClientConfig& c) { c.transport.caFile = tls.certificate(); }, true,
       true},
      {"a CA file without it", [&](S3ClientConfig& c) { c.transport.caFile = stranger; }, false, false},
      {"verification off for this bucket", [&](S3ClientConfig& c) { c.noVerifyTlsBucket = bucket_; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = over(c.edit);
    auto mine = client->HeadBucket(bucket_);
    EXPECT_EQ(mine.ok(), c.bucketOk) << (mine.ok() ? "" : mine.error().Describe());
    if (!c.bucketOk) {
      EXPECT_EQ(mine.error().code, "tls");
    }
    auto theirs = client->HeadBucket(other);  // absent: 404 once TLS lets the request through
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error().code == "tls", !c.otherReached) << theirs.error().Describe();
  }
}

// An HTTP proxy with a user and password: requests go through it, signed
// for the server, with the proxy credentials in Proxy-Authorization.
TEST_P(S3Faults, ThroughAnHttpProxyWithCredentials) {
  auto client = Client([&](S3ClientConfig& c) {
    c.transport.proxy.scheme = "http";
    c.transport.proxy.host = "127.0.0.1";
    c.transport.proxy.port = proxy_->port();
    c.transport.proxy.user = "proxyuser";
    c.transport.proxy.password = "proxy pass";
  });
  auto r = client->GetObject(Get());
  ASSERT_TRUE(r.ok()) << r.error().Describe();
  EXPECT_TRUE(r.value().body == data_);
  EXPECT_EQ(proxy_->Requests(), 1);
  EXPECT_NE(proxy_->Stats().find("\"proxy_auth\": \"Basic cHJveHl1c2VyOnByb3h5IHBhc3M=\""), std::string::npos)
      << proxy_->Stats();
}

// Unsigned payloads and a per-client extra header still satisfy a server
// that checks signatures (the gateway); anonymous requests go unsigned.
TEST_P(S3Faults, SigningVariants) {
  auto unsignedPayload = Client([](S3ClientConfig& c) {
    c.signPayload = false;
    c.extraHeaders = {{"Consistency-Control", "strong-site"}};
  });
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "unsigned payload";
  put.body = std::make_shared<http::StringBody>("abc");
  auto stored = unsignedPayload->PutObject(put);
  ASSERT_TRUE(stored.ok()) << stored.error().Describe();
  EXPECT_EQ(GetBody("unsigned payload"), "abc");

  TAVO_SKIP_ON("moto", "moto accepts any request, signed or not");
  auto anonymous = Client([](S3ClientConfig& c) { c.credentials = nullptr; });
  GetObjectRequest get = Get();
  auto refused = anonymous->GetObject(get);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 403);
  PutObjectAclRequest open;
  open.bucket = bucket_;
  open.key = "object";
  open.cannedAcl = "public-read";
  ASSERT_TRUE(client_->PutObjectAcl(open).ok());
  auto allowed = anonymous->GetObject(get);
  ASSERT_TRUE(allowed.ok()) << allowed.error().Describe();
  EXPECT_TRUE(allowed.value().body == data_);
  auto wrongKey = Client([](S3ClientConfig& c) {
    c.credentials = std::make_shared<StaticCredentialsProvider>(AwsCredentials{kTestAccessKey, "not the secret", ""});
  });
  auto bad = wrongKey->HeadBucket(bucket_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().httpStatus, 403);
}

TAVO_S3_SERVERS(S3Faults);

}  // namespace
}  // namespace tavo::test
