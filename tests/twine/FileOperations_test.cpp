// The manager's file operations: renames between local and migrated files
// keep every byte even when a step fails, and programs' flocks and record
// locks land on the local file's bytes 7 and from 9 on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/twine/TwineFolder.h"
#include "tests/twine/TwineProcesses.h"
#include "twine/HandledResult.h"

namespace tavo::test {
namespace {

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = folder_.Manager(false); }
  void TearDown() override { manager_->Stop(); }
  // Makes name local or migrated with text.
  void Make(const std::string& name, const std::string& text, bool migrated) {
    if (migrated)
      ASSERT_FALSE(folder_.Migrated(name, text).empty());
    else
      WriteFileText(folder_.Path(name), text);
  }

  TwineFolder folder_;
  std::unique_ptr<twine::TTFSSynchronizerManager> manager_;
};

TEST_F(FileOperationsTest, RenameMovesEachFormOntoEachForm) {
  struct {
    bool fromMigrated, toMigrated;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fromMigrated) + std::to_string(c.toMigrated));
    const std::string from = "from" + std::to_string(c.fromMigrated) + std::to_string(c.toMigrated);
    const std::string to = "to" + std::to_string(c.fromMigrated) + std::to_string(c.toMigrated);
    Make(from, "source", c.fromMigrated);
    Make(to, "old target", c.toMigrated);
    int64_t r = manager_->Rename(folder_.Path(from), folder_.Path(to));
    ASSERT_TRUE(twine::IsHandled(r));
    EXPECT_EQ(twine::ResultOf(r), 0) << errno;
    EXPECT_EQ(folder_.Content(to), "source");
    EXPECT_EQ(folder_.Content(from), "<none>");
    EXPECT_FALSE(manager_->HasShadow(folder_.Path(from)));
    EXPECT_EQ(manager_->GetOrAddSynchronizer(folder_.Path(to), false)->path(), folder_.Path(to));
  }
}

// A migrated file renamed onto a local one: the target's file used to be
// unlinked before the shadow moved, so a failing move lost the target. Now
// a failure at either step leaves both files as they were.
TEST_F(FileOperationsTest, AFailedRenameOfAMigratedFileOntoALocalOneKeepsBoth) {
  Make("f", "migrated", true);
  // The shadow cannot take the target's shadow name: a folder holds it.
  Make("t", "local target", false);
  ASSERT_EQ(mkdir(folder_.Shadow("t").c_str(), 0755), 0);
  WriteFileText(folder_.Shadow("t") + "/x", "");
  // The target's file cannot go: it is a folder.
  Make("g", "migrated too", true);
  ASSERT_EQ(mkdir(folder_.Path("d").c_str(), 0755), 0);
  WriteFileText(folder_.Path("d/x"), "kept");

  int64_t r = manager_->Rename(folder_.Path("f"), folder_.Path("t"));
  EXPECT_TRUE(twine::IsHandled(r));
  EXPECT_EQ(twine::ResultOf(r), -1);
  EXPECT_EQ(folder_.Content("t"), "local target");
  EXPECT_EQ(folder_.Content("f"), "migrated");

  r = manager_->Rename(folder_.Path("g"), folder_.Path("d"));
  EXPECT_TRUE(twine::IsHandled(r));
  EXPECT_EQ(twine::ResultOf(r), -1);
  EXPECT_EQ(ReadFileText(folder_.Path("d/x")), "kept");
  EXPECT_EQ(folder_.Content("g"), "migrated too");
}

// flock: shared on byte 7 for LOCK_SH, exclusive there for LOCK_EX, so the
// two exclude each other across open file descriptions; byte 8 stays free.
TEST_F(FileOperationsTest, FlockSharedAndExclusiveExcludeEachOtherOnByteSeven) {
  Make("f", "data", false);
  int a = open(folder_.Path("f").c_str(), O_RDWR);
  int b = open(folder_.Path("f").c_str(), O_RDWR);
  int probe = open(folder_.Path("f").c_str(), O_RDWR);
  auto held = [&](off_t byte) {
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_start = byte;
    l.l_len = 1;
    return fcntl(probe, F_OFD_GETLK, &l) == 0 ? l.l_type : -1;
  };
  auto flockOn = [&](int fd, int op) {
    errno = 0;
    int64_t r = manager_->FlockEmulation(fd, op);
    EXPECT_TRUE(twine::IsHandled(r));
    return twine::ResultOf(r);
  };

  EXPECT_EQ(flockOn(a, LOCK_SH), 0);
  EXPECT_EQ(held(7), F_RDLCK);
  EXPECT_EQ(held(8), F_UNLCK);
  EXPECT_EQ(flockOn(b, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(flockOn(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(flockOn(a, LOCK_UN), 0);
  EXPECT_EQ(flockOn(b, LOCK_UN), 0);
  EXPECT_EQ(flockOn(a, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(held(7), F_WRLCK);
  EXPECT_EQ(flockOn(b, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(flockOn(a, LOCK_UN), 0);
  EXPECT_EQ(held(7), F_UNLCK);
  close(a);
  close(b);
  close(probe);
}

// Record locks move up by 9 bytes from wherever the request counts, and a
// query's answer comes back in the program's numbers.
TEST_F(FileOperationsTest, RecordLocksSitNineBytesUpAndQueriesAnswerInProgramBytes) {
  Make("f", std::string(100, 'r'), false);
  struct {
    short whence;
    off_t seekTo, start, len;
    off_t kernelStart;  // where the lock sits in the local file
  } cases[] = {
      {SEEK_SET, 0, 0, 100, 9},
      {SEEK_CUR, 50, 0, 10, 59},
      {SEEK_END, 0, -10, 10, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whence);
    Gate locked, done;
    Child holder([&] {
      int fd = open(folder_.Path("f").c_str(), O_RDWR);
      lseek(fd, c.seekTo, SEEK_SET);
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = c.whence;
      l.l_start = c.start;
      l.l_len = c.len;
      int64_t r = manager_->Lock(fd, F_SETLK, &l);
      locked.Open();
      (void)done.Wait();
      return twine::IsHandled(r) && twine::ResultOf(r) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(locked.Wait());
    int fd = open(folder_.Path("f").c_str(), O_RDWR);
    struct flock raw{};
    raw.l_type = F_RDLCK;
    raw.l_start = 0;
    raw.l_len = 0;
    ASSERT_EQ(fcntl(fd, F_GETLK, &raw), 0);
    EXPECT_EQ(raw.l_type, F_WRLCK);
    EXPECT_EQ(raw.l_start, c.kernelStart);
    EXPECT_EQ(raw.l_len, c.len);

    struct flock query{};
    query.l_type = F_RDLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    int64_t r = manager_->Lock(fd, F_GETLK, &query);
    EXPECT_TRUE(twine::IsHandled(r));
    EXPECT_EQ(twine::ResultOf(r), 0);
    EXPECT_EQ(query.l_type, F_WRLCK);
    EXPECT_EQ(query.l_start, c.kernelStart - 9);
    EXPECT_EQ(query.l_len, c.len);
    EXPECT_GT(query.l_pid, 0);
    close(fd);
    done.Open();
    EXPECT_EQ(holder.Result(), 0);
  }
}

}  // namespace
}  // namespace tavo::test
