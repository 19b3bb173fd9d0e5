// The directory streams, working directory and descriptor-range closes as
// the context runs them: placeholder handles in the descriptor table, the
// working directory reaching path translation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/PrivateRange.h"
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

// A descriptor of the library's own, as it makes one (the shared store's
// files, a connection), on a file of the test's.
int LibrarysOwn(const TempDir& folder, const char* name) {
  return MoveToPrivateRange(open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// close_range over the library's own numbers closes the program's around
// them and keeps its answers: EINVAL for a reversed range or an unknown
// flag, closing nothing; close-on-exec marking reaches every number.
TEST_F(ContextDirectoriesTest, CloseRangeLeavesTheLibrarysOwnDescriptors) {
  struct {
    const char* what;
    bool reversed;
    int flags;
    int expected;  // errno, or 0 when the call closes
  } cases[] = {
      {"plain", false, 0, 0},
      {"unsharing", false, CLOSE_RANGE_UNSHARE, 0},
      {"reversed", true, 0, EINVAL},
      {"an unknown flag", false, 0x40, EINVAL},
      {"close-on-exec", false, CLOSE_RANGE_CLOEXEC, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The library's number between two of the program's, with nothing
    // else in the range: numbers past the process's own files.
    const int first = LibrarysOwn(tmp_, "own");
    const int own = fcntl(first, F_DUPFD_CLOEXEC, 601);
    ClosePrivateFd(first);
    ASSERT_EQ(own, 601) << "a number in use";
    RecordPrivateFd(own);
    const struct stat owns = FileOf(own);
    const int opened = open((tmp_ / "d/f").c_str(), O_RDONLY);
    const int program = fcntl(opened, F_DUPFD, 600);
    const int above = fcntl(opened, F_DUPFD, 602);
    close(opened);
    ASSERT_EQ(program, 600);
    ASSERT_EQ(above, 602);
    const struct stat programs = FileOf(program);
    const unsigned low = static_cast<unsigned>(program), high = static_cast<unsigned>(above);
    errno = 0;
    const int rc = c.reversed ? ctx_->CloseRange(high, low, c.flags) : ctx_->CloseRange(low, high, c.flags);
    EXPECT_EQ(rc, c.expected ? -1 : 0);
    EXPECT_EQ(errno, c.expected);
    EXPECT_TRUE(StillOpenOn(own, owns));
    const bool closes = !c.expected && !(c.flags & CLOSE_RANGE_CLOEXEC);
    EXPECT_EQ(StillOpenOn(program, programs), !closes);
    EXPECT_EQ(StillOpenOn(above, programs), !closes);
    if (c.flags & CLOSE_RANGE_CLOEXEC) {
      EXPECT_EQ(fcntl(above, F_GETFD), FD_CLOEXEC);
    }
    if (!closes) {
      close(program);
      close(above);
    }
    EXPECT_EQ(ClosePrivateFd(own), 0);
  }
}

// closefrom keeps the library's own numbers and closes every other: the
// program's, and one the library closed behind the record's back that the
// program has opened since. Run in a fork child, which may close all.
TEST_F(ContextDirectoriesTest, ClosefromLeavesTheLibrarysOwnDescriptors) {
  const int own = LibrarysOwn(tmp_, "own");
  const int stale = LibrarysOwn(tmp_, "stale");
  ASSERT_GE(own, kPrivateFdFloor);
  ASSERT_GE(stale, kPrivateFdFloor);
  ASSERT_EQ(close(stale), 0);
  const int program = open((tmp_ / "d/f").c_str(), O_RDONLY);
  ASSERT_EQ(dup2(program, stale), stale);
  const int above = fcntl(program, F_DUPFD, own + 1);
  ASSERT_GT(above, own);
  ASSERT_TRUE(WaitUntilOtherThreadsSleep());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ctx_->Closefrom(3);
    const bool kept = fcntl(own, F_GETFD) != -1;
    const bool closed = fcntl(program, F_GETFD) == -1 && fcntl(above, F_GETFD) == -1 &&
                        fcntl(stale, F_GETFD) == -1;
    _exit((kept ? 0 : 1) | (closed ? 0 : 2));
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the library's closed, 2: a program's left open";
  close(program);
  close(above);
  close(stale);
  EXPECT_EQ(ClosePrivateFd(own), 0);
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
