// A deferred cloud back end makes its real back end only when a cloud call
// needs it: the names, the fork and shut-down hooks, attach and the opaque
// pointer never make it, and the first operation makes it once, handing on
// attach and the opaque pointer. When nothing can be made, the fallback's
// error answers.
#include "clientfs/DeferredCloudClientFS.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "clientfs/UnbuiltCloudClientFS.h"
#include "tests/support/MemoryCloudFS.h"

namespace {

struct Made {
  int count = 0;
  int attached = 0;
  void* opaque = nullptr;
};
Made made;

class RecordingCloud : public MemoryCloudFS {
 public:
  RecordingCloud() : MemoryCloudFS("s3") {}
  void AttachToManager() override { ++made.attached; }
  void* SetOpaque(void* value) override {
    made.opaque = value;
    return MemoryCloudFS::SetOpaque(value);
  }
};

std::unique_ptr<RemoteClientFS> MakeRecording() {
  ++made.count;
  auto fs = std::make_unique<RecordingCloud>();
  fs->Add("bucket", S_IFDIR, 0755);
  return fs;
}

std::unique_ptr<RemoteClientFS> MakeNothing() {
  ++made.count;
  errno = EIO;
  return nullptr;
}

class DeferredCloudClientFSTest : public ::testing::Test {
 protected:
  void SetUp() override { made = Made{}; }
};

TEST_F(DeferredCloudClientFSTest, RouterHooksDoNotMakeTheBackEnd) {
  DeferredCloudClientFS fs(MakeUnbuiltCloudClientFS(Cloud::kS3, EIO), MakeRecording);
  EXPECT_EQ(fs.SchemeName(), "s3");
  EXPECT_EQ(fs.HelperName(), "s3helper");
  int marker = 0;
  EXPECT_EQ(fs.SetOpaque(&marker), nullptr);
  EXPECT_EQ(fs.GetOpaque(), &marker);
  fs.AttachToManager();
  fs.OnForkPrepare();
  fs.OnForkParent();
  fs.OnForkChild();
  fs.Shutdown(false);
  EXPECT_EQ(made.count, 0);
  EXPECT_FALSE(fs.IsMade());

  // The first operation makes it once, attached and with the pointer.
  struct stat st {};
  EXPECT_EQ(fs.stat("bucket", &st, true, nullptr), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(fs.stat("bucket/none", &st, true, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(made.count, 1);
  EXPECT_EQ(made.attached, 1);
  EXPECT_EQ(made.opaque, &marker);
  EXPECT_EQ(fs.GetOpaque(), &marker);
}

TEST_F(DeferredCloudClientFSTest, FallbackAnswersWhenNothingCanBeMade) {
  DeferredCloudClientFS fs(MakeUnbuiltCloudClientFS(Cloud::kAZ, EIO), MakeNothing);
  struct stat st {};
  errno = 0;
  EXPECT_EQ(fs.stat("account/container/key", &st, true, nullptr), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(fs.open("account/container/key", O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fs.mkdir("account/container/dir", 0755), -1);
  EXPECT_EQ(errno, EIO);
  // Routing still works, and the maker was asked once only.
  EXPECT_EQ(fs.BucketComponentCount("account/container/key"), 2);
  EXPECT_EQ(made.count, 1);
  EXPECT_TRUE(fs.IsMade());
}

}  // namespace
