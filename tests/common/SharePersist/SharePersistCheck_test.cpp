// A damaged store file: opening checks it, moves it aside and starts
// empty, and no later failure inside the engine ends the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

using namespace sptest;

namespace {

// Garbage in the middle pages of a store made every program that opened it
// abort inside the engine until the file was deleted. Now the open finds
// the damage, moves the file aside with one message naming both files, and
// the store works empty.
TEST(SharePersistCheck, AStoreWithGarbageInItsMiddlePagesIsMovedAsideAndStartsEmpty) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    tavo::test::TempDir dir;
    DamagedStore(dir.path(), seed);
    const std::string data = dir / "mdbx.dat";
    // In a child: the old code aborted there.
    int rc = InChild([&] {
      int status = DB_NOTSTARTED;
      testing::internal::CaptureStderr();
      SharePersist store(dir.path(), &status);
      std::string err = testing::internal::GetCapturedStderr();
      const std::string message = "tavo: the shared store " + data + " is damaged; moved to " + data +
                                  ".damaged and started empty\n";
      if (err.find(message) == std::string::npos) {
        fprintf(stderr, "stderr was: %s\n", err.c_str());
        return 1;
      }
      if (!store.Good() || status != DB_WORKING) return 2;
      if (store.BeginReadSession().EntryCount() != 1) return 3;  // the master record only
      auto rec = MakeRecord(0x100999, 200, 7, NowMs() + 600000);
      if (!store.PutBase(1, Key("s3://b/new"), Rec(rec))) return 4;
      if (store.GetRecord(Key("s3://b/new")).record == nullptr) return 5;
      return 0;
    });
    EXPECT_EQ(rc, 0);
    struct stat st {};
    EXPECT_EQ(stat((data + ".damaged").c_str(), &st), 0);
  }
}

// Every leaf page of the data file gets less than no room left (its
// upper bound below its lower one), as a stray write leaves it: reading
// stays possible, adding to the page trips the engine's own assertion.
void BreakLeafPages(const std::string& dir) {
  constexpr size_t kPage = 4096;
  constexpr uint16_t kLeafPage = 0x02;
  int fd = open((dir + "/mdbx.dat").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char page[kPage];
  for (off_t at = 2 * kPage; at < kUsedBytes + static_cast<off_t>(kPage) * 64; at += kPage) {
    if (pread(fd, page, kPage, at) != static_cast<ssize_t>(kPage)) break;
    uint16_t flags, lower;
    std::memcpy(&flags, page + 10, 2);
    std::memcpy(&lower, page + 12, 2);
    if (flags != kLeafPage || lower < 18) continue;
    const uint16_t upper = lower - 2;
    ASSERT_EQ(pwrite(fd, &upper, 2, at + 14), 2);
  }
  close(fd);
}

// A file damaged after the open's check passed: a write into a damaged
// page tripped the engine's assertion, which aborted the program (rc 134,
// "mdb_node_add"). Now the write fails, nothing of it is committed, and
// the program goes on.
TEST(SharePersistCheck, AnAssertionInsideTheEngineFailsTheWriteInsteadOfAborting) {
  tavo::test::TempDir dir;
  FillStore(dir.path());
  int rc = InChild([&] {
    int status = DB_NOTSTARTED;
    SharePersist store(dir.path(), &status);
    if (!store.Good()) return 1;
    BreakLeafPages(dir.path());
    auto rec = MakeRecord(0x100999, 200, 7, NowMs() + 600000);
    int failed = 0;
    for (int i = 0; i < 20; ++i) failed += !store.PutBase(1, Key("s3://b/new" + std::to_string(i)), Rec(rec));
    if (failed != 20) return 2;  // after the first trip no write commits
    return store.GetRecord(Key("s3://b/new0")).record == nullptr ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// Several programs open one damaged store at once: one of them moves it
// aside, and none moves aside the fresh store another one has started.
TEST(SharePersistCheck, ProgramsOpeningADamagedStoreAtOnceMoveItAsideOnce) {
  tavo::test::TempDir dir;
  DamagedStore(dir.path(), 1);
  constexpr int kPrograms = 4;
  std::vector<pid_t> pids;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  for (int i = 0; i < kPrograms; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      dup2(pipeFds[1], STDERR_FILENO);
      int status = DB_NOTSTARTED;
      SharePersist store(dir.path(), &status);
      auto rec = MakeRecord(0x100999, 200, 7, NowMs() + 600000);
      bool ok = store.Good() && store.PutBase(1, Key("s3://b/p" + std::to_string(i)), Rec(rec));
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(pipeFds[1]);
  std::string err;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
  }
  size_t messages = 0;
  for (size_t at = err.find("is damaged; moved to"); at != std::string::npos;
       at = err.find("is damaged; moved to", at + 1))
    ++messages;
  EXPECT_EQ(messages, 1u) << err;
  // Every program's record is in the one fresh store.
  int status = DB_NOTSTARTED;
  SharePersist store(dir.path(), &status);
  for (int i = 0; i < kPrograms; ++i)
    EXPECT_NE(store.GetRecord(Key("s3://b/p" + std::to_string(i))).record, nullptr) << i;
}

}  // namespace
