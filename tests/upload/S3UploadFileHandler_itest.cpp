// S3 uploads on moto and the RADOS gateway, through the fault proxy: the
// requests a small and a two-part file make, a large file written in small
// pieces, the observer table, the abort of an upload nobody closed, and the
// faults an upload must survive (or report at close).
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "upload/S3UploadFileHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3/client/S3RequestOptions.h"
#include "common/RetryExponential.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/upload/ShortenedObjectCases.h"
#include "upload/PendingUpload.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kPart = 5 * kMiB;

struct ObservedCall {
  bool before;
  std::string uri;
  int kind;
  uint64_t bytes;
};
std::mutex observedMutex;
std::vector<ObservedCall> observed;

void RecordBefore(const std::string& uri, int kind, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(observedMutex);
  observed.push_back({true, uri, kind, bytes});
}
void RecordAfter(const std::string& uri, int kind, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(observedMutex);
  observed.push_back({false, uri, kind, bytes});
}

class ObservedTarget : public UploadTarget {
 public:
  const UploadObserverTable* Observers() override { return &table_; }

 private:
  UploadObserverTable table_{&RecordBefore, &RecordAfter};
};

class S3Upload : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    cache_ = MakeTestWriteCache();
  }

  void TearDown() override {
    cache_.reset();
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
  }

  // existingSize: the writer opened an object of that size and keeps its
  // content.
  std::shared_ptr<S3UploadFileHandler> Handler(const std::string& key, std::shared_ptr<UploadTarget> target = nullptr,
                                               uint64_t existingSize = 0) {
    S3UploadFileHandler::Params params;
    params.keepContent = existingSize > 0;
    params.initialSize = existingSize;
    params.client = bucketClient_;
    params.target = target;
    params.uri.scheme = "s3";
    params.uri.bucket = bucket_;
    params.uri.prefix = "/";
    params.uri.name = key;
    params.waitInClose = true;  // close reports the outcome
    params.cacheBytes = cache_->Pool().CacheBytes();
    return std::make_shared<S3UploadFileHandler>(params);
  }

  // Writes data in pieces of `piece` bytes through the registry, then closes.
  int Upload(const std::string& key, const std::string& data, uint64_t piece,
             std::shared_ptr<UploadTarget> target = nullptr) {
    auto handler = Handler(key, target);
    CLOUDURI uri;
    uri.bucket = bucket_;
    int id = cache_->Register(handler, uri);
    EXPECT_GE(id, 0);
    for (uint64_t at = 0; at < data.size(); at += piece) {
      uint64_t n = std::min<uint64_t>(piece, data.size() - at);
      if (cache_->Write(id, data.data() + at, at, n, at, nullptr, nullptr) != static_cast<int64_t>(n)) break;
    }
    return cache_->Close(id);
  }

  // The requests since the log was cleared, as "METHOD query" lines.
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& r : Requests()) lines.push_back(r["method"].get<std::string>() + " " + r["query"].get<std::string>());
    return lines;
  }
  int Count(const std::string& method, const std::string& queryPart) {
    int n = 0;
    for (const auto& r : Requests())
      n += r["method"] == method && r["query"].get<std::string>().find(queryPart) != std::string::npos;
    return n;
  }

  RecordingRetryHooks hooks_;
  std::unique_ptr<WriteCache> cache_;
};

TEST_P(S3Upload, OneByteIsOnePutObject) {
  EXPECT_EQ(Upload("one", "x", 1), 0);
  EXPECT_EQ(GetBody("one"), "x");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["query"], "");
  EXPECT_EQ(requests[0]["headers"].value("content-type", ""), "binary/octet-stream");
}

TEST_P(S3Upload, FullPartPlusOneByteIsATwoPartUpload) {
  std::string data = Pattern(kPart + 1, 7);
  EXPECT_EQ(Upload("two", data, kMiB), 0);
  EXPECT_EQ(GetBody("two"), data);
  EXPECT_EQ(Count("POST", "uploads"), 1) << "CreateMultipartUpload";
  EXPECT_EQ(Count("PUT", "partNumber=1&"), 1);
  EXPECT_EQ(Count("PUT", "partNumber=2&"), 1);
  EXPECT_EQ(Count("POST", "uploadId="), 1) << "CompleteMultipartUpload";
  std::vector<std::string> lines = RequestLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("POST uploadId="), std::string::npos) << "the completion comes last";
}

TEST_P(S3Upload, LargeFileInSmallWritesReadsBackByteExact) {
  std::string data = Pattern(200 * kMiB, 3);
  EXPECT_EQ(Upload("large", data, kMiB), 0);
  EXPECT_TRUE(GetBody("large") == data);
  // 29 parts of 5 MiB, then 10 MiB parts from the listed doubling at 30.
  EXPECT_EQ(Count("PUT", "partNumber="), 35);
}

TEST_P(S3Upload, ObserverSeesEveryPartBeforeAndAfter) {
  {
    std::lock_guard<std::mutex> lock(observedMutex);
    observed.clear();
  }
  auto target = std::make_shared<ObservedTarget>();
  std::string data = Pattern(kPart + 100, 5);
  EXPECT_EQ(Upload("watched", data, kMiB, target), 0);
  std::lock_guard<std::mutex> lock(observedMutex);
  ASSERT_EQ(observed.size(), 4u);
  uint64_t beforeBytes = 0;
  uint64_t afterBytes = 0;
  for (const ObservedCall& call : observed) {
    EXPECT_EQ(call.uri, "s3://" + bucket_ + "/watched");
    EXPECT_EQ(call.kind, 1);
    (call.before ? beforeBytes : afterBytes) += call.bytes;
  }
  EXPECT_EQ(beforeBytes, data.size());
  EXPECT_EQ(afterBytes, data.size());
}

TEST_P(S3Upload, HandlerNeverClosedAbortsItsUpload) {
  auto handler = Handler("unclosed");
  handler->AttachPool(&cache_->Pool(), nullptr, 4);
  ASSERT_EQ(handler->StartChunker(-1), 0);
  std::string data = Pattern(kPart + 1, 9);
  ASSERT_EQ(handler->Write(data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  for (int i = 0; i < 2000 && handler->CompletedPartCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(handler->CompletedPartCount(), 1u);
  handler.reset();
  EXPECT_EQ(Count("DELETE", "uploadId="), 1) << "AbortMultipartUpload";
  EXPECT_EQ(Count("POST", "uploadId="), 0) << "never completed";
  auto head = client_->HeadObject({bucket_, "unclosed", {}});
  EXPECT_FALSE(head.ok());
}

TEST_P(S3Upload, TransientFaultsLeaveByteExactObjects) {
  struct Case {
    const char* what;
    const char* fault;
  };
  const Case cases[] = {
      {"503 burst on UploadPart", R"({"kind":"status","status":503,"method":"PUT","query":"partNumber=","count":3})"},
      {"reset on UploadPart", R"({"kind":"reset","method":"PUT","query":"partNumber=","count":2})"},
      {"stall on UploadPart",
       R"({"kind":"stall","before_reply":true,"seconds":1,"method":"PUT","query":"partNumber=","count":1})"},
      {"503 on CreateMultipartUpload", R"({"kind":"status","status":503,"method":"POST","query":"uploads","count":1})"},
      {"500 on Complete", R"({"kind":"status","status":500,"method":"POST","query":"uploadId=","count":1})"},
      {"reset after Complete reached the server", R"({"kind":"reset","method":"POST","query":"uploadId=","count":1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string key = "fault" + std::to_string(n);
    std::string data = Pattern(2 * kPart + 17, 11 + n++);
    proxy_->Clear();
    proxy_->Inject(c.fault);
    EXPECT_EQ(Upload(key, data, kMiB), 0) << c.what;
    EXPECT_GE(nlohmann::json::parse(proxy_->Stats())["faults"].get<int>(), 1) << c.what << ": the fault fired";
    EXPECT_TRUE(GetBody(key) == data) << c.what;
  }
}

// A NoSuchUpload answer to the first completion attempt used to count as
// success: close returned 0 and the object was never made.
TEST_P(S3Upload, NoSuchUploadOnTheFirstCompletionIsNoSuccess) {
  proxy_->Inject(
      R"({"kind":"status","status":404,"code":"NoSuchUpload","method":"POST","query":"uploadId=","count":1})");
  std::string data = Pattern(kPart + 1, 19);
  EXPECT_EQ(Upload("nosuch", data, kMiB), 0);
  EXPECT_EQ(Count("POST", "uploadId="), 2) << "the completion was sent again";
  EXPECT_TRUE(GetBody("nosuch") == data);
}

// The server's wait replaces the back-off, but never beyond 20 s: a server
// must not hold a finishing thread without limit.
TEST_P(S3Upload, ThrottledCompletionWaitsWhatTheServerAsksUpToABound) {
  struct Case {
    const char* retryAfter;
    const char* logged;
  };
  const Case cases[] = {{"2", "Retrying after 2000ms"}, {"3600", "Retrying after 20000ms"}};
  int n = 0;
  for (const Case& c : cases) {
    proxy_->Clear();
    proxy_->Inject(std::string(R"({"kind":"status","status":429,"retry_after":")") + c.retryAfter +
                   R"(","method":"POST","query":"uploadId=","count":1})");
    std::string key = "throttled" + std::to_string(n);
    std::string data = Pattern(kPart + 1, 13 + n++);
    EXPECT_EQ(Upload(key, data, kMiB), 0);
    EXPECT_EQ(hooks_.Count(std::string("S3UploadFileHandler::FinalizeUpload::CompleteMultipartUpload: ") + c.logged),
              1)
        << c.retryAfter;
    EXPECT_TRUE(GetBody(key) == data);
  }
}

TEST_P(S3Upload, PersistentPartFailureAbortsAndCloseReportsIt) {
  Put("kept", "old content");
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":500,"method":"PUT","query":"partNumber=","count":1000})");
  std::string data = Pattern(2 * kPart, 17);
  errno = 0;
  EXPECT_EQ(Upload("kept", data, kMiB), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  EXPECT_EQ(Count("POST", "uploadId="), 0) << "never completed";
  EXPECT_GE(Count("DELETE", "uploadId="), 1) << "aborted";
  EXPECT_EQ(GetBody("kept"), "old content");
}

// What a writer hears of an upload that meets a fault, against what the
// bucket then holds, read straight from the server. Each key first holds
// old content of the new data's size, so an upload that never landed
// cannot pass for one that did. Before, a failed multipart start sent every
// part to a session that never existed, a completion answered "no such
// upload" twice counted as done because the old object had the same size,
// and a web page answering 200 to a PUT counted as a stored object. A lost
// completion reply is told from those by the object's ETag.
TEST_P(S3Upload, AnUploadLandsWholeOrItsWriterHearsItFailed) {
  enum Size { kSmall, kMultipart };
  enum Outcome { kLands, kFails, kFailsBeforeAnyPart };
  struct Case {
    const char* what;
    Size size;
    std::string fault;
    Outcome outcome;
    const char* logged = "";  // a retry line the case must show three times
    std::string then = "";    // a fault queued behind the first
  };
  const std::string start = R"("method":"POST","query":"uploads")";
  const std::string part2 = R"("method":"PUT","query":"partNumber=2&")";
  const std::string put = R"("method":"PUT","query":"")";
  auto status503 = [](int count, const std::string& where) {
    return R"({"kind":"status","status":503,"count":)" + std::to_string(count) + "," + where + "}";
  };
  const Case cases[] = {
      {"503 x3 on the multipart start", kMultipart, status503(3, start), kFailsBeforeAnyPart},
      {"503 x20 on the multipart start", kMultipart, status503(20, start), kFailsBeforeAnyPart},
      {"503 x65 on the multipart start", kMultipart, status503(65, start), kFailsBeforeAnyPart},
      {"503 x3 on a part", kMultipart, status503(3, part2), kLands},
      {"503 x20 on a part", kMultipart, status503(20, part2), kFails},
      {"503 x65 on a part", kMultipart, status503(65, part2), kFails},
      {"503 x3 on a small PUT", kSmall, status503(3, put), kLands},
      {"503 x20 on a small PUT", kSmall, status503(20, put), kLands},
      {"503 x65 on a small PUT", kSmall, status503(65, put), kFails},
      {"reset mid-request x16 on a part", kMultipart, R"({"kind":"cut","count":16,)" + part2 + "}", kFails},
      {"no such upload twice on the completion", kMultipart,
       R"({"kind":"status","status":404,"code":"NoSuchUpload","count":2,"method":"POST","query":"uploadId="})",
       kFails},
      {"the completion's reply lost, then no such upload", kMultipart,
       R"({"kind":"reset","count":1,"method":"POST","query":"uploadId="})", kLands, "",
       R"({"kind":"status","status":404,"code":"NoSuchUpload","count":1,"method":"POST","query":"uploadId="})"},
      {"a web server instead of S3, small file", kSmall, R"({"kind":"page","count":-1})", kFails},
      {"a web server instead of S3, multipart file", kMultipart, R"({"kind":"page","count":-1})",
       kFailsBeforeAnyPart},
      {"503 x3 with Retry-After on a part", kMultipart,
       R"({"kind":"status","status":503,"retry_after":"1","count":3,)" + part2 + "}", kLands,
       "UploadPart: Retrying after 1000ms"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "table" + std::to_string(n);
    std::string data = Pattern(c.size == kSmall ? 1000 : 2 * kPart + 17, 40 + n);
    std::string old = Pattern(data.size(), 90 + n++);
    Put(key, old);
    proxy_->Clear();
    proxy_->ClearRequestLog();
    hooks_.Clear();
    proxy_->Inject(c.fault);
    if (!c.then.empty()) proxy_->Inject(c.then);
    errno = 0;
    int rc = Upload(key, data, kMiB);
    int error = errno;
    EXPECT_GE(nlohmann::json::parse(proxy_->Stats())["faults"].get<int>(), 1) << "the fault fired";
    proxy_->Clear();
    const bool landed = GetBody(key) == data;
    EXPECT_TRUE(rc != 0 || landed) << "success only for bytes the bucket holds";
    if (c.outcome == kLands) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(landed);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error, EIO);
      EXPECT_TRUE(GetBody(key) == old) << "the old content stays";
    }
    if (c.outcome == kFailsBeforeAnyPart) {
      EXPECT_EQ(Count("PUT", "partNumber="), 0) << "no part goes to a session that never opened";
    }
    if (*c.logged) {
      EXPECT_EQ(hooks_.Count(c.logged), 3) << "the server's wait is kept";
    }
    // Every session the server opened is completed or aborted.
    std::set<std::string> sessions;
    for (const auto& r : Requests()) {
      std::string query = r["query"].get<std::string>();
      size_t at = query.find("uploadId=");
      if (at != std::string::npos) sessions.insert(query.substr(at + 9, query.find('&', at) - at - 9));
    }
    for (const std::string& id : sessions) {
      if (id == "__null__" || id.empty()) continue;
      EXPECT_FALSE(client_->ListParts({bucket_, key, id}).ok()) << "session " << id << " is still open";
    }
  }
}

// Whatever the server makes of a customer key, the key reaches the server
// and never the log, not even in the lines of a failed upload.
TEST_P(S3Upload, WriteSideCustomerKeyNeverReachesTheLog) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string keyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  SetS3OptionsOverride("--sse-write-c AES256 --sse-write-c-key " + key);
  LogCapture log;
  (void)Upload("secret", Pattern(kPart + 1, 29), kMiB);
  SetS3OptionsOverride(std::nullopt);
  int sent = 0;
  for (const auto& r : Requests())
    sent += r["headers"].value("x-amz-server-side-encryption-customer-key", "") == keyBase64;
  EXPECT_GE(sent, 1);
  EXPECT_FALSE(log.Contains(key));
  EXPECT_FALSE(log.Contains(keyBase64));
  EXPECT_TRUE(log.Contains("S3UploadFileHandler") || log.Contains("Upload of")) << "the log was written";
}

// A writer that dies mid-upload must not leave a torn object: the old
// content stays until a completion that never comes.
TEST_P(S3Upload, WriterKilledMidUploadLeavesTheOldContent) {
  Put("killed", "old content");
  proxy_->ClearRequestLog();
  std::string data = Pattern(64 * kMiB, 23);
  TempDir copies;  // the killed writer's copy stays out of the user's cache home
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetPendingUploadFolderForTesting(copies.path() + "/");
    // The parent's pools have no threads here: a manager of the child's own.
    WriteCache cache(cache_->Pool().Settings());
    auto handler = Handler("killed");
    int id = cache.Register(handler, CLOUDURI{});
    for (uint64_t at = 0; at < data.size(); at += kMiB) {
      (void)cache.Write(id, data.data() + at, at, kMiB, at, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)cache.Close(id);
    _exit(0);
  }
  for (int i = 0; i < 2000 && Count("PUT", "partNumber=") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(Count("PUT", "partNumber="), 1) << "the child was uploading parts";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "killed before it finished";
  EXPECT_EQ(GetBody("killed"), "old content");
}

// Another client shortens or removes the object while a writer holds a
// change into its old content (two processes sharing a file, as sqlite3's
// -shm): the rebuild at close takes what the object still has and zeros
// past its end, as a file truncated under a writer reads, and the
// writer's change lands. It used to fail the close, and a shared map
// whose pages were loaded that way died of SIGBUS.
TEST_P(S3Upload, AWriteIntoContentAnotherClientShortenedStillLands) {
  int n = 0;
  for (const ShortenedObjectCase& c : ShortenedObjectCases()) {
    SCOPED_TRACE(c.what);
    const std::string key = "shm" + std::to_string(n++);
    Put(key, kOldContent);
    auto handler = Handler(key, nullptr, kOldContent.size());
    CLOUDURI uri;
    uri.bucket = bucket_;
    int id = cache_->Register(handler, uri);
    ASSERT_GE(id, 0);
    ASSERT_EQ(cache_->Write(id, kWriterChange.data(), kWriterChangeAt, kWriterChange.size(), kOldContent.size(),
                            nullptr, nullptr),
              static_cast<int64_t>(kWriterChange.size()));
    if (c.removed)
      ASSERT_TRUE(client_->DeleteObject(bucket_, key).ok());
    else
      Put(key, c.shorter);
    EXPECT_EQ(cache_->Close(id), 0);
    EXPECT_TRUE(GetBody(key) == AfterTheWriterCloses(c));
  }
}

TAVO_S3_SERVERS(S3Upload);

}  // namespace
}  // namespace tavo::test
