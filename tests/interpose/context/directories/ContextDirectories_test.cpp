// The directory streams, working directory and descriptor-range closes as
// the context runs them: placeholder handles in the descriptor table, the
// working directory reaching path translation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/FtsEmulation.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// Every name in a local folder, hidden ones too, sorted and joined by spaces.
std::string Names(const TempDir& folder) {
  std::set<std::string> sorted;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    sorted.insert(entry.path().filename().string());
  std::string names;
  for (const auto& name : sorted) names += (names.empty() ? "" : " ") + name;
  return names;
}

class ContextDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(settings_, true);
    ASSERT_TRUE(ctx_->EnableTestFileSystems(true));
    ASSERT_EQ(mkdir((tmp_ / "d").c_str(), 0755), 0);
    std::ofstream(tmp_ / "d/f") << "x";
  }
  std::string Cloud(const std::string& name) { return "testLocal://?" + tmp_.path() + "/" + name; }

  TempDir tmp_;
  GlobalOptions settings_ = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx_;
};

TEST_F(ContextDirectoriesTest, CloudStreamHoldsAPlaceholderHandleUntilClosedir) {
  DIR* dir = ctx_->wrap_opendir(-1, Cloud("d").c_str(), true, 0);
  ASSERT_NE(dir, nullptr);
  int fd = ctx_->Directories().Dirfd(dir);
  ASSERT_NE(fd, -1);
  EXPECT_NE(ctx_->LookupHandle(fd), nullptr);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
  EXPECT_EQ(ctx_->LookupHandle(fd), nullptr);
  EXPECT_FALSE(tavo::test::StillOpenOn(fd, st));  // the placeholder went with its handle
}

TEST_F(ContextDirectoriesTest, ClosedRangeLeavesNoStaleHandle) {
  DIR* dir = ctx_->wrap_opendir(-1, Cloud("d").c_str(), true, 0);
  ASSERT_NE(dir, nullptr);
  int fd = ctx_->Directories().Dirfd(dir);
  ASSERT_EQ(ctx_->CloseRange(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0), 0);
  EXPECT_EQ(ctx_->LookupHandle(fd), nullptr);

  // A local file that gets the number is the program's own, and the
  // stream's closedir leaves it open. The file is put on that number with
  // F_DUPFD, never dup2: the lowest free number need not be it (a
  // sanitizer's runtime or a context thread opens files of its own), and
  // dup2 would replace a file another thread has just opened there.
  int opened = open((tmp_ / "d/f").c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  int reused = opened == fd ? fd : fcntl(opened, F_DUPFD, fd);
  if (opened != fd) close(opened);
  ASSERT_GE(reused, 0);
  if (reused == fd) {
    EXPECT_EQ(ctx_->LookupHandle(reused), nullptr);
    EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
  } else {
    // Another thread holds the number: nothing of ours can stand on it.
    EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
  }
  close(reused);

  // CLOSE_RANGE_CLOEXEC closes nothing, so the table keeps its entry.
  dir = ctx_->wrap_opendir(-1, Cloud("d").c_str(), true, 0);
  fd = ctx_->Directories().Dirfd(dir);
  ASSERT_EQ(ctx_->CloseRange(static_cast<unsigned>(fd), static_cast<unsigned>(fd),
                             CLOSE_RANGE_CLOEXEC),
            0);
  EXPECT_NE(ctx_->LookupHandle(fd), nullptr);
  EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
}

// A descriptor opened on a cloud path and closed behind close (the
// closedir of its fdopendir stream, close_range) leaves no number in the
// open-path registry: a pipe that gets the number next must close. A
// number left there made the close answer EBADF and keep the pipe's write
// end open, so its reader never saw the end of a helper's output.
TEST_F(ContextDirectoriesTest, NumberClosedBehindCloseIsNoLongerOurs) {
  const struct {
    const char* how;
    const char* name;
    int flags;
    bool stream;
  } kCases[] = {{"closedir of fdopendir", "d", O_RDONLY | O_DIRECTORY, true},
                {"close_range of a folder", "d", O_RDONLY | O_DIRECTORY, false},
                {"close_range of a file", "d/f", O_RDONLY, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    auto opened = ctx_->wrap_open(Cloud(c.name).c_str(), c.flags, 0, false);
    ASSERT_NE(opened, nullptr);
    const int fd = opened->fd();
    opened.reset();
    ASSERT_TRUE(ctx_->OpenPaths().HasFd(fd));
    if (c.stream) {
      DIR* dir = ctx_->wrap_fdopendir(fd);
      ASSERT_NE(dir, nullptr);
      EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
    } else {
      ASSERT_EQ(ctx_->CloseRange(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0), 0);
    }
    EXPECT_FALSE(ctx_->OpenPaths().HasFd(fd));

    // The pipe's write end is put on the number with F_DUPFD (see above);
    // another thread may have taken the number meanwhile.
    const int writeEnd = fcntl(pipeFds[1], F_DUPFD, fd);
    close(pipeFds[1]);
    ASSERT_GE(writeEnd, 0);
    const struct stat pipeFile = tavo::test::FileOf(writeEnd);
    EXPECT_EQ(ctx_->CloseUnderFdSlot(writeEnd), 0);
    EXPECT_FALSE(tavo::test::StillOpenOn(writeEnd, pipeFile));
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);  // the end of the output, not EAGAIN
    close(pipeFds[0]);
  }
}

// A file another is renamed over while it is open lives on under a hidden
// name until its last descriptor closes; that descriptor closed behind
// close (close_range, the closedir of its fdopendir stream) must take the
// hidden name away as close does, or it stays in the folder for good.
// duplicate: a second number on the file is closed first, by close, and
// the hidden name must stay for the number still open.
TEST_F(ContextDirectoriesTest, LastNumberClosedBehindCloseRemovesTheRenamedOverFile) {
  enum class How { kClose, kCloseRange, kFdopendirClosedir };
  const struct {
    const char* name;
    bool folder;
    bool duplicate;
    How how;
  } kCases[] = {{"close of a file", false, false, How::kClose},
                {"close_range of a file", false, false, How::kCloseRange},
                {"close_range of the last of two numbers", false, true, How::kCloseRange},
                {"close of a folder", true, false, How::kClose},
                {"close_range of a folder", true, false, How::kCloseRange},
                {"closedir of fdopendir of a folder", true, false, How::kFdopendirClosedir}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const std::string target = "testLocal://?" + (place / "target");
    const std::string source = "testLocal://?" + (place / "source");
    if (c.folder) {
      ASSERT_EQ(mkdir((place / "target").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((place / "source").c_str(), 0755), 0);
    } else {
      std::ofstream(place / "target") << "old";
      std::ofstream(place / "source") << "new";
    }
    auto opened = ctx_->wrap_open(target.c_str(), c.folder ? O_RDONLY | O_DIRECTORY : O_RDONLY, 0,
                                  false);
    ASSERT_NE(opened, nullptr);
    const int fd = opened->fd();
    opened.reset();
    ASSERT_EQ(ctx_->Rename(kAtFdCwd, source.c_str(), kAtFdCwd, target.c_str(), 0), 0);
    const std::string whileOpen = Names(place);
    ASSERT_EQ(whileOpen.rfind(".target", 0), 0u) << whileOpen;  // the old file, hidden
    ASSERT_EQ(whileOpen.substr(whileOpen.find(' ')), " target");
    if (c.duplicate) {
      const int second = dup(fd);
      ASSERT_TRUE(ctx_->InstallHandle(second, ctx_->LookupHandle(fd)));
      EXPECT_TRUE(ctx_->CloseHandle(second, AlternateFS::kCloseDescriptor));
      EXPECT_EQ(Names(place), whileOpen);
    }

    if (c.how == How::kClose) {
      EXPECT_TRUE(ctx_->CloseHandle(fd, AlternateFS::kCloseDescriptor));
    } else if (c.how == How::kCloseRange) {
      ASSERT_EQ(ctx_->CloseRange(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0), 0);
    } else {
      DIR* dir = ctx_->wrap_fdopendir(fd);
      ASSERT_NE(dir, nullptr);
      EXPECT_EQ(ctx_->Directories().Closedir(dir), 0);
    }
    EXPECT_EQ(ctx_->LookupHandle(fd), nullptr);
    EXPECT_EQ(Names(place), "target");
  }
}

TEST_F(ContextDirectoriesTest, WorkingDirectoryReachesTranslation) {
  ASSERT_TRUE(ctx_->Chdir(Cloud("d").c_str(), false, false));
  EXPECT_EQ(ctx_->Cwd()->cloudCwd, Cloud("d"));
  TranslatedPath tp = ctx_->TranslateAtPathOrCwd(kAtFdCwd, nullptr, true, 1);
  ASSERT_NE(tp.path, nullptr);
  EXPECT_EQ(std::string(tp.path), Cloud("d"));
  EXPECT_TRUE(tp.flags & kTpOwned);  // a copy, not a pointer into the state
  ReleaseTranslatedPath(tp);
  EXPECT_EQ(ctx_->ResolveAtPath(kAtFdCwd, "f", nullptr), Cloud("d") + "/f");

  ctx_->RefreshCwd();
  EXPECT_TRUE(ctx_->Cwd()->cloudCwd.empty());
  tp = ctx_->TranslateAtPathOrCwd(kAtFdCwd, nullptr, true, 1);
  EXPECT_EQ(tp.path, nullptr);
}

TEST_F(ContextDirectoriesTest, FtsWalksThroughTheContext) {
  std::string root = Cloud("d");
  char* paths[] = {root.data(), nullptr};
  FTS* walk = FtsOpenBackEnd(ctx_->Fts(), paths, FTS_PHYSICAL, nullptr);
  ASSERT_NE(walk, nullptr);
  int files = 0, postorder = 0;
  while (FTSENT* p = FtsReadBackEnd(walk)) {
    if (p->fts_info == FTS_F) ++files;
    if (p->fts_info == FTS_DP) ++postorder;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(postorder, 1);
  EXPECT_EQ(FtsCloseWalk(walk), 0);
}

}  // namespace
