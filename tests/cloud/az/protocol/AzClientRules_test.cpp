// What the client decides without a server: retry policies, outcomes,
// cancellation, the XML documents, and the refusal to send credentials
// over plain http to a host that is not loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzCancellation.h"
#include "cloud/az/protocol/AzRetryPolicy.h"
#include "cloud/az/protocol/AzXml.h"
#include "cloud/http/FaultInjectingTransport.h"

namespace tavo::az {
namespace {

using std::chrono::milliseconds;

// Makes a reply as a transport would hand it over. The error field keeps its default, so
// ErrorFromResponse judges it by status, headers and body and not as a failed connection.
http::HttpResponse Reply(long status, http::HeaderMap headers = {}, std::string body = "") {
  http::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(AzOutcome, ErrorsFromRepliesAndTheirRetryableMark) {
  // The code comes from the x-ms-error-code header or from the body's Code element; with neither,
  // it is made from the status, as 504 gives "HttpStatus504". Of these statuses 408, 503 and 504
  // may be retried, while 404, 409 and 501 may not.
  struct Case {
    const char* what;
    http::HttpResponse reply;
    AzErrorKind kind;
    const char* code;
    bool retryable;
  } cases[] = {
      {"HEAD: header only", Reply(404, {{"x-ms-error-code", "BlobNotFound"}}), AzErrorKind::Service, "BlobNotFound",
       false},
      {"body", Reply(503, {}, "<?xml version=\"1.0\"?><Error><Code>ServerBusy</Code><Message>busy\nRequestId:1</Message></Error>"),
       AzErrorKind::Service, "ServerBusy", true},
      {"no code at all", Reply(504), AzErrorKind::Service, "HttpStatus504", true},
      {"408", Reply(408), AzErrorKind::Service, "HttpStatus408", true},
      {"409", Reply(409, {{"x-ms-error-code", "BlobAlreadyExists"}}), AzErrorKind::Service, "BlobAlreadyExists",
       false},
      {"501 is final", Reply(501), AzErrorKind::Service, "HttpStatus501", false},
  };
  for (const Case& c : cases) {
    AzError e = ErrorFromResponse(c.reply);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.retryable, c.retryable) << c.what;
  }
  // Rows are used by index here and below, so a new row belongs at the end of the table. The
  // service's text "busy", newline, "RequestId:1" becomes "busy".
  EXPECT_EQ(ErrorFromResponse(cases[1].reply).message, "busy") << "the request-id lines are dropped";
  // The user's line names the service's code for callers to match.
  EXPECT_NE(ErrorFromResponse(cases[0].reply).FailureText().find("ServiceCode=BlobNotFound"), std::string::npos);
  // No status is set: the transport's error alone decides. A broken connection may be tried again,
  // but a cancelled call must not be, as a retry would go against the caller's wish.
  http::HttpResponse reset;
  reset.error = http::TransportError::Io;
  EXPECT_TRUE(ErrorFromResponse(reset).retryable);
  reset.error = http::TransportError::Cancelled;
  EXPECT_TRUE(ErrorFromResponse(reset).IsCancelled());
  EXPECT_FALSE(ErrorFromResponse(reset).retryable);
}

TEST(AzRetry, PoliciesCountAttemptsAndBoundTheServersWait) {
  // Two errors drive the test: 503 may be retried and 403 may not. A policy has to look at that
  // mark before it counts attempts.
  AzError busy = ErrorFromResponse(Reply(503));
  AzError final = ErrorFromResponse(Reply(403));
  // The second argument is the number of attempts already made. With five allowed in all, 4 still
  // gives a delay before the last one and 5 gives none.
  EXPECT_EQ(DefaultRetry().NextDelay(busy, 1), milliseconds(1000));
  EXPECT_EQ(DefaultRetry().NextDelay(busy, 4), milliseconds(1000));
  EXPECT_EQ(DefaultRetry().NextDelay(busy, 5), std::nullopt) << "5 attempts in all";
  // The limits are checked on both sides: block uploads stop after 10 attempts, LongContainerRetry
  // after 64.
  EXPECT_TRUE(PutBlockRetry().NextDelay(busy, 9).has_value());
  EXPECT_FALSE(PutBlockRetry().NextDelay(busy, 10).has_value());
  EXPECT_TRUE(LongContainerRetry().NextDelay(busy, 63).has_value());
  EXPECT_FALSE(LongContainerRetry().NextDelay(busy, 64).has_value());
  EXPECT_EQ(DefaultRetry().NextDelay(final, 1), std::nullopt);
  // The delay is checked as a range from 8 to 12 seconds, not as one value, so the policy may vary
  // it between calls.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto d = DownloadRetry().NextDelay(busy, attempt);
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(d->count(), 8000) << attempt;
    EXPECT_LE(d->count(), 12000) << attempt;
  }
  EXPECT_FALSE(DownloadRetry().NextDelay(busy, 5).has_value());
  // Doubling from 1 s, capped at 30 s; three attempts in all.
  const DoublingRetry doubling(milliseconds(1000), milliseconds(30000), 3);
  EXPECT_EQ(doubling.NextDelay(busy, 1), milliseconds(1000));
  EXPECT_EQ(doubling.NextDelay(busy, 2), milliseconds(2000));
  EXPECT_EQ(doubling.NextDelay(busy, 3), std::nullopt);
  // After nine attempts, doubling from 1 s would reach 256 s, and the cap brings it down to 30 s.
  // The limit of ten attempts leaves room for this one.
  EXPECT_EQ(DoublingRetry(milliseconds(1000), milliseconds(30000), 10).NextDelay(busy, 9), milliseconds(30000));
  EXPECT_EQ(doubling.NextDelay(final, 1), std::nullopt);

  // The server's wait takes the place of the policy's own: 2 s instead of 1 s. A request for 86400
  // s is cut to kMaxServerRetryDelay, so a server cannot hold a caller for a day.
  AzError slow = ErrorFromResponse(Reply(503, {{"retry-after", "2"}}));
  EXPECT_EQ(DefaultRetry().NextDelay(slow, 1), milliseconds(2000));
  slow = ErrorFromResponse(Reply(503, {{"retry-after", "86400"}}));
  EXPECT_EQ(DefaultRetry().NextDelay(slow, 1), kMaxServerRetryDelay);
  EXPECT_EQ(DownloadRetry().NextDelay(slow, 1), kMaxServerRetryDelay);
}

TEST(AzCancellation, LinkedSourcesFollowTheirParentNotTheirSiblings) {
  // A default token belongs to no source. It can be passed where nobody means to cancel, and a
  // source linked to it, as at the end of this test, starts out as an ordinary one.
  CancellationToken never;
  EXPECT_FALSE(never.IsCancelled());
  EXPECT_FALSE(never.CanBeCancelled());

  CancellationSource parent;
  CancellationSource a = CancellationSource::LinkedTo(parent.Token());
  CancellationSource b = CancellationSource::LinkedTo(parent.Token());
  CancellationSource grandchild = CancellationSource::LinkedTo(a.Token());
  // Cancelling runs down from a source to those linked to it, not up or sideways: b stops while
  // its parent and its sibling go on. The parent's cancel then reaches the grandchild through a.
  b.Cancel();
  EXPECT_TRUE(b.Token().IsCancelled());
  EXPECT_FALSE(a.IsCancelled());
  EXPECT_FALSE(parent.IsCancelled());
  parent.Cancel();
  EXPECT_TRUE(a.IsCancelled());
  EXPECT_TRUE(grandchild.IsCancelled()) << "through every level";
  // A source linked to a parent that is already cancelled has to start out cancelled. Otherwise
  // work begun just after the cancel would miss it.
  EXPECT_TRUE(CancellationSource::LinkedTo(parent.Token()).IsCancelled()) << "linked after the cancel";
  CancellationSource free = CancellationSource::LinkedTo(never);
  EXPECT_FALSE(free.IsCancelled());
}

TEST(AzXml, ListingsWithEncodedNamesAndBlockLists) {
  // The second name holds the character U+FFFE, which XML 1.0 does not allow. It is therefore sent
  // percent-encoded and marked Encoded="true", and the parser must decode such names and leave
  // unmarked ones as they are.
  const std::string blobs =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ServiceEndpoint=\"x\" ContainerName=\"c\">"
      "<Blobs><Blob><Name>plain</Name><Properties><Last-Modified>Sat, 19 Dec 2026 06:00:01 GMT</Last-Modified>"
      "<Etag>0x8D1</Etag><Content-Length>12</Content-Length><BlobType>BlockBlob</BlobType></Properties>"
      "<Metadata><TavoOwner>1000</TavoOwner></Metadata></Blob>"
      "<Blob><Name Encoded=\"true\">bad%EF%BF%BEname</Name><Properties><Content-Length>0</Content-Length>"
      "</Properties></Blob><BlobPrefix><Name>dir/</Name></BlobPrefix></Blobs>"
      "<NextMarker>2!84!next</NextMarker></EnumerationResults>";
  ListBlobsResult r;
  ASSERT_TRUE(ParseListBlobs(blobs, &r));
  ASSERT_EQ(r.blobs.size(), 2u);
  EXPECT_EQ(r.blobs[0].name, "plain");
  EXPECT_EQ(r.blobs[0].size, 12u);
  // The date in the document as milliseconds since 1970: 1797660001 seconds times 1000.
  EXPECT_EQ(r.blobs[0].lastModifiedMs, 1797660001000);
  EXPECT_EQ(r.blobs[0].metadata, (Metadata{{"TavoOwner", "1000"}}));
  EXPECT_EQ(r.blobs[1].name, "bad\xEF\xBF\xBEname");
  EXPECT_EQ(r.prefixes, std::vector<std::string>{"dir/"});
  EXPECT_EQ(r.nextMarker, "2!84!next");
  // A well-formed document with another root element is refused, so an error body cannot pass for
  // an empty listing.
  ListBlobsResult bad;
  EXPECT_FALSE(ParseListBlobs("<Error/>", &bad));

  // Each entry's type picks its element, and the entries keep their order, which matters because
  // that order is the order of the blob's bytes.
  EXPECT_EQ(BlockListDocument({{BlockListType::Committed, "AA=="}, {BlockListType::Latest, "AQ=="}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Committed>AA==</Committed><Latest>AQ==</Latest>"
            "</BlockList>");
  BlockList list;
  ASSERT_TRUE(ParseBlockList("<BlockList><CommittedBlocks><Block><Name>AA==</Name><Size>5</Size></Block>"
                             "</CommittedBlocks><UncommittedBlocks/></BlockList>",
                             &list));
  ASSERT_EQ(list.committed.size(), 1u);
  EXPECT_EQ(list.committed[0].size, 5u);
  EXPECT_TRUE(list.uncommitted.empty());
}

// Counters stored low byte first: the carry runs towards the last byte,
// and order is read from the last byte back.
TEST(AzBlockIds, CountersCarryAndOrderFromTheirLastByte) {
  // An id is base64 of a counter, and the next one keeps its length even when it wraps. In the
  // step from 255 to 256 the first byte returns to 0 and the second becomes 1. Text that cannot be
  // decoded, and empty text, come back unchanged.
  struct Next {
    std::string id;
    std::string next;
  } nexts[] = {
      {"AAAAAAAAAAA=", "AQAAAAAAAAA="},
      {"/gAAAAAAAAA=", "/wAAAAAAAAA="},
      {"/wAAAAAAAAA=", "AAEAAAAAAAA="},  // 255 -> 256
      {"//////////8=", "AAAAAAAAAAA="},  // every byte 255 wraps to zero
      {"/w==", "AA=="},                  // one byte
      {"", ""},
      {"not base64!", "not base64!"},
  };
  for (const Next& c : nexts) EXPECT_EQ(NextBlockId(c.id), c.next) << c.id;
  EXPECT_EQ(ZeroBlockId(8), BlockIdFor(0));
  // Six zero bytes fill eight base64 characters exactly, so there is no padding. BlockIdLength
  // counts the decoded bytes, hence 6 and not 8.
  EXPECT_EQ(ZeroBlockId(6), "AAAAAAAA");
  EXPECT_EQ(BlockIdLength("AAAAAAAA"), 6u);

  BlockIdLess less;
  EXPECT_TRUE(less(BlockIdFor(255), BlockIdFor(256)));  // the low byte alone would say otherwise
  EXPECT_FALSE(less(BlockIdFor(256), BlockIdFor(255)));
  // An id is not less than itself. Ordered containers need this of a comparator, or they could not
  // recognise equal keys.
  EXPECT_FALSE(less(BlockIdFor(7), BlockIdFor(7)));
  EXPECT_TRUE(less("AQ==", "AAE="));  // {1} read backwards is a prefix of {0, 1} read backwards
}

TEST(AzClientSetUp, CredentialsGoOverPlainHttpToLoopbackOnly) {
  // Each row pairs an endpoint with a key, a token or neither. Plain http is refused when either
  // credential is set and the host is not loopback; https is accepted with a key for the same
  // host.
  struct Case {
    const char* endpoint;
    const char* key;
    const char* sas;
    bool usable;
  } cases[] = {
      {"http://blob.example.com/acct", "a2V5", "", false},
      {"http://blob.example.com/acct", "", "?sv=1&sig=x", false},
      {"http://127.0.0.1:10000/acct", "a2V5", "", true},
      {"http://localhost:10000/acct", "", "sv=1&sig=x", true},
      {"http://blob.example.com/acct", "", "", true},  // anonymous: nothing to protect
      {"https://blob.example.com/acct", "a2V5", "", true},
  };
  for (const Case& c : cases) {
    AzClientConfig cfg;
    cfg.account = "acct";
    cfg.endpoint = c.endpoint;
    cfg.accountKey = c.key;
    cfg.sasToken = c.sas;
    // There is no transport behind this one, so each request has to meet an injected fault. Ten
    // are armed although one request at most is expected.
    auto transport = std::make_shared<http::FaultInjectingTransport>(nullptr);
    http::InjectedFault refused;
    refused.error = http::TransportError::Connect;
    transport->Inject(refused, 10);
    cfg.transportOverride = transport;
    AzBlobClient client(cfg);
    EXPECT_EQ(client.usable(), c.usable) << c.endpoint << " key=" << c.key << " sas=" << c.sas;
    CallOptions once;
    // One attempt and no more, so that a request that gets out is counted exactly once below.
    once.retry = &NoRetry::Instance();
    auto r = client.ListContainers("", once);
    ASSERT_FALSE(r.ok());
    // The error tells who ended the call: "connect" is the injected fault, so the request reached
    // the transport, while "InsecureTransport" is the client's own refusal, with no request made.
    EXPECT_EQ(r.error().code, c.usable ? "connect" : "InsecureTransport");
    EXPECT_EQ(transport->requests(), c.usable ? 1 : 0);
  }
}

// Answers every request with a fixed reply and keeps the last request.
class CapturingTransport final : public http::HttpTransport {
 public:
  // What Perform returns, status 200 and no body unless a test changes it before the call.
  http::HttpResponse reply = Reply(200);
  // A copy of the whole request, overwritten by the next one. No lock guards it, so a test should
  // make one call at a time.
  http::HttpRequest last;
  http::HttpResponse Perform(const http::HttpRequest& request) override {
    last = request;
    return reply;
  }
  // Compares names exactly, case included, and returns null when there is no match. The pointer
  // leads into last and is good until the next request.
  const std::string* Header(const std::string& name) const {
    for (const auto& h : last.headers)
      if (h.first == name) return &h.second;
    return nullptr;
  }
};

TEST(AzClientSetUp, AKeyBeatsATokenAndATokenIsAppendedAsGiven) {
  struct Case {
    const char* key;
    const char* sas;
    bool signs;
    const char* urlTail;
  } cases[] = {
      {"a2V5", "?sv=1&sig=abc", true, "/c/b?comp=metadata"},
      {"", "?sv=1&sig=abc", false, "/c/b?comp=metadata&sv=1&sig=abc"},
      {"", "sv=1&sig=abc", false, "/c/b?comp=metadata&sv=1&sig=abc"},
      {"", "", false, "/c/b?comp=metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key=") + c.key + " sas=" + c.sas);
    AzClientConfig cfg;
    cfg.account = "acct";
    cfg.accountKey = c.key;
    cfg.sasToken = c.sas;
    auto transport = std::make_shared<CapturingTransport>();
    cfg.transportOverride = transport;
    AzBlobClient client(cfg);
    // This operation already has a query, "comp=metadata", so a token has to be joined with "&". A
    // leading "?" on the token must go, which is why the second and third rows expect the same
    // URL.
    ASSERT_TRUE(client.SetBlobMetadata("c", "b", {{"K", "v"}}).ok());
    const std::string& url = transport->last.url;
    EXPECT_EQ(url.rfind("https://acct.blob.core.windows.net", 0), 0u) << url;
    // Compares the end of the URL, so anything left over after the expected tail fails. In the
    // first row this shows that the token is not sent when a key signs.
    EXPECT_EQ(url.substr(url.size() - std::string(c.urlTail).size()), c.urlTail) << url;
    const std::string* auth = transport->Header("Authorization");
    EXPECT_EQ(auth != nullptr, c.signs);
    if (auth) {
      EXPECT_EQ(auth->rfind("SharedKey acct:", 0), 0u);
    }
    ASSERT_NE(transport->Header("x-ms-version"), nullptr);
    EXPECT_EQ(*transport->Header("x-ms-version"), "2021-12-02");
    EXPECT_NE(transport->Header("x-ms-date"), nullptr);
  }
}

TEST(AzClientSetUp, ErrorsNeverCarryTheToken) {
  AzClientConfig cfg;
  cfg.account = "acct";
  // The signature holds an encoded plus, "%2B". The reply below quotes it both in that form and
  // decoded as "+", so masking the token's literal text alone would miss the second.
  cfg.sasToken = "sv=1&sig=SECRET%2BSIG";
  auto transport = std::make_shared<CapturingTransport>();
  transport->reply = Reply(400, {{"x-ms-error-code", "CannotVerifyCopySource"}},
                           "<Error><Code>CannotVerifyCopySource</Code><Message>source "
                           "https://acct.blob.core.windows.net/c/s?sv=1&sig=SECRET%2BSIG is gone, "
                           "signature SECRET+SIG</Message></Error>");
  cfg.transportOverride = transport;
  AzBlobClient client(cfg);
  auto r = client.CopyBlob({"c", "d", "c", "s"});
  ASSERT_FALSE(r.ok());
  // "SECRET" is common to both spellings, so one search covers them. The check after it shows that
  // the message was kept with a mark in place of the signature and not just dropped.
  EXPECT_EQ(r.error().Describe().find("SECRET"), std::string::npos) << r.error().Describe();
  EXPECT_NE(r.error().message.find("<redacted>"), std::string::npos);
}

// A call that ends before anything is sent still completes on the pool,
// never inside the caller's GetBlobAsync (the caller may hold a lock the
// completion takes), and exactly once.
TEST(AzClientSetUp, EarlyAsyncEndsCompleteOnThePool) {
  AzClientConfig cfg;
  cfg.account = "acct";
  // Has neither a credential nor a transport of its own, which is fine because both cases end
  // before a request is made.
  AzBlobClient client(cfg);
  CancellationSource cancelled;
  cancelled.Cancel();
  struct Case {
    const char* what;
    std::string blob;
    bool cancel;
    const char* code;
  } cases[] = {{"cancelled before the start", "b", true, "Cancelled"},
               {"refused name", std::string(1025, 'n'), false, "InvalidBlobName"}};
  for (const Case& c : cases) {
    // The callback writes to these locals by reference, so the loop body must not end while it may
    // still run. The waits below see to that.
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> ranOn{};
    std::string code;  // written before calls is bumped, read after
    GetBlobRequest r;
    r.container = "c";
    r.blob = c.blob;
    CallOptions o;
    if (c.cancel) o.cancel = cancelled.Token();
    client.GetBlobAsync(r, o, [&](AzOutcome<GetBlobResult> out) {
      ranOn = std::this_thread::get_id();
      code = out.ok() ? "" : out.error().code;
      ++calls;
    });
    // Waits up to 30 s, 3000 rounds of 10 ms, for the client to have nothing in flight. The
    // callback's count is waited for separately, so the test does not depend on which of the two
    // changes first.
    for (int i = 0; i < 3000 && client.AsyncInFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client.AsyncInFlight(), 0u) << c.what;
    for (int i = 0; i < 3000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(calls.load(), 1) << c.what;
    // The completion ran on a thread other than the caller's. Had it run inside GetBlobAsync, both
    // ids would be the same.
    EXPECT_NE(ranOn.load(), std::this_thread::get_id()) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
}

}  // namespace
}  // namespace tavo::az
