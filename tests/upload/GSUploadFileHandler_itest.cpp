// What both GCS upload handlers do alike, on the loopback GCS server: a
// large file in small writes, a rewrite in the middle of an object opened
// without O_TRUNC, a truncation, and a persistent server failure that
// must leave the old object and reach the waited close, as a writer
// killed mid-upload must.
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for all cases.
#include "upload/GSUploadFileHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/GsUploadTest.h"
#include "tests/upload/ShortenedObjectCases.h"
#include "upload/GSFlatUploadFileHandler.h"
#include "upload/GSParallelUploadFileHandler.h"
#include "upload/PendingUpload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

enum class Kind { kParallel, kResumable };

class GsUploadBoth : public GsUploadTest, public ::testing::WithParamInterface<Kind> {
 protected:
  std::shared_ptr<CloudUploadFileHandler> Handler(const std::string& name, bool keepContent = false,
                                                  uint64_t initialSize = 0) {
    GSUploadFileHandler::Params params = ParamsFor(At("dir/", name));
    params.keepContent = keepContent;
    params.initialSize = initialSize;
    if (GetParam() == Kind::kParallel) return std::make_shared<GSParallelUploadFileHandler>(params);
    return std::make_shared<GSFlatUploadFileHandler>(params);
  }
};

TEST_P(GsUploadBoth, LargeFileInSmallWritesReadsBackByteExact) {
  std::string data = Pattern(200 * kMiB, 3);
  EXPECT_EQ(Upload(Handler("large"), data), 0);
  EXPECT_TRUE(Get("dir/large") == data);
  EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty());
}

// The handlers rewrite no parts: a write into the old content goes to the
// delta and the finish rebuilds the object with it.
TEST_P(GsUploadBoth, MiddleWriteAndTruncateRebuildTheObject) {
  struct Case {
    const char* what;
    uint64_t truncateTo;  // 0: a write of "patched" at 3 MiB - 2 instead
  };
  const Case cases[] = {{"middle write", 0}, {"truncate shorter", 2 * kMiB + 3}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "rebuilt" + std::to_string(n);
    std::string old = Pattern(5 * kMiB + 11, 60 + n++);
    Put("dir/" + name, old);
    auto handler = Handler(name, true, old.size());
    int id = cache_->Register(handler, handler->Uri());
    ASSERT_GE(id, 0);
    std::string expected = old;
    if (c.truncateTo == 0) {
      const std::string patch = "patched";
      const uint64_t at = 3 * kMiB - 2;
      ASSERT_EQ(cache_->Write(id, patch.data(), at, patch.size(), old.size(), nullptr, nullptr),
                static_cast<int64_t>(patch.size()));
      expected.replace(at, patch.size(), patch);
    } else {
      ASSERT_TRUE(cache_->Truncate(id, c.truncateTo));
      expected.resize(c.truncateTo);
    }
    EXPECT_EQ(cache_->Close(id), 0);
    EXPECT_TRUE(Get("dir/" + name) == expected);
  }
  EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty());
}

// Another client shortens or removes the object while a writer holds a
// change into its old content: the rebuild takes what the object still
// has and zeros past its end, and the change lands (the close failed).
TEST_P(GsUploadBoth, AWriteIntoContentAnotherClientShortenedStillLands) {
  int n = 0;
  for (const ShortenedObjectCase& c : ShortenedObjectCases()) {
    SCOPED_TRACE(c.what);
    const std::string name = "dir/shm" + std::to_string(n);
    Put(name, kOldContent);
    auto handler = Handler("shm" + std::to_string(n++), true, kOldContent.size());
    int id = cache_->Register(handler, handler->Uri());
    ASSERT_GE(id, 0);
    ASSERT_EQ(cache_->Write(id, kWriterChange.data(), kWriterChangeAt, kWriterChange.size(), kOldContent.size(),
                            nullptr, nullptr),
              static_cast<int64_t>(kWriterChange.size()));
    if (c.removed) {
      gs::DeleteObjectRequest remove;
      remove.bucket = bucket_;
      remove.name = name;
      ASSERT_TRUE(client_->DeleteObject(remove).ok());
    } else {
      Put(name, c.shorter);
    }
    EXPECT_EQ(cache_->Close(id), 0);
    EXPECT_TRUE(Get(name) == AfterTheWriterCloses(c));
  }
}

TEST_P(GsUploadBoth, PersistentServerFailureKeepsTheOldObjectAndFailsTheClose) {
  Put("dir/kept", "old content");
  server_->Fault(R"({"kind":"status","status":500,"count":100000,"method":"POST","path":"/upload/"})");
  server_->Fault(R"({"kind":"status","status":500,"count":100000,"method":"PUT","query":"upload_id"})");
  errno = 0;
  EXPECT_EQ(Upload(Handler("kept"), Pattern(3 * kMiB + 7, 5)), -1);
  EXPECT_EQ(errno, EIO);
  WaitForUploads();
  // Reads and listings pass the faults.
  EXPECT_EQ(Get("dir/kept"), "old content");
  EXPECT_TRUE(Below("dir/tmp_tavo_upload").empty());
}

// Neither the session's final chunk nor the compose comes: the old
// content stays (a parallel upload's part objects stay beside it).
TEST_P(GsUploadBoth, WriterKilledMidUploadLeavesTheOldContent) {
  Put("dir/killed", "old content");
  const std::string data = Pattern(64 * kMiB, 23);
  const int requestsBefore = server_->Stat("requests");
  TempDir copies;  // the killed writer's copy stays out of the user's cache home
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetPendingUploadFolderForTesting(copies.path() + "/");
    // The parent's pools have no threads here: a manager of the child's own.
    WriteCache cache(cache_->Pool().Settings());
    auto handler = Handler("killed");
    int id = cache.Register(handler, handler->Uri());
    for (uint64_t at = 0; at < data.size(); at += kMiB) {
      (void)cache.Write(id, data.data() + at, at, kMiB, at, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)cache.Close(id);
    _exit(0);
  }
  for (int i = 0; i < 2000 && server_->Stat("requests") < requestsBefore + 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(server_->Stat("requests"), requestsBefore + 4) << "the child was uploading parts";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "killed before it finished";
  EXPECT_EQ(Get("dir/killed"), "old content");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GsUploadBoth, ::testing::Values(Kind::kParallel, Kind::kResumable),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kParallel ? std::string("Parallel") : std::string("Resumable");
                         });

}  // namespace
}  // namespace tavo::test
