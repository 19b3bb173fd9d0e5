#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "clientfs/PlaceholderFd.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/descriptors/RedirectedFiles.h"
#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

// Descriptors a parent exported: fd -> (record, duplicate source).
struct Exported {
  RedirectedFileInfo record;
  int source = -1;
};
std::map<int, Exported> g_exported;
std::set<int> g_checked;
std::set<int> g_redirected;
int g_lookups = 0;
int g_opens = 0;

class FakeRedirected : public NoRedirectedFiles {
 public:
  bool MarkFd(int fd) override { return g_checked.insert(fd).second; }
  void MarkFdRedirected(int fd) override { g_redirected.insert(fd); }
  bool IsFdRedirected(int fd) override { return g_redirected.count(fd) != 0; }
  RedirectedFileInfo FindRecordForAdopt(int fd, AlternateFS&) override {
    ++g_lookups;
    auto it = g_exported.find(fd);
    return it == g_exported.end() ? RedirectedFileInfo{} : it->second.record;
  }
  int ResolveLinkedFd(int fd) override {
    auto it = g_exported.find(fd);
    return it == g_exported.end() || it->second.source == -1 ? fd : it->second.source;
  }
};

class AdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_exported.clear();
    g_checked.clear();
    g_redirected.clear();
    g_lookups = g_opens = 0;
    SetRedirectedFilesFactory([]() -> std::unique_ptr<RedirectedFiles> {
      return std::make_unique<FakeRedirected>();
    });
    GetContextHooks().openForAdoption = [](AlternateFS& ctx, const std::string& path, int flags,
                                           mode_t) -> std::shared_ptr<HandleClientFile> {
      ++g_opens;
      return ctx.RegisterNewHandle(MemoryHandle(path, "0123", flags), flags, path, true, false);
    };
  }
  void TearDown() override {
    SetRedirectedFilesFactory(nullptr);
    GetContextHooks() = ContextHooks{};
    for (int fd : opened) close(fd);
  }
  int Inherited(const std::string& path, int source = -1, int flags = O_RDONLY) {
    int fd = open("/dev/null", O_RDONLY);
    opened.push_back(fd);
    g_exported[fd] = {{fd, fd, 0, flags, 0, path}, source};
    return fd;
  }

  GlobalOptions settings = DefaultSettings();
  std::vector<int> opened;
};

TEST_F(AdoptionTest, PipesOffLeavesInheritedDescriptorsPlain) {
  settings.pipes = 0;
  auto ctx = MakeContext(settings);
  int fd = Inherited("s3://b/k");
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  EXPECT_EQ(g_lookups, 0);
}

TEST_F(AdoptionTest, FirstLookupOpensTheRecordedPathAndDuplicatesShareIt) {
  auto ctx = MakeContext(settings);
  int a = Inherited("s3://b/k");
  int b = Inherited("s3://b/k", a);
  auto h = ctx->LookupHandle(a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->name(), "s3://b/k");
  char buf[4];
  EXPECT_EQ(h->read(buf, 4), 4);  // from offset 0
  EXPECT_NE(h->fd(), a);
  EXPECT_TRUE(fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);  // a number the program does not know
  EXPECT_EQ(ctx->LookupHandle(b), h);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(ctx->HandleRecordOf(h.get()).fds, (std::set<int>{h->fd(), a, b}));
}

TEST_F(AdoptionTest, FailedOpenReportsAndStaysPlain) {
  GetContextHooks().openForAdoption = [](AlternateFS&, const std::string&, int,
                                         mode_t) -> std::shared_ptr<HandleClientFile> {
    errno = ENOENT;
    return nullptr;
  };
  auto ctx = MakeContext(settings);
  int fd = Inherited("s3://b/gone");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to open file s3://b/gone passed as pipe to client!"),
            std::string::npos);
}

// A shell that wrote "a" to f and then exec'd a program with > f open:
// the program's re-open must neither truncate nor start at 0, or "a" is
// overwritten. Readers still start at the beginning (the test above).
TEST_F(AdoptionTest, WriteAdoptionKeepsTheContentsAndGoesOnAtTheEnd) {
  static int openedWith;
  GetContextHooks().openForAdoption = [](AlternateFS& ctx, const std::string& path, int flags,
                                         mode_t) -> std::shared_ptr<HandleClientFile> {
    openedWith = flags;
    return ctx.RegisterNewHandle(MemoryHandle(path, "0123", O_RDWR), flags, path, true, false);
  };
  auto ctx = MakeContext(settings);
  int fd = Inherited("s3://b/out", -1, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
  auto h = ctx->LookupHandle(fd);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(openedWith, O_WRONLY | O_CREAT);
  EXPECT_EQ(h->lseek(0, SEEK_CUR), 4);
}

// The shell's dup2 of its own redirection onto 1 duplicates no inherited
// placeholder. Marked as one, the number would still pass for one once the
// file is closed and a socket takes it: a record under it would then be
// "adopted" onto the socket (an upload thread re-opened the file it was
// uploading and waited for itself).
TEST_F(AdoptionTest, DuplicateOfOurOwnDescriptorIsNoInheritedPlaceholder) {
  auto ctx = MakeContext(settings);
  auto h = ctx->LookupHandle(Inherited("s3://b/k"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(IsDevNullPlaceholder(h->fd()));
  EXPECT_EQ(ctx->LookupHandleForDup(h->fd(), 9), h);
  EXPECT_EQ(g_redirected, std::set<int>{});
}

}  // namespace
