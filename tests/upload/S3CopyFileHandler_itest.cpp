// Server-side copies on moto and the RADOS gateway, through the fault
// proxy: the request each size makes and the headers and metadata it
// keeps, metadata merged and replaced, keys that need encoding, the
// no-replace guard, and the faults a multipart copy must survive or report
// without leaving an upload open.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include "upload/S3CopyFileHandler.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "clientfs/RemoteCopyFileSystem.h"
#include "clientfs/TestLocalClientFS.h"
#include "common/RetryExponential.h"
#include "tests/support/TestEnv.h"
#include "upload/CopyFileSystem.h"
#include "upload/S3ConditionalCopy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

// Lowers the single-copy limit for a scope, so that a multipart copy runs
// on objects of tens of MiB.
struct SingleCopyLimit {
  explicit SingleCopyLimit(uint64_t limit) { S3CopyFileHandler::SetSingleCopyLimitForTesting(limit); }
  ~SingleCopyLimit() { S3CopyFileHandler::SetSingleCopyLimitForTesting(0); }
};

// A file system of objects in memory for the client-side copy: it can fail
// a read or a writer's close, and records what the copy asked of it.
class MemoryCopyFS final : public CopyFileSystem {
 public:
  std::string ObjectPath(const CLOUDURI& uri) override { return uri.bucket + "/" + CLOUDURI::ComposeObjectPath(uri); }
  std::unique_ptr<CopyStream> OpenForCopy(const std::string& path, int flags, int) override {
    lastFlags = flags;
    if ((flags & O_ACCMODE) == O_RDONLY && !objects.count(path)) return nullptr;
    return std::make_unique<Stream>(*this, path, (flags & O_ACCMODE) != O_RDONLY);
  }
  bool Exists(const std::string& path) override { return objects.count(path) > 0; }
  int MakeDirectory(const std::string& path, mode_t) override {
    made.push_back(path);
    return 0;
  }

  std::map<std::string, std::string> objects;
  std::vector<std::string> made;
  int lastFlags = 0;
  bool failRead = false, failClose = false, abandoned = false;

 private:
  // A writer publishes at close, as an upload does.
  struct Stream final : CopyStream {
    Stream(MemoryCopyFS& fs, std::string path, bool writer) : fs(fs), path(std::move(path)), writer(writer) {}
    int64_t Read(void* buffer, size_t count) override {
      if (fs.failRead) return -1;
      std::string& data = fs.objects[path];
      size_t n = std::min(count, data.size() - at);
      std::memcpy(buffer, data.data() + at, n);
      at += n;
      return static_cast<int64_t>(n);
    }
    int64_t Write(const void* buffer, size_t count) override {
      pending.append(static_cast<const char*>(buffer), count);
      return static_cast<int64_t>(count);
    }
    int Close() override {
      if (!writer) return 0;
      if (fs.failClose) return -1;
      if (!dropped) fs.objects[path] = pending;
      return 0;
    }
    void AbandonUpload() override { dropped = fs.abandoned = true; }
    MemoryCopyFS& fs;
    std::string path;
    bool writer;
    size_t at = 0;
    std::string pending;
    bool dropped = false;
  };
};

class S3Copy : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    ForgetConditionalCopyVerdicts();  // a test's proxy may play another server
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
  }

  // The source with every header a copy must keep.
  void PutSource(const std::string& key, const std::string& data) {
    s3::PutObjectRequest put;
    put.bucket = bucket_;
    put.key = key;
    put.body = std::make_shared<http::StringBody>(data);
    put.options = SourceOptions();
    ASSERT_TRUE(client_->PutObject(put).ok()) << key;
  }
  static s3::WriteOptions SourceOptions() {
    s3::WriteOptions o;
    o.contentType = "text/x-copy";
    o.contentEncoding = "identity";
    o.contentDisposition = "attachment; filename=\"a.txt\"";
    o.contentLanguage = "de-CH";
    o.cacheControl = "max-age=77";
    o.metadata = {{"colour", "blue"}, {"owner", "ana"}};
    return o;
  }

  struct Copied {
    int result = 0;
    int errorCode = 0;
    bool failed = false;
  };
  Copied Copy(const std::string& from, const std::string& to, uint64_t size,
              const S3CopyFileHandler::MetadataPairs& metadata = {}, bool noReplace = false,
              bool singleRequest = false, CopyFileSystem* fs = nullptr) {
    S3CopyFileHandler handler(fs, bucketClient_, At("/", from), At("/", to), size, 0, metadata, false,
                              noReplace, singleRequest);
    Copied out;
    out.failed = handler.Failed();
    if (!out.failed) out.result = handler.Start(bucketClient_);
    out.errorCode = handler.ErrorCode();
    return out;
  }

  int CountRequests(const std::string& method, const std::string& queryHas, bool copySource) {
    int n = 0;
    for (const auto& r : Requests()) {
      if (r["method"] != method) continue;
      if (r["query"].get<std::string>().find(queryHas) == std::string::npos) continue;
      if (r["headers"].contains("x-amz-copy-source") != copySource) continue;
      ++n;
    }
    return n;
  }
  bool Exists(const std::string& key) {
    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = key;
    return client_->HeadObject(head).ok();
  }

  RecordingRetryHooks hooks_;
};

TEST_P(S3Copy, EachSizeTakesItsRequestAndKeepsHeadersAndMetadata) {
  struct Case {
    uint64_t size;
    uint64_t singleCopyLimit;  // 0: the real one, 5 GiB
    int copyObjects, partCopies, emptyPuts;
  } cases[] = {
      {0, 0, 0, 0, 1},
      {1, 0, 1, 0, 0},
      {64 * kMiB, 0, 1, 0, 0},
      {64 * kMiB + 1, 0, 1, 0, 0},  // more than one part size, still one request
      {64 * kMiB + 1, 64 * kMiB + 1, 1, 0, 0},
      {64 * kMiB + 1, 64 * kMiB, 0, 2, 0},  // past the limit: a 64 MiB part and a 1-byte part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.singleCopyLimit));
    std::string data(c.size, 'x');
    for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
    std::string from = "src-" + std::to_string(c.size), to = "dst-" + std::to_string(c.size);
    PutSource(from, data);
    proxy_->ClearRequestLog();
    SingleCopyLimit limit(c.singleCopyLimit);
    Copied copied = Copy(from, to, c.size);
    ASSERT_FALSE(copied.failed);
    EXPECT_EQ(copied.result, 0);
    EXPECT_EQ(CountRequests("PUT", "", true) - CountRequests("PUT", "partNumber=", true), c.copyObjects);
    EXPECT_EQ(CountRequests("PUT", "partNumber=", true), c.partCopies);
    EXPECT_EQ(CountRequests("PUT", "", false), c.emptyPuts);
    EXPECT_TRUE(GetBody(to) == data) << "byte-exact copy";

    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = to;
    auto info = client_->HeadObject(head);
    ASSERT_TRUE(info.ok());
    s3::WriteOptions want = SourceOptions();
    EXPECT_EQ(info.value().contentType, want.contentType);
    EXPECT_EQ(info.value().contentDisposition, want.contentDisposition);
    EXPECT_EQ(info.value().contentLanguage, want.contentLanguage);
    EXPECT_EQ(info.value().cacheControl, want.cacheControl);
    EXPECT_EQ(info.value().metadata, want.metadata);
  }
  // S3's own limit of one CopyObject.
  EXPECT_TRUE(S3CopyFileHandler::FitsOneCopy(5 * 1024 * kMiB));
  EXPECT_FALSE(S3CopyFileHandler::FitsOneCopy(5 * 1024 * kMiB + 1));
}

TEST_P(S3Copy, CallerMetadataIsMergedAndASelfCopyReplacesIt) {
  PutSource("self", "some bytes");
  Copied copied = Copy("self", "self", 10, {{"owner", "bo"}, {"state", "new"}});
  ASSERT_FALSE(copied.failed);
  EXPECT_EQ(copied.result, 0);
  s3::HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "self";
  auto info = client_->HeadObject(head);
  ASSERT_TRUE(info.ok());
  std::map<std::string, std::string> want{{"colour", "blue"}, {"owner", "bo"}, {"state", "new"}};
  EXPECT_EQ(info.value().metadata, want);
  EXPECT_EQ(info.value().contentType, "text/x-copy");
  EXPECT_EQ(GetBody("self"), "some bytes");

  LogCapture log;
  copied = Copy("self", "big", 10, {{"huge", std::string(2100, 'v')}});
  EXPECT_EQ(copied.result, 0);
  EXPECT_TRUE(log.Contains("Custom object metadata exeeds maximum allowed metadata size"));
  info = client_->HeadObject(s3::HeadObjectRequest{bucket_, "big", {}});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().metadata.count("huge"), 0u);
  EXPECT_EQ(info.value().metadata.count("colour"), 1u);
}

// A metadata change is a copy of the object onto itself, sized by what the
// changing process last saw. When another process had written the object
// since, a stale 0 became an empty PutObject over it and a stale short size
// a part copy of its start: the written bytes were gone.
TEST_P(S3Copy, ASelfCopyKeepsEveryByteWhateverSizeTheCallerSaw) {
  const std::string data = "bytes another process wrote";
  const struct {
    const char* what;
    uint64_t staleSize;
    uint64_t singleCopyLimit;  // 0: the real one
  } cases[] = {
      {"seen empty", 0, 0},
      {"seen shorter, copied in parts", 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutSource("grown", data);
    SingleCopyLimit limit(c.singleCopyLimit);
    Copied copied = Copy("grown", "grown", c.staleSize, {{"state", "changed"}});
    ASSERT_FALSE(copied.failed);
    EXPECT_EQ(copied.result, 0);
    EXPECT_EQ(GetBody("grown"), data);
    auto info = client_->HeadObject(s3::HeadObjectRequest{bucket_, "grown", {}});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value().metadata.count("state"), 1u);
  }
}

TEST_P(S3Copy, KeysThatNeedEncodingCopyTheirOwnObject) {
  // Each source has a decoy whose key is what a copy source sent unencoded
  // would name.
  const char* keys[] = {"with space",  "plus+sign", "per%cent",    "hash#tag",       "what?",
                        "a?versionId=1", "dir%2Fx",   "n\xc3\xa4me", "pua\xf3\xbb\xbe\x80"};
  Put("a", "decoy a");
  Put("dir/x", "decoy dir/x");
  Put("what", "decoy what");
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::string data = std::string("content of ") + key;
    PutSource(key, data);
    Copied copied = Copy(key, std::string("copy-") + key, data.size());
    ASSERT_FALSE(copied.failed);
    EXPECT_EQ(copied.result, 0);
    EXPECT_EQ(GetBody(std::string("copy-") + key), data);
  }
}

TEST_P(S3Copy, AMissingSourceFailsTheConstruction) {
  Copied copied = Copy("nothing-here", "dst", 5);
  EXPECT_TRUE(copied.failed);
  EXPECT_EQ(copied.errorCode, ENOENT);
  EXPECT_FALSE(Exists("dst"));
}

// Neither test server honours If-None-Match on CopyObject (the gateway
// not on CompleteMultipartUpload either): their probe says so, and a
// no-replace copy checks the destination itself before its one request.
TEST_P(S3Copy, NoReplaceLeavesAnExistingDestinationUntouched) {
  PutSource("one", "1");
  PutSource("none", "");
  PutSource("two", "22");
  Put("taken", "keep me");
  const struct {
    const char* what;
    const char* from;
    std::string data;
    uint64_t singleCopyLimit;  // 0: the real one
    int copyObjects, partCopies;
  } cases[] = {
      {"empty PutObject", "none", "", 0, 0, 0},
      {"one CopyObject", "one", "1", 0, 1, 0},
      {"multipart copy", "two", "22", 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SingleCopyLimit limit(c.singleCopyLimit);
    proxy_->ClearRequestLog();
    EXPECT_EQ(Copy(c.from, "taken", c.data.size(), {}, true).result, EEXIST);
    EXPECT_EQ(GetBody("taken"), "keep me");
    EXPECT_EQ(CountRequests("POST", "uploadId=", false), 0) << "never completed";
    const std::string free = std::string("free-") + c.from;
    proxy_->ClearRequestLog();
    EXPECT_EQ(Copy(c.from, free, c.data.size(), {}, true).result, 0);
    EXPECT_EQ(GetBody(free), c.data);
    EXPECT_EQ(CountRequests("PUT", "", true) - CountRequests("PUT", "partNumber=", true), c.copyObjects);
    EXPECT_EQ(CountRequests("PUT", "partNumber=", true), c.partCopies);
  }
}

// A destination that appears after the check meets the completion's own
// guard, where the server keeps it; the refused upload is aborted.
TEST_P(S3Copy, NoReplaceMultipartCopyRefusedAtItsCompletion) {
  TAVO_SKIP_ON("rgw", "the gateway ignores If-None-Match on CompleteMultipartUpload");
  SingleCopyLimit limit(1);
  PutSource("two", "22");
  Put("taken", "keep me");
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":404,"method":"HEAD","path":"/)" + bucket_ + R"(/taken","count":1})");
  EXPECT_EQ(Copy("two", "taken", 2, {}, true).result, EEXIST);
  proxy_->Clear();
  EXPECT_EQ(GetBody("taken"), "keep me");
  EXPECT_EQ(CountRequests("DELETE", "uploadId=", false), 1) << "the refused upload is aborted";
}

// Where the probe sees the server refuse a conditional copy onto an
// existing key (the proxy refuses as such a server would), a no-replace
// copy is that one request, unchecked, and the refusal is its answer.
TEST_P(S3Copy, ServerThatHonoursTheConditionGetsOneConditionalCopy) {
  const std::string refuseProbe =
      R"({"kind":"status","status":412,"count":-1,"method":"PUT","path_has":".DeleteMe_featuredetect_conditional_copy","header":{"if-none-match":"*"}})";
  proxy_->Inject(refuseProbe);
  PutSource("one", "1");
  Put("taken", "keep me");
  proxy_->ClearRequestLog();
  EXPECT_EQ(Copy("one", "free", 1, {}, true).result, 0);
  EXPECT_EQ(GetBody("free"), "1");
  int conditionalCopies = 0, headsOfFree = 0, probePuts = 0;
  for (const auto& r : Requests()) {
    const std::string path = r["path"];
    if (path.find(".DeleteMe_featuredetect_conditional_copy") != std::string::npos) {
      probePuts += r["method"] == "PUT";
      continue;
    }
    if (r["method"] == "HEAD" && path == "/" + bucket_ + "/free") ++headsOfFree;
    if (r["method"] == "PUT" && path == "/" + bucket_ + "/free" && r["headers"].contains("x-amz-copy-source") &&
        r["headers"].value("if-none-match", "") == "*")
      ++conditionalCopies;
  }
  EXPECT_EQ(probePuts, 2) << "the probe's object and its conditional copy";
  EXPECT_EQ(conditionalCopies, 1);
  EXPECT_EQ(headsOfFree, 0) << "the server guards the destination";

  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":412,"count":-1,"method":"PUT","path":"/)" + bucket_ +
                 R"(/taken","header":{"if-none-match":"*"}})");
  EXPECT_EQ(Copy("one", "taken", 1, {}, true).result, EEXIST);
  proxy_->Clear();
  EXPECT_EQ(GetBody("taken"), "keep me");
  EXPECT_EQ(CountRequests("PUT", "", true), 1) << "a refusal is final; the probe ran once";
}

TEST_P(S3Copy, ARefusedSingleRequestCopyIsFinal) {
  // On a server of type 10 the single-request flag asks for one CopyObject
  // whatever the guard; its refusal is an answer, not a failure to retry.
  // Neither test server honours If-None-Match on CopyObject: the proxy
  // refuses it as such a server would.
  PutSource("one", "1");
  Put("taken", "keep me");
  bucketClient_->credentials.server_type = Credentials::kCorvex;
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":412,"method":"PUT","path":"/)" + bucket_ + R"(/taken","count":-1})");
  Copied copied = Copy("one", "taken", 1, {}, true, true);
  bucketClient_->credentials.server_type = Credentials::kDefaultServer;
  proxy_->Clear();
  EXPECT_EQ(copied.result, EEXIST);
  EXPECT_EQ(CountRequests("PUT", "", true), 1) << "not retried";
  EXPECT_EQ(GetBody("taken"), "keep me");
}

TEST_P(S3Copy, PartCopyFaults) {
  SingleCopyLimit limit(64 * kMiB);
  std::string data(64 * kMiB + 7, 'p');
  PutSource("big", data);

  // A burst of 503 replies: retried.
  proxy_->Inject(R"({"kind":"status","status":503,"method":"PUT","query":"partNumber=","count":3})");
  EXPECT_EQ(Copy("big", "after-503", data.size()).result, 0);
  EXPECT_TRUE(GetBody("after-503") == data);

  // A 429 with Retry-After 2: the server's wait, not one of the attempts.
  proxy_->Clear();
  hooks_.Clear();
  proxy_->Inject(R"({"kind":"status","status":429,"retry_after":"2","method":"PUT","query":"partNumber=","count":1})");
  EXPECT_EQ(Copy("big", "after-429", data.size()).result, 0);
  EXPECT_EQ(hooks_.Count("S3CopyFileHandler::CopyPartWorker::UploadPartCopy: Retrying after 2000ms ("), 1);
  EXPECT_EQ(hooks_.Count("cooldown overridden by caller"), 1);
  EXPECT_EQ(hooks_.Count("Retrying after"), 1) << "no ordinary attempt was spent";

  // A part failing for good: the upload is aborted, nothing published.
  proxy_->Clear();
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":500,"method":"PUT","query":"partNumber=2","count":-1})");
  Copied copied = Copy("big", "never", data.size());
  EXPECT_EQ(copied.result, -1);
  EXPECT_EQ(copied.errorCode, EINVAL);
  EXPECT_EQ(CountRequests("DELETE", "uploadId=", false), 1);
  EXPECT_EQ(CountRequests("POST", "uploadId=", false), 0) << "no completion";
  proxy_->Clear();
  EXPECT_FALSE(Exists("never"));

  // The completion reached the server but its reply was lost.
  proxy_->Inject(R"({"kind":"reset","method":"POST","query":"uploadId=","count":1})");
  EXPECT_EQ(Copy("big", "after-reset", data.size()).result, 0);
  EXPECT_TRUE(GetBody("after-reset") == data);
}

TEST_P(S3Copy, NoSuchUploadOnAFirstCompletionIsAFailure) {
  SingleCopyLimit limit(64 * kMiB);
  PutSource("two", std::string(64 * kMiB + 1, 't'));
  proxy_->ClearRequestLog();
  proxy_->Inject(
      R"({"kind":"status","status":404,"code":"NoSuchUpload","method":"POST","query":"uploadId=","count":1})");
  EXPECT_EQ(Copy("two", "gone", 64 * kMiB + 1).result, EINVAL);
  proxy_->Clear();
  EXPECT_FALSE(Exists("gone"));
}

TEST_P(S3Copy, WithoutServerCopyTheBytesGoThroughTheFileSystem) {
  TAVO_SKIP_ON("rgw", "no request reaches the server");
  bucketClient_->credentials.no_remote_copy = true;
  const std::string data(200000, 'c');  // several 64 KiB buffers
  const std::string src = bucket_ + "/src", dst = bucket_ + "/dst";

  // Through a real file system: the test back end over a local folder.
  TempDir dir;
  tavo::test::WriteFileText(dir / "from", data);
  TestWrapLocalClientFS local;
  RemoteCopyFileSystem adapter(&local);
  CLOUDURI from = At(dir.path() + "/", "from"), to = At(dir.path() + "/", "to");
  from.bucket = to.bucket = "?";
  S3CopyFileHandler handler(&adapter, bucketClient_, from, to, data.size(), 0, {}, false, false, false);
  ASSERT_FALSE(handler.Failed());
  EXPECT_EQ(handler.Start(bucketClient_), 0);
  EXPECT_EQ(tavo::test::ReadFileText(dir / "to"), data);

  MemoryCopyFS fs;
  auto reset = [&] {
    fs.objects = {{src, data}, {dst, "old"}};
    fs.failRead = fs.failClose = fs.abandoned = false;
  };
  reset();
  EXPECT_EQ(Copy("src", "dst", data.size(), {}, false, false, &fs).result, 0);
  EXPECT_EQ(fs.objects[dst], data);
  EXPECT_TRUE(fs.lastFlags & O_SYNC) << "the close reports the upload's outcome";

  reset();
  EXPECT_EQ(Copy("src", "dst", data.size(), {}, true, false, &fs).result, EEXIST) << "no-replace";
  EXPECT_EQ(fs.objects[dst], "old");

  reset();
  fs.failRead = true;
  Copied copied = Copy("src", "dst", data.size(), {}, false, false, &fs);
  EXPECT_EQ(copied.result, -1);
  EXPECT_EQ(copied.errorCode, EINVAL);
  EXPECT_TRUE(fs.abandoned);
  EXPECT_EQ(fs.objects[dst], "old") << "a failed copy keeps what was there";

  reset();
  fs.failClose = true;
  EXPECT_EQ(Copy("src", "dst", data.size(), {}, false, false, &fs).result, -1) << "the upload did not land";

  reset();
  EXPECT_EQ(Copy("missing", "dst", 5, {}, false, false, &fs).errorCode, ENOENT);
  EXPECT_EQ(Copy("d/", "e/", 0, {}, false, false, &fs).result, 0);
  EXPECT_EQ(fs.made, std::vector<std::string>{bucket_ + "/e/"}) << "a directory is only made";
  bucketClient_->credentials.no_remote_copy = false;
}

TAVO_S3_SERVERS(S3Copy);

}  // namespace
}  // namespace tavo::test
