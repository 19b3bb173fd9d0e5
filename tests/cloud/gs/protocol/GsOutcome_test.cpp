// The pure pieces of the GCS layer: status codes of HTTP answers and
// transport failures, the retry policy's decisions, the connection pool
// size, where bearer tokens may go, and how names reach the URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/gs/protocol/GsJson.h"
#include "cloud/gs/protocol/GsProtocolClient.h"

namespace tavo::gs {
namespace {

// Each row sets nothing but the status, so the code and the retry flag must follow from it with no
// body to help. The codes are plain numbers to pin the enum's values as well as the mapping;
// several statuses share one, as 404 and 410 give 5, and 304 and 412 give 9.
TEST(GsOutcome, HttpStatusesGiveTheCanonicalCodes) {
  struct Case {
    long status;
    int code;
    bool retryable;
  } cases[] = {{400, 3, false}, {401, 16, false}, {403, 7, false}, {404, 5, false}, {410, 5, false},
               {408, 4, true},  {504, 4, true},   {409, 10, false}, {304, 9, false}, {412, 9, false},
               {416, 11, false}, {429, 8, true},  {499, 1, false},  {500, 13, true}, {501, 12, true},
               {502, 14, true}, {503, 14, true}};
  for (const auto& c : cases) {
    http::HttpResponse r;
    r.status = c.status;
    GsError e = ErrorFromResponse(r);
    EXPECT_EQ(static_cast<int>(e.code), c.code) << c.status;
    // Checked apart from the code because neither follows from the other rule in use: 409 gives
    // code 10, not retryable here, although IsRetryablePartWriteCode accepts 10.
    EXPECT_EQ(e.retryable, c.retryable) << c.status;
    EXPECT_EQ(e.httpStatus, c.status);
  }
}

TEST(GsOutcome, TransportFailuresAndTheServiceErrorJson) {
  struct Case {
    http::TransportError error;
    GsCode code;
    bool retryable;
  } cases[] = {{http::TransportError::Io, GsCode::Unavailable, true},
               {http::TransportError::Connect, GsCode::Unavailable, true},
               {http::TransportError::Timeout, GsCode::DeadlineExceeded, true},
               {http::TransportError::Cancelled, GsCode::Cancelled, false}};
  for (const auto& c : cases) {
    http::HttpResponse r;
    r.error = c.error;
    GsError e = ErrorFromResponse(r);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable);
    // No HTTP answer arrived, so the status stays 0 and the code comes from the transport error
    // alone.
    EXPECT_EQ(e.httpStatus, 0);
  }
  http::HttpResponse r;
  r.status = 412;
  r.body = R"({"error":{"code":412,"message":"Precondition failed","errors":[{"reason":"conditionNotMet"}]}})";
  GsError e = ErrorFromResponse(r);
  EXPECT_EQ(e.reason, "conditionNotMet");
  EXPECT_EQ(e.message, "Precondition failed");
  // The user's line carries the status and the service's message.
  EXPECT_EQ(e.FailureText(), "Error 412: Precondition failed");
  // The status is still 412 from above; a body that does not parse leaves the message to be built
  // from the status.
  r.body = "<html>not json</html>";
  EXPECT_EQ(ErrorFromResponse(r).message, "HTTP 412");
}

// Walks the whole range 0 to 16, so a code added to or dropped from the predicate fails here. Code
// 8 stays out, though a 429 answer, which maps to it, is marked retryable.
TEST(GsOutcome, PartWritesRetryTheTransientCodesOnly) {
  for (int c = 0; c <= 16; ++c) {
    bool expected = c == 1 || c == 2 || c == 4 || c == 10 || c == 13 || c == 14 || c == 15;
    EXPECT_EQ(IsRetryablePartWriteCode(static_cast<GsCode>(c)), expected) << c;
  }
}

TEST(GsRetryPolicy, OneTransientFailureIsToleratedAndRetryAfterIsBounded) {
  GsRetryPolicy policy;  // the defaults: one failure, 0 to 100 ms
  GsError e;
  e.retryable = true;
  // The second argument counts failures so far, starting at 1: the first is within the tolerance
  // of one and waits 0 ms, the second ends the retries.
  EXPECT_EQ(policy.NextDelay(e, 1), std::chrono::milliseconds(0));
  EXPECT_EQ(policy.NextDelay(e, 2), std::nullopt);
  e.retryable = false;
  EXPECT_EQ(policy.NextDelay(e, 1), std::nullopt);

  GsRetrySettings s;
  s.maxTransientFailures = 5;
  s.initialDelay = std::chrono::milliseconds(50);
  s.maxServerDelay = std::chrono::milliseconds(2000);
  GsRetryPolicy longer(s);
  e.retryable = true;
  // Each further failure multiplies the delay: 50 ms becomes 60 at the second. The fifth would
  // reach 50 x 1.2^4, about 103.7 ms, and is held to the default ceiling of 100.
  EXPECT_EQ(longer.NextDelay(e, 2), std::chrono::milliseconds(60));   // x1.2
  EXPECT_EQ(longer.NextDelay(e, 5), std::chrono::milliseconds(100));  // the largest delay
  // The server's wait is in seconds and has its own bound: 3600 s is cut to maxServerDelay, 2000
  // ms, while 1 s passes as 1000 ms, above the 100 ms ceiling of the computed delays.
  e.headers["retry-after"] = "3600";
  EXPECT_EQ(longer.NextDelay(e, 1), std::chrono::milliseconds(2000));
  e.headers["retry-after"] = "1";
  EXPECT_EQ(longer.NextDelay(e, 1), std::chrono::milliseconds(1000));
}

TEST(GsTypes, RandomNamesAreSixteenLowerCaseLetters) {
  std::string a = RandomObjectName("p/"), b = RandomObjectName("p/");
  // Two characters of prefix and sixteen letters; the search below starts at index 2 because the
  // prefix's slash is not a letter.
  ASSERT_EQ(a.size(), 18u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 2), std::string::npos);
}

// The host has to match as a whole, since 127.0.0.1.evil.example merely begins like a loopback
// address. Loopback does not excuse the scheme either: ftp is refused there.
TEST(GsCredentials, BearerTokensGoOverHttpsOrToLoopbackOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://oauth2.googleapis.com/token", true}, {"http://127.0.0.1:8080/token", true},
               {"http://localhost/x", true},                  {"http://[::1]:9/x", true},
               {"http://storage.example.com/x", false},       {"http://127.0.0.1.evil.example/x", false},
               {"ftp://127.0.0.1/x", false}};
  for (const auto& c : cases) EXPECT_EQ(BearerTokenAllowed(c.url), c.allowed) << c.url;
}

TEST(GsNames, AnObjectNameIsOneEncodedSegment) {
  // A slash in the name becomes %2F, or it would split the path. A space becomes %20 and a real
  // plus %2B, so the two stay distinct.
  EXPECT_EQ(GsProtocolClient::ObjectPath("/storage/v1", "bk", "a/b c+%#?~.txt"),
            "/storage/v1/b/bk/o/a%2Fb%20c%2B%25%23%3F~.txt");
  // Non-ASCII text is escaped byte by byte, four UTF-8 bytes giving four escapes.
  EXPECT_EQ(GsProtocolClient::ObjectPath("", "bk", "\xF3\xBB\xBE\x80"), "/b/bk/o/%F3%BB%BE%80");  // U+FBF80
}

TEST(GsJson, TimesAndDecimalStrings) {
  EXPECT_EQ(Rfc3339ToMs("1970-01-01T00:00:01.250Z"), 1250);
  // The offset is subtracted: one o'clock at +01:00 is midnight UTC, hence 0. Unreadable text also
  // gives 0.
  EXPECT_EQ(Rfc3339ToMs("1970-01-01T01:00:00.000+01:00"), 0);
  EXPECT_EQ(Rfc3339ToMs("garbage"), 0);
  ObjectMetadata m;
  // The 64-bit numbers arrive as JSON strings; the size of 5000000000 is chosen above 4294967295,
  // so a 32-bit step on the way would show.
  ASSERT_TRUE(ParseObject(
      nlohmann::json::parse(R"({"name":"n","generation":"1700000000123456","metageneration":"3","size":"5000000000"})"),
      &m));
  EXPECT_EQ(m.generation, 1700000000123456);
  EXPECT_EQ(m.metageneration, 3);
  EXPECT_EQ(m.size, 5000000000u);
}

// Three results are kept apart: the token, an empty one for a complete object without the key, and
// nullopt for a reply that is cut off, not an object, or holds a token that is not a string.
TEST(GsJson, TheNextPageTokenIsFoundAtTheTopLevelOnly) {
  struct Case {
    const char* reply;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"kind":"storage#objects","nextPageToken":"abc","items":[]})", "abc"},
      {R"({"items":[{"name":"x","metadata":{"nextPageToken":"inner"}}],"nextPageToken":"outer"})", "outer"},
      {R"({"items":[{"name":"x","metadata":{"nextPageToken":"inner"}}]})", ""},
      {R"({"prefixes":["a\"b/","nextPageToken"],"kind":"nextPageToken"})", ""},   // values, not keys
      {R"({"items":[{"name":"q\"}, \"nextPageToken\": \"no"}]})", ""},         // inside a name
      {" {\n \"nextPageToken\" :\t\"Cg\\u003d\\u003d\" }", "Cg=="},      // blanks, escapes undone
      {R"({})", ""},
      {R"({"items":[{"name":"x"})", std::nullopt},                            // cut off
      {R"({"nextPageToken":"unterminated})", std::nullopt},
      {R"({"nextPageToken":null})", std::nullopt},
      {R"([{"nextPageToken":"a"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PeekNextPageToken(c.reply), c.token) << c.reply;
}

// Answers every request with 404 and counts them.
struct CountingTransport : http::HttpTransport {
  int requests = 0;
  http::HttpResponse Perform(const http::HttpRequest&) override {
    ++requests;
    http::HttpResponse r;
    // 404 is not retryable, so a call that gets through adds exactly one to the count.
    r.status = 404;
    return r;
  }
};

TEST(GsRequests, TlsVerificationCannotBeTurnedOff) {
  GsClientConfig cfg;
  cfg.transport.verifyTls = false;
  cfg.transportOverride = std::make_shared<CountingTransport>();
  // The config is read back from the client, which shows the values in force after construction,
  // not those passed in.
  EXPECT_TRUE(GsProtocolClient(cfg).config().transport.verifyTls);
  EXPECT_EQ(GsProtocolClient(cfg).config().transport.stallTimeoutMs, 30000);
}

TEST(GsRequests, LocalRefusalsSendNothing) {
  // The test keeps its own pointer so that it can read the count after the client has been given
  // the transport.
  auto counting = std::make_shared<CountingTransport>();
  GsClientConfig cfg;
  cfg.endpoint = "http://127.0.0.1:1";
  cfg.transportOverride = counting;
  GsProtocolClient client(cfg);
  // 1024 bytes is the longest name accepted. This request does go out, which proves that the
  // counter works before the refusals below rely on it.
  EXPECT_EQ(client.GetObjectMetadata("bk", std::string(1024, 'a')).code(), GsCode::NotFound);
  ASSERT_EQ(counting->requests, 1);
  EXPECT_EQ(client.GetObjectMetadata("bk", std::string(1025, 'a')).code(), GsCode::InvalidArgument);
  EXPECT_EQ(client.GetObjectMetadata("bk", "").code(), GsCode::InvalidArgument);
  ComposeRequest compose;
  compose.bucket = "bk";
  compose.destination = "d";
  // One more than the 32 sources GCS allows in a compose.
  compose.sources.resize(33, ComposeSource{"s", 0, std::nullopt});
  EXPECT_EQ(client.ComposeObject(compose).code(), GsCode::InvalidArgument);
  ResumableSession session{"http://127.0.0.1:1/upload", {}};
  // GCS takes chunks in multiples of 256 KiB, except for the last one of an upload; 100 bytes is
  // not such a multiple.
  std::string data(100, 'x');
  EXPECT_EQ(client.UploadChunk(session, 0, data.data(), data.size()).code(), GsCode::InvalidArgument);
  // Still the single request of the 1024-byte name: the four refusals after it never reached the
  // transport.
  EXPECT_EQ(counting->requests, 1);
}

}  // namespace
}  // namespace tavo::gs
