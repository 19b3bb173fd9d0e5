// The resumable GCS upload on the loopback server: the requests a file of
// each size makes and the ETag each records, a session start that fails,
// final chunks that fail, chunk faults (one stored short among them), and
// an open file that holds no worker of the general pool.
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for all cases.
#include "upload/GSFlatUploadFileHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "cloud/client/TransportRecord.h"
#include "metadata/SpPathKeys.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/GsUploadTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

constexpr const char* kSessionStart = "uploadType=resumable";
constexpr const char* kChunk = R"("method":"PUT","query":"upload_id")";

class GsFlatUpload : public GsUploadTest {
 protected:
  std::shared_ptr<GSFlatUploadFileHandler> Handler(const std::string& name,
                                                   std::shared_ptr<SpPathKeys> entry = nullptr) {
    GSUploadFileHandler::Params params = ParamsFor(At("dir/", name));
    params.metadataEntry = std::move(entry);
    return std::make_shared<GSFlatUploadFileHandler>(params);
  }
  gs::ObjectMetadata Metadata(const std::string& name) {
    auto out = client_->GetObjectMetadata(bucket_, name);
    EXPECT_TRUE(out.ok()) << name;
    return out.ok() ? out.value() : gs::ObjectMetadata{};
  }
  // Waits until the server took `chunks` session requests.
  void WaitForChunks(int chunks) {
    for (int i = 0; i < 2000 && server_->Stat("chunks") < chunks; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(server_->Stat("chunks"), chunks);
  }
};

// The empty final chunk used to record no ETag, so the path kept the one
// of the object it replaced.
TEST_F(GsFlatUpload, RequestsFollowTheFileSizeAndTheETagIsRecorded) {
  struct Case {
    const char* what;
    uint64_t size;
    int inserts;
    int sessions;
    int chunks;
  };
  const Case cases[] = {
      {"short: one insert", 1000, 1, 0, 0},
      {"one full part, then an empty final chunk", kMiB, 0, 1, 2},
      {"three full parts and a short final chunk", 3 * kMiB + 5, 0, 1, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "size" + std::to_string(n);
    const std::string path = "gs://" + bucket_ + "/dir/" + name;
    maptest::MapFixture f;
    ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(),
                                   CloudList::MakeTransportRecord(CloudList::kFile, path, name, "old-etag", 3, 0),
                                   nullptr, kOriginLocal));
    auto entry = std::make_shared<SpPathKeys>(&f.map, path);
    proxy_->ClearRequestLog();
    const int chunksBefore = server_->Stat("chunks");
    std::string data = Pattern(c.size, 50 + n++);
    EXPECT_EQ(Upload(Handler(name, entry), data), 0);
    EXPECT_TRUE(Get("dir/" + name) == data);
    EXPECT_EQ(Count("POST", "uploadType=media"), c.inserts);
    EXPECT_EQ(Count("POST", kSessionStart), c.sessions);
    EXPECT_EQ(server_->Stat("chunks") - chunksBefore, c.chunks);
    auto record = f.Read(path);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->Target()), Metadata("dir/" + name).etag);
  }
}

TEST_F(GsFlatUpload, SessionStartRetriedOnceOnlyWhenUnavailable) {
  struct Case {
    int status;
    int count;
    int starts;
    bool lands;
  };
  const Case cases[] = {{503, 1, 2, true}, {503, 2, 2, false}, {403, 1, 1, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.count));
    const std::string name = "start" + std::to_string(n);
    Put("dir/" + name, "old content");
    proxy_->ClearRequestLog();
    server_->Fault(R"({"kind":"status","method":"POST","query":"uploadType=resumable","status":)" +
                   std::to_string(c.status) + R"(,"count":)" + std::to_string(c.count) + "}");
    std::string data = Pattern(2 * kMiB + 3, 70 + n++);
    errno = 0;
    const int rc = Upload(Handler(name), data);
    const int error = errno;
    EXPECT_EQ(Count("POST", kSessionStart), c.starts);
    EXPECT_EQ(rc, c.lands ? 0 : -1);
    if (!c.lands) {
      EXPECT_EQ(error, EIO);
    }
    EXPECT_TRUE(Get("dir/" + name) == (c.lands ? data : "old content"));
  }
}

// Three tries a second apart: two failures cost about 2 s, three fail the
// upload and leave the old object.
TEST_F(GsFlatUpload, FinalChunkIsTriedThreeTimes) {
  struct Case {
    int failures;
    bool lands;
  };
  const Case cases[] = {{2, true}, {3, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    const std::string name = "final" + std::to_string(n);
    Put("dir/" + name, "old content");
    auto handler = Handler(name);
    int id = cache_->Register(handler, handler->Uri());
    ASSERT_GE(id, 0);
    std::string data = Pattern(kMiB + 5, 80 + n++);
    const int chunksBefore = server_->Stat("chunks");
    ASSERT_EQ(cache_->Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr),
              static_cast<int64_t>(data.size()));
    WaitForChunks(chunksBefore + 1);  // the full part is in; the short one goes at close
    server_->Fault(std::string(R"({"kind":"status","status":503,"count":)") + std::to_string(c.failures) + "," +
                   kChunk + "}");
    errno = 0;
    const int rc = cache_->Close(id);
    EXPECT_EQ(rc, c.lands ? 0 : -1);
    if (!c.lands) {
      EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(server_->Stat("chunks") - chunksBefore, c.lands ? 2 : 1) << "refused tries are not counted";
    EXPECT_TRUE(Get("dir/" + name) == (c.lands ? data : "old content"));
  }
}

// The stalls are the proxy's, which the session's chunks pass as well: a
// request held and its connection closed with no answer, or one that took
// effect and whose answer stops halfway.
TEST_F(GsFlatUpload, ChunkFaultsLeaveByteExactObjects) {
  constexpr uint64_t kSize = 3 * kMiB + 17;
  // The final chunk of kSize bytes in 1 MiB parts.
  const std::string finalChunk = "bytes " + std::to_string(3 * kMiB) + "-" + std::to_string(kSize - 1) + "/" +
                                 std::to_string(kSize);
  struct Case {
    const char* what;
    std::string fault;
    bool atProxy = false;
    uint64_t size = kSize;
  };
  const Case cases[] = {
      {"a chunk stored short", R"({"kind":"short_chunk","count":1})"},
      {"503 burst on chunks", std::string(R"({"kind":"status","status":503,"count":3,)") + kChunk + "}"},
      {"reply to a chunk lost", std::string(R"({"kind":"reset","count":2,)") + kChunk + "}"},
      {"503 on the single insert",
       R"({"kind":"status","status":503,"count":3,"method":"POST","query":"uploadType=media"})", false, 1000},
      {"stall on the session start",
       std::string(R"({"kind":"stall","before_reply":true,"seconds":1,"count":1,"method":"POST","query":")") +
           kSessionStart + "\"}",
       true},
      {"stall on a chunk", std::string(R"({"kind":"stall","before_reply":true,"seconds":1,"count":1,)") + kChunk + "}",
       true},
      {"stall on the final chunk",
       std::string(R"({"kind":"stall","before_reply":true,"seconds":1,"count":1,"header":{"content-range":")") +
           finalChunk + "\"}}",
       true},
      {"stall after the final chunk completed the object",
       std::string(R"({"kind":"stall","seconds":1,"count":1,"header":{"content-range":")") + finalChunk + "\"}}",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "chunkfault" + std::to_string(n);
    proxy_->Clear();
    if (c.atProxy)
      proxy_->Inject(c.fault);
    else
      server_->Fault(c.fault);
    std::string data = Pattern(c.size, 90 + n++);
    EXPECT_EQ(Upload(Handler(name), data), 0);
    EXPECT_TRUE(Get("dir/" + name) == data);
    if (c.atProxy) {
      EXPECT_EQ(nlohmann::json::parse(proxy_->Stats())["faults"].get<int>(), 1) << "the stall came";
    }
  }
}

// The session used to run on a "gen_pool" worker for the whole upload, so
// a wait for an idle general pool hung while a GCS file stood open.
TEST_F(GsFlatUpload, OpenFileHoldsNoGeneralWorker) {
  auto handler = Handler("open");
  int id = cache_->Register(handler, handler->Uri());
  ASSERT_GE(id, 0);
  std::string data = Pattern(kMiB + 1, 7);
  ASSERT_EQ(cache_->Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  WaitForChunks(1);
  auto idle = std::async(std::launch::async, [this] { cache_->WaitGeneralPoolIdle(); });
  EXPECT_EQ(idle.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cache_->Close(id), 0);
  idle.wait();
  EXPECT_TRUE(Get("dir/open") == data);
}

}  // namespace
}  // namespace tavo::test
