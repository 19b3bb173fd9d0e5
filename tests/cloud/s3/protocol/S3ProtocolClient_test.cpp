// The client without a server: the retry loop, the outcome model and the
// request headers. A stub transport answers 200; the fault-injecting
// wrapper serves the queued faults first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cloud/http/Digest.h"
#include "cloud/http/FaultInjectingTransport.h"
#include "cloud/http/RetryAfter.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Signer.h"

namespace tavo::s3 {
namespace {

using http::InjectedFault;
using http::TransportError;

class StubTransport final : public http::HttpTransport {
 public:
  http::HttpResponse Perform(const http::HttpRequest& req) override {
    last = req;
    http::HttpResponse r;
    r.status = 200;
    r.headers["content-length"] = "5";
    r.headers["etag"] = "\"e\"";
    if (req.sink) {
      auto sink = req.sink();
      sink->Write("hello", 5);
      r.sinkBytes = 5;
    } else {
      r.body = "hello";
    }
    return r;
  }
  http::HttpRequest last;
};

struct Harness {
  std::shared_ptr<StubTransport> stub = std::make_shared<StubTransport>();
  std::shared_ptr<http::FaultInjectingTransport> faults = std::make_shared<http::FaultInjectingTransport>(stub);
  std::unique_ptr<S3ProtocolClient> client;
  explicit Harness(BackoffSettings s = {}, std::string endpoint = "http://127.0.0.1:1", bool signPayload = true) {
    s.initialDelay = std::chrono::milliseconds(1);
    S3ClientConfig c;
    c.endpoint = std::move(endpoint);
    c.signPayload = signPayload;
    c.transportOverride = faults;
    c.retry = std::make_shared<BackoffRetryStrategy>(s);
    c.credentials = std::make_shared<StaticCredentialsProvider>(AwsCredentials{"AKIDTEST", "SECRET/KEY", "TOKEN"});
    client = std::make_unique<S3ProtocolClient>(c);
  }
};

GetObjectRequest Get(const char* bucket, const char* key, CustomerKey ck = {}) {
  GetObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.customerKey = ck;
  return r;
}
BackoffSettings Attempts(int n) {
  BackoffSettings s;
  s.maxAttempts = n;
  return s;
}

InjectedFault Status(long status, std::string code = "", http::HeaderMap headers = {}) {
  InjectedFault f;
  f.status = status;
  f.headers = std::move(headers);
  if (!code.empty()) f.body = "<Error><Code>" + code + "</Code><Message>m</Message></Error>";
  return f;
}
InjectedFault Transport(TransportError e) {
  InjectedFault f;
  f.error = e;
  return f;
}

TEST(S3ProtocolClient, WhatIsRetriedAndHowItIsReported) {
  struct Case {
    const char* what;
    InjectedFault fault;
    bool retryable;
    S3ErrorKind kind;
    const char* code;
  } cases[] = {
      {"503 SlowDown", Status(503, "SlowDown"), true, S3ErrorKind::Service, "SlowDown"},
      {"500 without a body", Status(500), true, S3ErrorKind::Service, "InternalError"},
      {"429", Status(429), true, S3ErrorKind::Service, "TooManyRequests"},
      {"400 throttling code", Status(400, "ThrottlingException"), true, S3ErrorKind::Service, "ThrottlingException"},
      {"400 RequestTimeout", Status(400, "RequestTimeout"), true, S3ErrorKind::Service, "RequestTimeout"},
      {"connection reset", Transport(TransportError::Io), true, S3ErrorKind::Transport, "io"},
      {"time-out", Transport(TransportError::Timeout), true, S3ErrorKind::Transport, "timeout"},
      {"404 NoSuchKey", Status(404, "NoSuchKey"), false, S3ErrorKind::Service, "NoSuchKey"},
      {"412 on a conditional write", Status(412, "PreconditionFailed"), false, S3ErrorKind::Service,
       "PreconditionFailed"},
      {"403", Status(403, "AccessDenied"), false, S3ErrorKind::Service, "AccessDenied"},
      {"301 with the bucket's region", Status(301, "PermanentRedirect", {{"x-amz-bucket-region", "eu-west-1"}}),
       false, S3ErrorKind::Service, "PermanentRedirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(Attempts(3));
    h.faults->Inject(c.fault, 3);
    auto r = h.client->GetObject(Get("b", "k"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().retryable, c.retryable);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().attempts, c.retryable ? 3 : 1);
    EXPECT_EQ(h.faults->requests(), c.retryable ? 3 : 1);
    if (c.fault.headers.count("x-amz-bucket-region")) {
      EXPECT_EQ(*r.error().Header("x-amz-bucket-region"), "eu-west-1");
    }
  }
}

// Each attempt gets a fresh sink, so a download ring can rewind; the second
// attempt's bytes are the whole answer.
TEST(S3ProtocolClient, RecoversAndMakesOneSinkPerAttempt) {
  Harness h;
  h.faults->Inject(Status(503, "SlowDown"), 2);
  int sinks = 0;
  std::string got;
  struct Sink : http::ResponseSink {
    std::string* out;
    bool Write(const char* d, size_t n) override {
      out->append(d, n);
      return true;
    }
  };
  GetObjectRequest req = Get("b", "k");
  req.sink = [&] {
    ++sinks;
    got.clear();
    auto s = std::make_unique<Sink>();
    s->out = &got;
    return s;
  };
  auto r = h.client->GetObject(req);
  ASSERT_TRUE(r.ok()) << r.error().Describe();
  EXPECT_EQ(sinks, 3);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(r.value().bytesReceived, 5u);
}

TEST(S3ProtocolClient, ServerDelayIsHonouredButBounded) {
  BackoffSettings s;
  s.maxServerDelay = std::chrono::milliseconds(1500);
  BackoffRetryStrategy strategy(s);
  auto withHeader = [](const char* v) {
    S3Error e;
    e.retryable = true;
    e.headers["retry-after"] = v;
    return e;
  };
  EXPECT_EQ(strategy.NextDelay(withHeader("1"), 1), std::chrono::milliseconds(1000));
  EXPECT_EQ(strategy.NextDelay(withHeader("0"), 1), std::chrono::milliseconds(0));
  EXPECT_EQ(strategy.NextDelay(withHeader("86400"), 1), std::chrono::milliseconds(1500));
  // Past the range of a 64-bit number the value does not read.
  EXPECT_EQ(strategy.NextDelay(withHeader("99999999999999999999"), 1), s.initialDelay);
  EXPECT_EQ(strategy.NextDelay(withHeader("soon"), 1), s.initialDelay);  // unreadable: own back-off
  S3Error plain;
  plain.retryable = true;
  EXPECT_EQ(strategy.NextDelay(plain, 2), std::chrono::milliseconds(75));
  EXPECT_EQ(strategy.NextDelay(plain, s.maxAttempts), std::nullopt);
}

TEST(S3ProtocolClient, RetryAfterForms) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http::ParseRetryAfterValue(" 120 ", now), std::chrono::milliseconds(120000));
  EXPECT_EQ(http::ParseRetryAfterValue("Sun, 06 Nov 1994 08:49:39 GMT", now), std::chrono::milliseconds(2000));
  EXPECT_EQ(http::ParseRetryAfterValue("Sun, 06 Nov 1994 08:49:30 GMT", now), std::chrono::milliseconds(0));
  EXPECT_EQ(http::ParseRetryAfterValue("-5", now), std::chrono::milliseconds(0));
  EXPECT_EQ(http::ParseRetryAfterValue("", now), std::nullopt);
}

// A cancelled call stops retrying and reports the cancellation kind, not
// the last server error.
TEST(S3ProtocolClient, CancellationEndsTheRetries) {
  Harness h(Attempts(10));
  h.faults->Inject(Status(503, "SlowDown", {{"retry-after", "5"}}), 10);
  std::atomic<int> polls{0};
  CallOptions o;
  o.keepGoing = [&] { return ++polls < 3; };
  auto r = h.client->GetObject(Get("b", "k"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancelled());
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(h.faults->requests(), 1);
}

// CopyObject, UploadPartCopy and CompleteMultipartUpload may fail after a
// 200 status line; such a reply must not be reported as success.
TEST(S3ProtocolClient, ErrorDocumentAfter200IsAFailure) {
  Harness h(Attempts(1));
  InjectedFault late = Status(200, "InternalError");
  h.faults->Inject(late);
  CopyObjectRequest copy;
  copy.sourceBucket = "a";
  copy.sourceKey = "x";
  copy.bucket = "b";
  copy.key = "y";
  auto r = h.client->CopyObject(copy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "InternalError");
  EXPECT_TRUE(r.error().retryable);
}

TEST(S3ProtocolClient, EmptyKeyNeverReachesTheServer) {
  Harness h;
  auto r = h.client->DeleteObject("b", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "InvalidKey");
  EXPECT_EQ(h.faults->requests(), 0);
}

// Secrets may travel in headers but never in what the layer reports.
TEST(S3ProtocolClient, SecretsStayOutOfErrorsAndRedaction) {
  Harness h(Attempts(1));
  h.faults->Inject(Status(400, "InvalidArgument"));
  CustomerKey key = CustomerKey::FromRawKey(std::string(32, 'K'));
  auto r = h.client->GetObject(Get("b", "k", key));
  ASSERT_FALSE(r.ok());
  for (const std::string& secret : {key.keyBase64, std::string("SECRET/KEY"), std::string("TOKEN")})
    EXPECT_EQ(r.error().Describe().find(secret), std::string::npos);
  EXPECT_EQ(AwsCredentials({"AKIDTEST", "SECRET/KEY", "TOKEN"}).Describe().find("SECRET"), std::string::npos);
  struct {
    const char* name;
    bool secret;
  } names[] = {{"Authorization", true},
               {"x-amz-security-token", true},
               {"x-amz-server-side-encryption-customer-key", true},
               {"X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", true},
               {"x-amz-server-side-encryption-customer-key-MD5", false},
               {"Range", false}};
  for (const auto& n : names) EXPECT_EQ(RedactedHeaderValue(n.name, "v") == "<redacted>", n.secret) << n.name;
}

TEST(S3ProtocolClient, RequestHeadersOfWrites) {
  Harness h;
  PutObjectRequest req;
  req.bucket = "b";
  req.key = "dir/a b+c";
  req.body = std::make_shared<http::StringBody>("data");
  req.ifNoneMatchStar = true;
  req.options.kmsKeyId = "kms-1";
  req.options.storageClass = "STANDARD_IA";
  req.options.cannedAcl = "private";
  req.options.metadata["tavo-mode"] = "0644";
  CallOptions o;
  o.requestPayer = true;
  ASSERT_TRUE(h.client->PutObject(req, o).ok());
  http::HeaderMap sent;
  for (const auto& [k, v] : h.stub->last.headers) sent[k] = v;
  EXPECT_EQ(h.stub->last.url, "http://127.0.0.1:1/b/dir/a%20b%2Bc");
  EXPECT_EQ(sent["If-None-Match"], "*");
  EXPECT_EQ(sent["x-amz-server-side-encryption"], "aws:kms");
  EXPECT_EQ(sent["x-amz-server-side-encryption-aws-kms-key-id"], "kms-1");
  EXPECT_EQ(sent["x-amz-storage-class"], "STANDARD_IA");
  EXPECT_EQ(sent["x-amz-acl"], "private");
  EXPECT_EQ(sent["x-amz-meta-tavo-mode"], "0644");
  EXPECT_EQ(sent["x-amz-request-payer"], "requester");
  EXPECT_EQ(sent["x-amz-security-token"], "TOKEN");
  EXPECT_EQ(sent["x-amz-content-sha256"], "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");
}

// A body that counts how often it is read and may know its own digest.
class CountingBody final : public http::BodySource {
 public:
  CountingBody(std::string text, std::string knownHex) : text_(std::move(text)), knownHex_(std::move(knownHex)) {}
  uint64_t Size() const override { return text_.size(); }
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override {
    ++reads;
    size_t n = std::min<uint64_t>(len, text_.size() - std::min<uint64_t>(offset, text_.size()));
    std::memcpy(dst, text_.data() + offset, n);
    return n;
  }
  std::string KnownSha256Hex() const override { return knownHex_; }
  mutable int reads = 0;

 private:
  std::string text_, knownHex_;
};

// TLS carries a body's integrity: over HTTPS the signature covers
// "UNSIGNED-PAYLOAD" and the body is never hashed; over plain HTTP it
// covers the body's SHA-256, taken from the body when it knows it. The
// signed value travels in x-amz-content-sha256 and ends the canonical
// request, which the signature vectors check.
TEST(S3ProtocolClient, PayloadSignedByDigestOnlyOverPlainHttp) {
  const std::string dataHash = http::HexLower(http::Sha256("data"));
  const std::string known(64, 'a');  // not the digest: shows it was taken as given
  const struct {
    const char* what;
    const char* endpoint;
    bool signPayload;
    std::string knownHex;
    std::string expected;
    bool bodyRead;
  } cases[] = {
      {"https", "https://127.0.0.1:1", true, "", kUnsignedPayload, false},
      {"https, digest known", "https://127.0.0.1:1", true, known, kUnsignedPayload, false},
      {"http", "http://127.0.0.1:1", true, "", dataHash, true},
      {"http, digest known", "http://127.0.0.1:1", true, known, known, false},
      {"http, unsigned by choice", "http://127.0.0.1:1", false, "", kUnsignedPayload, false},
  };
  for (const auto& c : cases) {
    Harness h({}, c.endpoint, c.signPayload);
    auto body = std::make_shared<CountingBody>("data", c.knownHex);
    PutObjectRequest req;
    req.bucket = "b";
    req.key = "k";
    req.body = body;
    ASSERT_TRUE(h.client->PutObject(req).ok()) << c.what;
    http::HeaderMap sent;
    for (const auto& [k, v] : h.stub->last.headers) sent[k] = v;
    EXPECT_EQ(sent["x-amz-content-sha256"], c.expected) << c.what;
    EXPECT_EQ(body->reads > 0, c.bodyRead) << c.what << ": the stub transport never reads the body";
    EXPECT_NE(sent["Authorization"].find("x-amz-content-sha256"), std::string::npos) << c.what << ": signed";
  }
  // An empty body has a digest known to all.
  Harness https({}, "https://127.0.0.1:1");
  PutObjectRequest empty;
  empty.bucket = "b";
  empty.key = "k";
  ASSERT_TRUE(https.client->PutObject(empty).ok());
  http::HeaderMap sent;
  for (const auto& [k, v] : https.stub->last.headers) sent[k] = v;
  EXPECT_EQ(sent["x-amz-content-sha256"], kEmptyPayloadSha256);
}

Grant Granted(std::string permission, std::string id, std::string uri = "", std::string email = "") {
  Grant g;
  g.permission = std::move(permission);
  g.id = std::move(id);
  g.uri = std::move(uri);
  g.email = std::move(email);
  return g;
}

// Grants sent as headers set an ACL without naming its owner, so a clone
// need not read the destination's ACL first; what a header cannot carry
// must go in a policy document instead.
TEST(S3ProtocolClient, GrantsAsHeaders) {
  const std::string allUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
  struct {
    const char* what;
    std::vector<Grant> grants;
    bool fits;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"owner and a public read",
       {Granted("FULL_CONTROL", "owner"), Granted("READ", "", allUsers), Granted("READ", "reader")},
       true,
       {{"x-amz-grant-read", "uri=\"" + allUsers + "\", id=\"reader\""},
        {"x-amz-grant-full-control", "id=\"owner\""}}},
      {"each permission and the e-mail form",
       {Granted("WRITE_ACP", "w"), Granted("READ_ACP", "", "", "a@example.com"), Granted("WRITE", "x")},
       true,
       {{"x-amz-grant-write", "id=\"x\""},
        {"x-amz-grant-read-acp", "emailAddress=\"a@example.com\""},
        {"x-amz-grant-write-acp", "id=\"w\""}}},
      {"no grant at all", {}, false, {}},
      {"a permission without a header", {Granted("FULL_CONTROL", "o"), Granted("LIST", "o")}, false, {}},
      {"a grantee without a name", {Granted("READ", "")}, false, {}},
      {"a quote in the grantee", {Granted("READ", "a\", uri=\"b")}, false, {}},
      {"a line break in the grantee", {Granted("READ", "a\r\nx-amz-acl: public-read")}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GrantsFitHeaders(c.grants), c.fits);
    if (!c.fits) continue;
    Harness h;
    PutObjectAclRequest req;
    req.bucket = "b";
    req.key = "k";
    req.policy.ownerId = "not sent";
    req.policy.grants = c.grants;
    req.grantsInHeaders = true;
    ASSERT_TRUE(h.client->PutObjectAcl(req).ok());
    std::vector<std::pair<std::string, std::string>> grantHeaders;
    for (const auto& [name, value] : h.stub->last.headers)
      if (name.rfind("x-amz-grant-", 0) == 0) grantHeaders.emplace_back(name, value);
    EXPECT_EQ(grantHeaders, c.headers);
    ASSERT_TRUE(h.stub->last.body);
    EXPECT_EQ(h.stub->last.body->Size(), 0u) << "no policy document";
  }
}

// The ETag a completed multipart upload gives its object is what tells a
// lost completion's reply from an older object of the same size.
TEST(S3ProtocolClient, MultipartETagOfTheParts) {
  const std::string a = "0cc175b9c0f1b6a831c399e269772661";  // MD5 of "a"
  const std::string b = "92eb5ffee6ae2fec3ad71c777531578f";  // MD5 of "b"
  struct Case {
    const char* what;
    std::vector<CompletedPart> parts;
    std::string etag;
  } cases[] = {
      {"two parts, quoted", {{1, "\"" + a + "\""}, {2, "\"" + b + "\""}}, "\"96e024ba2074fe77e8e965ba43a704be-2\""},
      {"unquoted and upper case", {{1, a}, {2, "92EB5FFEE6AE2FEC3AD71C777531578F"}},
       "\"96e024ba2074fe77e8e965ba43a704be-2\""},
      {"a part's ETag that is no MD5", {{1, a}, {2, "\"not-a-digest\""}}, ""},
      {"no parts", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MultipartETag(c.parts), c.etag) << c.what;
  EXPECT_EQ(BareETag("W/\"x-2\""), "x-2");
  EXPECT_EQ(BareETag("x"), "x");
}

}  // namespace
}  // namespace tavo::s3
