// The stream open and close bodies over a private context and the test
// cloud: which descriptor a stream stands on, what fclose leaves, the
// registry's view, and the refusals that must not reach the open back end;
// and the first test of every stream call.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/bodies/streams/StreamCallBodies.h"
#include "interpose/bodies/streams/StreamOpenBodies.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using namespace tavo::test;

namespace {

FILE* RealFopen(const char* path, const char* mode) { return real_fopen(path, mode); }

void WriteFileText(const std::string& path, const std::string& text) {
  FILE* f = real_fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  real_fputs(text.c_str(), f);
  real_fclose(f);
}

class StreamBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctx->EnableTestFileSystems(true));
    WriteFileText(dir / "data", "0123456789");
  }
  std::string Cloud(const std::string& name) { return "testLocal://?" + (dir / name); }
  bool Registered(FILE* f) { return ctx->Streams().SnapshotStreamRegistry().count(f) == 1; }

  TempDir dir;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings, true);
};

TEST_F(StreamBodiesTest, FopenStreamStandsOnADuplicateOfTheHandle) {
  errno = 77;
  FILE* f = FopenBody(ctx.get(), RealFopen, Cloud("data").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(errno, 77);  // the local attempt's failure is not reported
  int fd = fileno(f);
  std::shared_ptr<HandleClientFile> handle = ctx->LookupHandle(fd);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle->fd(), fd);
  EXPECT_TRUE(Registered(f));
  char buffer[4] = {};
  EXPECT_EQ(FreadBody(ctx.get(), real_fread, buffer, 1, 3, f), 3u);
  EXPECT_STREQ(buffer, "012");
  handle.reset();
  EXPECT_EQ(FcloseBody(ctx.get(), f), 0);
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  EXPECT_FALSE(Registered(f));
}

TEST_F(StreamBodiesTest, FdopenSharesTheOpenDescriptor) {
  int fd = OpenBody(ctx.get(), [](const char* p, int f, mode_t m) { return real_open(p, f, m); },
                    Cloud("data").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  const struct stat file = tavo::test::FileOf(fd);
  FILE* f = FdopenBody(ctx.get(), fd, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fileno(f), fd);
  EXPECT_TRUE(Registered(f));
  EXPECT_EQ(FgetcBody(ctx.get(), real_fgetc, f), '0');
  EXPECT_EQ(FcloseBody(ctx.get(), f), 0);
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  EXPECT_FALSE(tavo::test::StillOpenOn(fd, file));  // the C library closed it with the stream
}

TEST_F(StreamBodiesTest, RefusedOpens) {
  struct Case {
    std::string path;
    const char* mode;
    int error;
  } cases[] = {
      {Cloud("data"), "rw", EINVAL},
      {Cloud("data"), "", EINVAL},
      {dir / "data", "wx", EEXIST},  // local and final: never truncated by the back end
      {Cloud("data"), "wx", EEXIST},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(FopenBody(ctx.get(), RealFopen, c.path.c_str(), c.mode), nullptr) << c.mode;
    EXPECT_EQ(errno, c.error) << c.path << " " << c.mode;
  }
  EXPECT_EQ(ReadFileText(dir / "data"), "0123456789");
}

TEST_F(StreamBodiesTest, FlushAndCloseAllReachTheRightStreams) {
  FILE* routed = FopenBody(ctx.get(), RealFopen, Cloud("out").c_str(), "w");
  FILE* local = FopenBody(ctx.get(), RealFopen, (dir / "local").c_str(), "w");
  ASSERT_NE(routed, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(Registered(routed));
  EXPECT_TRUE(Registered(local));
  EXPECT_EQ(FputsBody(ctx.get(), real_fputs, "abc", routed), 3);
  EXPECT_EQ(ReadFileText(dir / "out"), "abc");  // nothing waits in a buffer
  real_fputs("buffered", local);
  EXPECT_EQ(FflushBody(ctx.get(), nullptr), 0);
  EXPECT_EQ(ReadFileText(dir / "local"), "buffered");
  int routedFd = fileno(routed);
  // fcloseall's own part closes only the streams on handles; the C
  // library's fcloseall (not run here) takes the rest.
  ctx->Streams().CloseHandleStreams([this](FILE* s) { FcloseBody(ctx.get(), s); });
  EXPECT_EQ(ctx->LookupHandle(routedFd), nullptr);
  EXPECT_TRUE(ctx->Streams().SnapshotStreamRegistry().empty());
  EXPECT_EQ(real_fclose(local), 0);
}

// Every stream call first asks the descriptor's lock-free marks, and an
// ordinary stream goes to the C library without the body. A descriptor that
// another thread makes ours (a dup2 of a cloud file onto the stream's
// number) must be routed from the stream's next call on, and be the C
// library's again once the handle left it.
TEST_F(StreamBodiesTest, AStreamFollowsItsDescriptorIntoAndOutOfTheTable) {
  GlobalOptions noInherited = DefaultSettings();
  noInherited.pipes = 0;  // nothing to adopt: the marks alone decide
  auto context = MakeContext(noInherited);
  FILE* f = real_fopen((dir / "local").c_str(), "w");
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  auto put = [&](const char* text) {
    return StreamCall(context.get(), f, -1, real_fputs, FputsBody, text, f);
  };
  EXPECT_EQ(RoutableDescriptor(context.get(), f, -1), -1);
  EXPECT_GE(put("local "), 0);

  MemoryClientFile* file = nullptr;
  std::shared_ptr<HandleClientFile> handle = RegisterMemoryFile(*context, "", O_RDWR, &file);
  ASSERT_NE(handle, nullptr);
  std::thread([&] { EXPECT_TRUE(context->InstallHandle(fd, handle)); }).join();
  EXPECT_EQ(RoutableDescriptor(context.get(), f, -1), fd);
  EXPECT_EQ(put("routed"), 6);
  EXPECT_EQ(file->contents(), "routed");

  EXPECT_EQ(context->DetachHandleForClose(fd, getpid()), handle);
  EXPECT_EQ(RoutableDescriptor(context.get(), f, -1), -1);
  EXPECT_GE(put("again"), 0);
  EXPECT_EQ(real_fclose(f), 0);
  EXPECT_EQ(ReadFileText(dir / "local"), "local again");
  EXPECT_EQ(file->contents(), "routed");
}

}  // namespace
