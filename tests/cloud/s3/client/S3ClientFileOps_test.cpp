// The single-object operations and batch deletes against canned answers:
// attempt budgets of the named policies, the server-given wait, the errno
// table, local refusals, keys, the ETag layout arithmetic and the passes
// of a batch delete.
#include "cloud/s3/client/S3ClientFileOps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/CloudUri.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/RetryExponential.h"
#include "tests/support/CannedS3ClientTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"

namespace tavo::test {
namespace {

// Answers each request of the client from a handler that gets the request and its index, counted
// from 0, so a case can script a run of failures and count what was sent. KeysIn and EveryKeyFails
// read the XML body of a DeleteObjects request; the first counts its keys, the second turns each
// into a reported error. The fixture replaces the global retry hooks with SilentHooks, which
// records the waits and log lines instead of sleeping, so a budget of 64 attempts runs at once.
// The cases without the fixture call the key, layout and Retry-After helpers directly.
int KeysIn(const http::HttpRequest& request) {
  std::string body = CannedBodyOf(request);
  int n = 0;
  for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) ++n;
  return n;
}

// The DeleteObjects answer reporting every key of the request with code.
http::HttpResponse EveryKeyFails(const http::HttpRequest& request, const std::string& code) {
  std::string body = CannedBodyOf(request), errors;
  for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) {
    size_t end = body.find("</Key>", at);
    // 5 is the length of the opening Key tag: for the key k1 with its tag at 0, the end is 7 and
    // the key is the 2 characters from 5. It goes back still escaped, so the answer stays valid
    // XML.
    errors += "<Error><Key>" + body.substr(at + 5, end - at - 5) + "</Key><Code>" + code +
              "</Code><Message>no</Message></Error>";
  }
  http::HttpResponse r;
  // The request as a whole succeeds and only the body reports failures, which exercises the
  // per-key retry of the batch delete and not the retry of a failed request.
  r.status = 200;
  r.body = "<DeleteResult>" + errors + "</DeleteResult>";
  return r;
}

struct SilentHooks : RetryHooks {
  std::vector<int> sleeps;
  std::vector<std::string> lines;
  void Sleep(int ms) override { sleeps.push_back(ms); }
  void Log(const char* text) override { lines.emplace_back(text); }
};

class S3FileOpsCanned : public CannedS3ClientTest {
 protected:
  void SetUp() override { SetDefaultRetryHooksForTesting(&hooks_); }
  void TearDown() override { SetDefaultRetryHooksForTesting(nullptr); }

  SilentHooks hooks_;
};

// Each operation's attempt budget against a server that keeps failing, and
// the errno of the failure.
TEST_F(S3FileOpsCanned, AttemptBudgetsAndErrno) {
  using Op = std::function<int(const std::shared_ptr<S3Client>&)>;
  const CLOUDURI f = At("dir/", "f");
  struct Case {
    const char* what;
    long status;
    Op op;
    // Requests sent, the first try included. With a 503 rm sends 32, or 64 under 0x40, and a short
    // create 2, while a refusal such as 403 or a failed create condition stops after 1.
    size_t attempts;
    // For a create-if-absent both 412 and 409 become EEXIST; without the condition a 412 is an
    // ordinary failure, tried twice and reported as EIO.
    int error;
  } cases[] = {
      {"create, short", 503, [&](auto& c) { return S3ClientFileOps::CreateEmptyFile(c, f, false, false); }, 2, EIO},
      {"create, long", 503, [&](auto& c) { return S3ClientFileOps::CreateEmptyFile(c, f, true, false); }, 64, EIO},
      {"create if absent, exists", 412,
       [&](auto& c) { return S3ClientFileOps::CreateEmptyFile(c, f, true, true); }, 1, EEXIST},
      {"create if absent, conflict", 409,
       [&](auto& c) { return S3ClientFileOps::CreateEmptyFile(c, f, true, true); }, 1, EEXIST},
      {"create, 412 without the condition", 412,
       [&](auto& c) { return S3ClientFileOps::CreateEmptyFile(c, f, false, false); }, 2, EIO},
      {"read", 503, [&](auto& c) { return S3ClientFileOps::GetFileContent(c, f, 0).status; }, 1, EIO},
      {"read, long", 503, [&](auto& c) { return S3ClientFileOps::GetFileContent(c, f, 0x40).status; }, 64, EIO},
      {"rm", 503, [&](auto& c) { return S3ClientFileOps::Rm(c, f, 0); }, 32, EIO},
      {"rm, long", 503, [&](auto& c) { return S3ClientFileOps::Rm(c, f, 0x40); }, 64, EIO},
      {"rm, denied", 403, [&](auto& c) { return S3ClientFileOps::Rm(c, f, 0x40); }, 1, EACCES},
      {"rmdir, no bucket", 404, [&](auto& c) { return S3ClientFileOps::RmDir(c, f, 0); }, 1, ENOENT},
      {"mkdir", 503, [&](auto& c) { return S3ClientFileOps::Mkdir(c, f, false); }, 2, EIO},
      {"etags", 503, [&](auto& c) { return S3ClientFileOps::ProcessETags(c, f, 0).parts; }, 1, EIO},
      {"etags, denied", 403, [&](auto& c) { return S3ClientFileOps::ProcessETags(c, f, 0).parts; }, 1, EACCES},
      {"exists, no bucket", 404, [&](auto& c) { return S3ClientFileOps::FileExists(c, f, false); }, 1, ENOENT},
  };
  for (const Case& c : cases) {
    long status = c.status;
    auto client = ClientAnswering([status](const http::HttpRequest&, int) { return CannedStatus(status); });
    // Cleared so that a value left by the case before cannot pass the check.
    errno = 0;
    EXPECT_EQ(c.op(client), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    EXPECT_EQ(Sent(), c.attempts) << c.what;
  }
}

// A 429 with Retry-After: 2 waits 2000 ms instead of the policy's delay,
// and that wait is one of the attempts.
TEST_F(S3FileOpsCanned, ServerGivenWaitReplacesTheDelayAndCounts) {
  auto client = ClientAnswering([](const http::HttpRequest&, int index) {
    // Indexes 0 to 30 get the 429, so the success comes on attempt 32, the last that Rm has; one
    // more 429 would make it fail.
    return index < 31 ? CannedStatus(429, {{"retry-after", "2"}}) : CannedStatus(204);
  });
  EXPECT_EQ(S3ClientFileOps::Rm(client, At("dir/", "f"), 0), 0);
  EXPECT_EQ(Sent(), 32u);
  ASSERT_FALSE(hooks_.lines.empty());
  EXPECT_EQ(hooks_.lines[0], "S3ClientFileOps::Rm::DeleteObject: Retrying after 2000ms (2 of 32), cooldown overridden by caller");
  EXPECT_EQ(hooks_.sleeps, std::vector<int>(31, 2000));

  // A 429 without the header keeps the policy's back-off.
  hooks_.lines.clear();
  client = ClientAnswering(
      [](const http::HttpRequest&, int index) { return index < 1 ? CannedStatus(429) : CannedStatus(204); });
  EXPECT_EQ(S3ClientFileOps::Rm(client, At("dir/", "f"), 0), 0);
  ASSERT_EQ(hooks_.lines.size(), 1u);
  EXPECT_EQ(hooks_.lines[0].find("cooldown overridden"), std::string::npos);
}

// Nothing is sent for a key that would address the bucket itself, or by a
// client that has no protocol client.
TEST_F(S3FileOpsCanned, LocalRefusals) {
  // The transport would answer 200 to whatever it got, so a -1 with nothing sent shows that the
  // refusal is made locally.
  auto client = ClientAnswering([](const http::HttpRequest&, int) { return CannedStatus(200); });
  const CLOUDURI root = At("/", "");
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::Rm(client, root, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(S3ClientFileOps::CreateFile(client, At("", ""), "x", false, false), -1);
  EXPECT_EQ(S3ClientFileOps::Mkdir(client, root, false), -1);
  EXPECT_EQ(S3ClientFileOps::GetFileContent(client, root, 0).status, -1);
  EXPECT_EQ(Sent(), 0u);

  LogCapture log;
  std::shared_ptr<S3Client> unusable;  // what a failed lookup hands out
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::Rm(unusable, At("dir/", "f"), 0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(S3ClientFileOps::FileExists(unusable, At("dir/", "f"), false), -1);
  // A batch reports by list and not by -1: with no client it returns its locations as failed, in
  // the form bucket/key.
  EXPECT_EQ(S3ClientFileOps::BatchRemoveBucketObjects(unusable, "bucket", {At("/", "top")}),
            std::vector<std::string>{"bucket/top"});
  EXPECT_TRUE(log.Contains("[Rm] S3 client unavailable"));
  EXPECT_TRUE(log.Contains("[FileExists] S3 client unavailable"));
  EXPECT_TRUE(log.Contains("[BatchRemoveBucketObjects] S3 client unavailable"));
}

// A customer key in AWS_S3OPTIONS never travels over plain http to a host
// that is not loopback.
TEST_F(S3FileOpsCanned, CustomerKeyStaysOffPlainHttp) {
  transport_ = std::make_shared<CannedTransport>([](const http::HttpRequest&, int) { return CannedStatus(200); });
  sandbox_.UseTransport(transport_);
  // The client is built from a stored credential file instead of by ClientAnswering because the
  // refusal depends on the endpoint: plain http to a host that is not loopback.
  std::string path = store_.ImportCredentialFile(
      "s3", "far", "aws_access_key_id = AK\naws_secret_access_key = SK\nendpoint = http://s3.example.com\npathstyle\n");
  PairingFields fields;
  fields.credpath = path;
  store_.PairBucket("s3", "far", fields);
  std::string uri = "s3://far/k";
  auto client = std::make_shared<S3Client>(ParseS3Uri(uri), false);
  // Without a protocol client the read would fail for that reason alone, and the case would say
  // nothing about the key.
  ASSERT_TRUE(client->GetSdkClient());
  CLOUDURI f = At("dir/", "f");
  f.bucket = "far";
  SetS3OptionsOverride("--sse-read-c AES256 --sse-read-c-key " + std::string(32, 'k'));
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::GetFileContent(client, f, 0).status, -1);
  EXPECT_EQ(errno, EINVAL);
  SetS3OptionsOverride(std::nullopt);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(S3ClientFileOps::GetFileContent(client, f, 0).status, 0) << "without the key the read goes";
}

TEST(S3ObjectKeys, RootFormAndMarkers) {
  struct Case {
    const char* prefix;
    const char* name;
    // The prefix / stands for the bucket root and adds nothing to the key: / and f give f. The
    // root with no name gives the empty key, which the operations above refuse to send.
    const char* key;
    // A directory key ends in a slash, added only where it is missing: dir/sub/ stays as it is,
    // and the empty key stays empty instead of becoming /.
    const char* directory;
  } cases[] = {
      {"/", "f", "f", "f/"},       {"dir/", "f", "dir/f", "dir/f/"}, {"dir/", "", "dir/", "dir/"},
      {"dir/", "sub/", "dir/sub/", "dir/sub/"}, {"/", "top", "top", "top/"}, {"/", "", "", ""},
  };
  for (const Case& c : cases) {
    CLOUDURI uri;
    uri.prefix = c.prefix;
    uri.name = c.name;
    EXPECT_EQ(S3ObjectKey(uri), c.key) << c.prefix << c.name;
    EXPECT_EQ(S3DirectoryKey(uri), c.directory) << c.prefix << c.name;
  }
}

TEST(S3PartLayout, FromETagAndSize) {
  struct Case {
    const char* etag;
    uint64_t size;
    // The number after the dash in the ETag is the part count the layout starts from, not always
    // the one returned: 3 parts in 3 MiB become one part of 5 MiB, the least S3 takes for a part
    // that is not the last. A count that is 0, missing or not a number gives -1.
    int parts;
    uint64_t partSize;
  } cases[] = {
      {"\"abc\"", 7, 1, 7},
      {"\"abc-2\"", 10485760, 2, 6291456},
      {"\"abc-3\"", 3145728, 1, 5242880},
      {"\"abc-0\"", 3145728, -1, 0},
      {"\"abc-x\"", 3145728, -1, 0},
      {"\"abc-\"", 3145728, -1, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    PartLayout layout = S3ClientFileOps::PartLayoutFromETag(c.etag, c.size);
    EXPECT_EQ(layout.parts, c.parts) << c.etag;
    EXPECT_EQ(layout.partSize, c.partSize) << c.etag;
    if (c.parts == -1) {
      EXPECT_EQ(errno, EINVAL) << c.etag;
    }
  }
}

TEST(S3RetryAfter, ValuesAndHook) {
  EXPECT_EQ(ParseRetryAfter("120"), 120);
  EXPECT_EQ(ParseRetryAfter(" 7"), 7);
  EXPECT_EQ(ParseRetryAfter("5abc"), 5);
  EXPECT_EQ(ParseRetryAfter("soon"), -1);
  char date[64];
  // A date is turned into the seconds left until then. It is written in GMT, as HTTP requires, and
  // the tolerance of 1 covers a clock tick between here and the parse.
  time_t later = time(nullptr) + 90;
  struct tm tm;
  gmtime_r(&later, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_NEAR(static_cast<double>(ParseRetryAfter(date)), 90.0, 1.0);

  s3::S3Error error;
  error.httpStatus = 429;
  EXPECT_EQ(RetryAfterDelayMs(error), -1) << "no header";
  error.headers["retry-after"] = "2";
  EXPECT_EQ(RetryAfterDelayMs(error), 2000);
  error.headers["retry-after"] = "soon";
  EXPECT_EQ(RetryAfterDelayMs(error), -1);
  error.headers["retry-after"] = "2";
  error.httpStatus = 503;
  EXPECT_EQ(RetryAfterDelayMs(error), 2000) << "a busy server's wait counts as a throttle's";
  error.httpStatus = 500;
  EXPECT_EQ(RetryAfterDelayMs(error), -1) << "only a 429 or 503 sets the wait";
}

// 2500 keys go in three requests of 1000, 1000 and 500, in order.
TEST_F(S3FileOpsCanned, BatchDeleteInThousands) {
  auto client = ClientAnswering([](const http::HttpRequest&, int) {
    http::HttpResponse r;
    r.status = 200;
    r.body = "<DeleteResult></DeleteResult>";
    return r;
  });
  std::vector<CLOUDURI> locations;
  for (int i = 0; i < 2500; ++i) locations.push_back(At(i == 0 ? "/" : "dir/", "k" + std::to_string(i)));
  EXPECT_TRUE(S3ClientFileOps::BatchRemoveBucketObjects(client, "bucket", locations).empty());
  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(KeysIn(requests[0]), 1000);
  EXPECT_EQ(KeysIn(requests[1]), 1000);
  EXPECT_EQ(KeysIn(requests[2]), 500);
  std::string first = CannedBodyOf(requests[0]);
  EXPECT_NE(first.find("<Key>k0</Key>"), std::string::npos) << "the root form is dropped";
  EXPECT_LT(first.find("<Key>dir/k1</Key>"), first.find("<Key>dir/k2</Key>"));
  EXPECT_TRUE(S3ClientFileOps::BatchRemoveBucketObjects(client, "bucket", {}).empty());
  EXPECT_EQ(transport_->Requests().size(), 3u) << "nothing to delete, nothing sent";
}

// A key that keeps failing is retried in passes until the policy's limit:
// 33 requests for an ordinary error, 65 once the server throttled.
TEST_F(S3FileOpsCanned, BatchDeletePassesUntilTheLimit) {
  // 33 is the first request and 32 repeats, 65 the first and 64. An AccessDenied for one key
  // inside a 200 answer is retried, unlike the 403 that ends an Rm at once.
  for (auto [code, requests] : {std::pair<std::string, size_t>{"AccessDenied", 33}, {"TooManyRequests", 65}}) {
    // The code is copied by an init-capture because a structured binding cannot be captured
    // directly before C++20.
    auto client = ClientAnswering(
        [code = code](const http::HttpRequest& request, int) { return EveryKeyFails(request, code); });
    LogCapture log;
    auto failed = S3ClientFileOps::BatchRemoveBucketObjects(client, "bucket", {At("dir/", "stuck")});
    EXPECT_EQ(failed, std::vector<std::string>{"bucket/dir/stuck"}) << code;
    EXPECT_EQ(Sent(), requests) << code;
    EXPECT_EQ(log.Count("Failed to delete bucket/dir/stuck Message: 'no' - Adding to failed for retry"),
              static_cast<int>(requests))
        << code;
    // The key gets one more line at the end, without the retry text; subtracting the retry lines
    // leaves just that one.
    EXPECT_EQ(log.Count("Failed to delete bucket/dir/stuck") - log.Count("Adding to failed"), 1) << code;
  }
}

// A request that fails as a whole sends only its own keys again.
TEST_F(S3FileOpsCanned, BatchDeleteRetriesOnlyTheFailedRequest) {
  auto client = ClientAnswering([](const http::HttpRequest&, int index) {
    // Index 0 carries the first 1000 keys and is lost in transport; index 1 carries the other 500
    // and succeeds, so the third request must hold the first 1000 alone, in the same order.
    if (index == 0) {
      http::HttpResponse reset;
      reset.error = http::TransportError::Io;
      return reset;
    }
    http::HttpResponse r;
    r.status = 200;
    r.body = "<DeleteResult></DeleteResult>";
    return r;
  });
  std::vector<CLOUDURI> locations;
  for (int i = 0; i < 1500; ++i) locations.push_back(At("dir/", "k" + std::to_string(i)));
  EXPECT_TRUE(S3ClientFileOps::BatchRemoveBucketObjects(client, "bucket", locations).empty());
  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(KeysIn(requests[2]), 1000);
  EXPECT_EQ(CannedBodyOf(requests[2]), CannedBodyOf(requests[0]));
}

}  // namespace
}  // namespace tavo::test
