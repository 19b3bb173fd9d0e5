// The parallel GCS upload on the loopback server behind the fault proxy:
// a short file is one insert; parts go to private names and are composed
// in part order however they finish; refused parts, transient faults, a
// compose that keeps failing and a handler nobody closed.
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for all cases.
#include "upload/GSParallelUploadFileHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "tests/support/GsUploadTest.h"
#include "tests/support/LogCapture.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

constexpr const char* kPartInsert = R"("method":"POST","query":"uploadType=media")";
constexpr const char* kCompose = R"("method":"POST","path":"/compose")";
constexpr const char* kComposeAtProxy = R"("method":"POST","path_has":"/compose")";

class GsParallelUpload : public GsUploadTest {
 protected:
  std::shared_ptr<GSParallelUploadFileHandler> Handler(const std::string& prefix, const std::string& name) {
    return std::make_shared<GSParallelUploadFileHandler>(ParamsFor(At(prefix, name)));
  }
};

TEST_F(GsParallelUpload, ShortFileIsOneInsertOfTheDestination) {
  EXPECT_EQ(Upload(Handler("/", "short"), "x"), 0);
  EXPECT_EQ(Get("short"), "x");
  EXPECT_EQ(InsertedNames(), std::vector<std::string>{"short"}) << "the bare name at the bucket's root";
  EXPECT_EQ(server_->Stat("compose_calls"), 0);
}

// Part 1 is held back, so it finishes last; 40 parts take two compose
// rounds of at most 32 sources and a last one.
TEST_F(GsParallelUpload, PartsGoToPrivateNamesAndComposeInPartOrder) {
  struct Case {
    const char* prefix;
    uint64_t size;
    int composeCalls;
  };
  const Case cases[] = {{"dir/", 40 * kMiB + 5, 3}, {"/", 3 * kMiB + 1, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    server_->Reset();
    ASSERT_TRUE(server_->CreateBucket(bucket_));
    proxy_->ClearRequestLog();
    server_->Fault(std::string(R"({"kind":"delay","seconds":1,"count":1,)") + kPartInsert + "}");
    std::string data = Pattern(c.size, 20 + n++);
    EXPECT_EQ(Upload(Handler(c.prefix, "name"), data), 0);
    const std::string key = std::string(c.prefix == std::string("/") ? "" : c.prefix) + "name";
    EXPECT_TRUE(Get(key) == data);
    EXPECT_EQ(server_->Stat("compose_calls"), c.composeCalls);
    // Every part under one upload id, each in a folder of its own.
    const std::regex form(std::string("^") + c.prefix + "tmp_tavo_upload([a-z]{16})/([a-z]{16})/name$");
    std::set<std::string> ids;
    std::set<std::string> folders;
    // A request the proxy resent on a stale connection shows twice.
    const std::vector<std::string> sent = InsertedNames();
    const std::set<std::string> names(sent.begin(), sent.end());
    EXPECT_EQ(names.size(), (c.size + kMiB - 1) / kMiB);
    for (const std::string& name : names) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, form)) << name;
      ids.insert(m[1]);
      folders.insert(m[2]);
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(folders.size(), names.size());
    EXPECT_TRUE(Below(std::string(c.prefix) + "tmp_tavo_upload").empty()) << "the prefix is empty after";
  }
}

TEST_F(GsParallelUpload, RefusedPartFailsAtOnceUnavailableIsRetried) {
  struct Case {
    int status;
    bool lands;
  };
  // 403 PERMISSION_DENIED, 404 NOT_FOUND, 429 RESOURCE_EXHAUSTED, 503 UNAVAILABLE.
  const Case cases[] = {{403, false}, {404, false}, {429, false}, {503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string name = "refused" + std::to_string(c.status);
    Put("dir/" + name, "old content");
    recorded_.Clear();
    server_->Fault(R"({"kind":"status","count":1,"status":)" + std::to_string(c.status) + "," + kPartInsert + "}");
    std::string data = Pattern(2 * kMiB + 1, c.status);
    errno = 0;
    const int rc = Upload(Handler("dir/", name), data);
    const int error = errno;
    WaitForUploads();
    EXPECT_EQ(recorded_.Count("UploadChunk::WriteObject"), c.lands ? 1 : 0) << "retries";
    if (c.lands) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(Get("dir/" + name) == data);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error, EIO);
      EXPECT_EQ(Get("dir/" + name), "old content");
    }
    EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty());
  }
}

// The stalls are the proxy's: a request held and its connection closed
// with no answer, or one that took effect and whose answer stops halfway.
TEST_F(GsParallelUpload, TransientFaultsLeaveByteExactObjects) {
  struct Case {
    const char* what;
    std::string fault;
    bool atProxy = false;
  };
  const Case cases[] = {
      {"503 burst on parts", std::string(R"({"kind":"status","status":503,"count":3,)") + kPartInsert + "}"},
      {"resets on parts", std::string(R"({"kind":"reset","count":2,)") + kPartInsert + "}"},
      {"stall on a part",
       std::string(R"({"kind":"stall","before_reply":true,"seconds":1,"count":1,)") + kPartInsert + "}", true},
      {"503 burst on the compose", std::string(R"({"kind":"status","status":503,"count":2,)") + kCompose + "}"},
      {"reset after the compose was made", std::string(R"({"kind":"reset","count":1,)") + kCompose + "}"},
      {"stall on the compose",
       std::string(R"({"kind":"stall","before_reply":true,"seconds":1,"count":1,)") + kComposeAtProxy + "}", true},
      {"stall after the compose was made",
       std::string(R"({"kind":"stall","seconds":1,"count":1,)") + kComposeAtProxy + "}", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fault" + std::to_string(n);
    proxy_->Clear();
    if (c.atProxy)
      proxy_->Inject(c.fault);
    else
      server_->Fault(c.fault);
    std::string data = Pattern(3 * kMiB + 17, 30 + n++);
    EXPECT_EQ(Upload(Handler("dir/", name), data), 0);
    EXPECT_TRUE(Get("dir/" + name) == data);
    if (c.atProxy) {
      EXPECT_EQ(nlohmann::json::parse(proxy_->Stats())["faults"].get<int>(), 1) << "the stall came";
    }
  }
  EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty());
}

// A failed compose used to run the merge all the same: the rewrite below
// went into the old object, whose own rebuild composed fine.
TEST_F(GsParallelUpload, FailedComposeLeavesTheOldObjectAndNoTemporaryObject) {
  std::string old = Pattern(3 * kMiB, 41);
  Put("dir/kept", old);
  // Exactly the compose's attempts: the first and ten retries.
  server_->Fault(std::string(R"({"kind":"status","status":500,"count":11,)") + kCompose + "}");
  LogCapture log;
  auto handler = Handler("dir/", "kept");
  int id = cache_->Register(handler, handler->Uri());
  ASSERT_GE(id, 0);
  std::string data = Pattern(2 * kMiB + 1, 42);
  ASSERT_EQ(cache_->Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  ASSERT_EQ(cache_->Write(id, "rewrite", 5, 7, data.size(), nullptr, nullptr), 7) << "into a part gone up: a delta";
  errno = 0;
  EXPECT_EQ(cache_->Close(id), -1);
  EXPECT_EQ(errno, EIO);
  WaitForUploads();
  EXPECT_TRUE(Get("dir/kept") == old);
  EXPECT_TRUE(log.Contains("Compose Failed: "));
  EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty()) << "parts and intermediates";
}

TEST_F(GsParallelUpload, HandlerNeverClosedDeletesItsPartObjects) {
  auto handler = Handler("dir/", "unclosed");
  handler->AttachPool(&cache_->Pool(), nullptr, 4);
  ASSERT_EQ(handler->StartChunker(-1), 0);
  std::string data = Pattern(kMiB + 1, 9);
  ASSERT_EQ(handler->Write(data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  for (int i = 0; i < 2000 && Below("dir/tmp_tavo_upload").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Below("dir/tmp_tavo_upload").size(), 1u) << "the first part went up";
  handler.reset();
  EXPECT_TRUE(Below("dir/").empty()) << "no part object and no destination";
}

}  // namespace
}  // namespace tavo::test
