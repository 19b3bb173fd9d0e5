// The copies of uploads in a store and a folder of the test's own: what a
// dead owner leaves is claimed once and comes back as written; a live
// owner's copy is never taken; each end leaves the file and the record as
// it should, and a landed copy leaves no descriptor of its file open.
#include "upload/PendingUpload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/SharePersist/SharePersist.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

CLOUDURI Uri(const std::string& name) {
  CLOUDURI uri;
  uri.scheme = "s3";
  uri.bucket = "bucket";
  uri.prefix = "dir/";
  uri.name = name;
  return uri;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Descriptors of this process open on path (removed or not).
int OpenDescriptorsOf(const std::string& path) {
  int open = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target == path || target == path + " (deleted)") ++open;
  }
  return open;
}

class PendingUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(storeDir_.path(), &storeStatus_);
    ASSERT_TRUE(store_->Good());
    SetPendingUploadStoreForTesting(store_.get());
    SetPendingUploadFolderForTesting(home_.path() + "/");
  }
  void TearDown() override {
    SetPendingUploadFolderForTesting("");
    SetPendingUploadStoreForTesting(nullptr);
  }

  // A copy made by a child process that then dies, as kill -9 would
  // leave it: closed after `data` when closeIt, with a session when given.
  void LeaveCopyOfDeadProcess(const std::string& name, const std::string& data, bool closeIt,
                              const std::string& session) {
    LeaveCopyOfDeadProcess(name, [&](PendingUpload& copy) {
      if (!copy.Write(data.data(), 0, data.size())) return false;
      if (!session.empty()) copy.SessionOpened(session);
      if (closeIt) copy.WriterClosed(data.size() + 3);  // a hole at the end is part of the file
      return true;
    });
  }
  void LeaveCopyOfDeadProcess(const std::string& name, const std::function<bool(PendingUpload&)>& write) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SharePersist::pthread_atfork_child(store_.get());
      std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(Uri(name));
      if (!copy || !write(*copy)) _exit(2);
      _exit(0);  // no destructor: the copy stays
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  TempDir storeDir_;
  TempDir home_;
  int storeStatus_ = DB_NOTSTARTED;  // the store writes its state here while it lives
  std::unique_ptr<SharePersist> store_;
};

TEST_F(PendingUploadTest, DeadOwnersCopyIsClaimedOnceAsWritten) {
  LeaveCopyOfDeadProcess("closed", "whole file", true, "session-1");
  LeaveCopyOfDeadProcess("unclosed", "half", false, "");
  auto claimed = PendingUpload::ClaimOrphans("s3");
  ASSERT_EQ(claimed.size(), 2u);
  if (claimed[0]->Uri().name != "closed") std::swap(claimed[0], claimed[1]);
  const PendingUpload& closed = *claimed[0];
  EXPECT_TRUE(closed.Claimed());
  EXPECT_EQ(CLOUDURI::ToUri(closed.Uri()), CLOUDURI::ToUri(Uri("closed")));
  EXPECT_TRUE(closed.WriterHadClosed());
  EXPECT_EQ(closed.Size(), 13u);
  EXPECT_EQ(closed.SessionId(), "session-1");
  char buf[32] = {};
  EXPECT_EQ(closed.ReadAt(buf, sizeof buf, 0), 13);
  EXPECT_EQ(std::string(buf, 13), std::string("whole file\0\0\0", 13));
  EXPECT_FALSE(claimed[1]->WriterHadClosed());
  EXPECT_EQ(claimed[1]->SessionId(), "");
  // This process owns them now, and it lives: nobody claims them again,
  // not even another scheme's pass.
  EXPECT_TRUE(PendingUpload::ClaimOrphans("s3").empty());
  EXPECT_TRUE(PendingUpload::ClaimOrphans("gs").empty());
}

// The whole pages of large writes go to the file by direct I/O and the
// rest through the page cache: parts written out of order, off page
// boundaries, from a buffer that is not page-aligned and over bytes
// already written come back after the writer died exactly as the last
// writes left them.
TEST_F(PendingUploadTest, MixedAlignmentsComeBackAsWritten) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kUnit = 32 * kPage;  // 16 units are well above the least a direct write takes
  const std::string pattern = Pattern(64 * kUnit, 9);
  char* aligned = static_cast<char*>(std::aligned_alloc(kPage, pattern.size() + kPage));
  ASSERT_NE(aligned, nullptr);
  memcpy(aligned, pattern.data(), pattern.size());
  struct Piece {
    uint64_t offset;
    uint64_t length;
    const char* bytes;
  } pieces[] = {
      {16 * kUnit, 16 * kUnit, aligned + 16 * kUnit},    // whole pages, a later part first
      {0, 16 * kUnit - 100, aligned},                     // whole pages and a short tail
      {16 * kUnit - 100, 100, aligned + 16 * kUnit - 100},  // the tail's page completed
      {32 * kUnit + 10, 8 * kUnit, pattern.data() + 32 * kUnit + 10},  // off the boundary: head, pages, tail
      {32 * kUnit, 10, pattern.data() + 32 * kUnit},
      {40 * kUnit + 10, 24 * kUnit - 10, pattern.data() + 40 * kUnit + 10},
      {4 * kUnit + 1, 3 * kPage, aligned + kPage + 1},  // over direct pages, from elsewhere
      {20 * kUnit, 2 * kPage, aligned + 2 * kPage},      // a small aligned write over direct pages
  };
  std::string expected = pattern;
  memcpy(expected.data() + 4 * kUnit + 1, aligned + kPage + 1, 3 * kPage);
  memcpy(expected.data() + 20 * kUnit, aligned + 2 * kPage, 2 * kPage);
  LeaveCopyOfDeadProcess("aligned", [&](PendingUpload& copy) {
    for (const Piece& piece : pieces)
      if (!copy.Write(piece.bytes, piece.offset, piece.length)) return false;
    copy.WriterClosed(pattern.size());
    return true;
  });
  std::free(aligned);
  auto claimed = PendingUpload::ClaimOrphans("s3");
  ASSERT_EQ(claimed.size(), 1u);
  ASSERT_EQ(claimed[0]->Size(), expected.size());
  std::string back(expected.size() + 1, '\0');
  EXPECT_EQ(claimed[0]->ReadAt(back.data(), back.size(), 0), static_cast<int64_t>(expected.size()));
  back.resize(expected.size());
  EXPECT_TRUE(back == expected);
  claimed[0]->Drop();
}

// A range the copy took by direct I/O reads back the same way, whole
// blocks through a bounce buffer, exactly as the writes left it: from off
// a block boundary, across a tail and a later small write that went
// through the page cache, up to the end of the file and past it, and at
// most one bounce buffer a call. A small write says it went by the cache.
TEST_F(PendingUploadTest, DirectlyWrittenRangesReadBackDirectlyAsWritten) {
  constexpr uint64_t kPage = 4096;
  const uint64_t size = 2 * (1 << 20) + 300;
  const std::string pattern = Pattern(size, 4);
  char* aligned = static_cast<char*>(std::aligned_alloc(kPage, (size / kPage + 1) * kPage));
  ASSERT_NE(aligned, nullptr);
  memcpy(aligned, pattern.data(), size);
  std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(Uri("direct"));
  ASSERT_NE(copy, nullptr);
  bool wentDirect = false;
  ASSERT_TRUE(copy->Write(aligned, 0, size, &wentDirect));
  std::free(aligned);
  std::string expected = pattern;
  const std::string later(700, 'x');
  bool laterDirect = true;
  ASSERT_TRUE(copy->Write(later.data(), 5 * kPage + 7, later.size(), &laterDirect));
  memcpy(expected.data() + 5 * kPage + 7, later.data(), later.size());
  EXPECT_FALSE(laterDirect);
  if (!wentDirect) std::printf("this file system took no direct write: the reads below are cached ones\n");

  struct Case {
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {0, kPage},                       // whole blocks
      {5 * kPage, 2 * kPage},           // over the later write
      {kPage + 1, 3 * kPage + 5},       // off the boundaries on both ends
      {size - 1000, 5000},              // the unaligned tail, and past the end
      {size + 10, 100},                 // past the end only
      {100, PendingUpload::kBounceBytes * 3},  // more than one bounce buffer asks
  };
  for (const Case& c : cases) {
    std::string back(c.length, '\0');
    uint64_t got = 0;
    while (got < c.length) {
      const int64_t n = copy->ReadDirectAt(back.data() + got, c.length - got, c.offset + got);
      ASSERT_GE(n, 0) << c.offset;
      ASSERT_LE(static_cast<uint64_t>(n), PendingUpload::kBounceBytes);
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    const uint64_t within = c.offset >= size ? 0 : std::min(c.length, size - c.offset);
    EXPECT_EQ(got, within) << c.offset;
    EXPECT_TRUE(back.compare(0, within, expected, std::min(c.offset, size), within) == 0) << c.offset;
  }
  copy->Landed();
}

// The copy of a small file is one descriptor written through the page
// cache, and a close cuts the file only where the writes did not end at
// its size: a hole left at the end (an empty write there makes none), or
// a file cut shorter than written.
TEST_F(PendingUploadTest, ASmallCopyIsOneDescriptorAndEndsAtItsSize) {
  const std::string data = Pattern(4096, 3);
  char* aligned = static_cast<char*>(std::aligned_alloc(4096, data.size()));
  ASSERT_NE(aligned, nullptr);
  memcpy(aligned, data.data(), data.size());
  for (uint64_t size : {uint64_t{4096}, uint64_t{5000}, uint64_t{100}}) {
    SCOPED_TRACE(size);
    const std::string name = "small-" + std::to_string(size);
    LeaveCopyOfDeadProcess(name, [&](PendingUpload& copy) {
      if (!copy.Write(aligned, 0, data.size())) return false;
      if (OpenDescriptorsOf(copy.DataPath()) != 1) return false;
      if (!copy.Write(aligned, size, 0)) return false;
      copy.WriterClosed(size);
      return true;
    });
    auto claimed = PendingUpload::ClaimOrphans("s3");
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0]->Size(), size);
    struct stat st;
    ASSERT_EQ(stat(claimed[0]->DataPath().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    std::string expected = data.substr(0, size);
    expected.resize(size, '\0');
    std::string back(size + 1, 'x');
    EXPECT_EQ(claimed[0]->ReadAt(back.data(), back.size(), 0), static_cast<int64_t>(size));
    back.resize(size);
    EXPECT_TRUE(back == expected);
    claimed[0]->Drop();
  }
  std::free(aligned);
}

// The copy outlives the write call; in between the program may dup2 onto
// any number it has free ("exec 5>log"), which must not be the copy's.
TEST_F(PendingUploadTest, AProgramsDup2OntoAFreeNumberLeavesTheCopyAlone) {
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(Uri("kept"));
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->Write("upload", 0, 6));
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_EQ(dup2(devNull, lowestFree), lowestFree);
  ASSERT_TRUE(copy->Write("!", 6, 1));
  char buf[8] = {};
  EXPECT_EQ(copy->ReadAt(buf, 7, 0), 7);
  EXPECT_EQ(std::string(buf, 7), "upload!");
  close(lowestFree);
  close(devNull);
  copy->Drop();
}

TEST_F(PendingUploadTest, LiveOwnersCopyIsNotTaken) {
  std::unique_ptr<PendingUpload> mine = PendingUpload::Begin(Uri("mine"));
  ASSERT_TRUE(mine);
  EXPECT_TRUE(PendingUpload::ClaimOrphans("s3").empty());
  struct stat st;
  ASSERT_EQ(stat(mine->DataPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_.path() + "/uploads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The copies' folder is made and checked once, not for every file: one
// removed since (a cleaned cache) is made again for the next copy, and
// another base gets a folder of its own.
TEST_F(PendingUploadTest, TheCopiesFolderIsMadeAgainWhenRemovedOrMoved) {
  std::unique_ptr<PendingUpload> first = PendingUpload::Begin(Uri("first"));
  ASSERT_TRUE(first);
  first->Drop();
  const std::string uploads = home_.path() + "/uploads";
  ASSERT_EQ(rmdir(uploads.c_str()), 0);
  std::unique_ptr<PendingUpload> again = PendingUpload::Begin(Uri("again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DataPath().rfind(uploads + "/", 0), 0u) << again->DataPath();
  EXPECT_TRUE(Exists(again->DataPath()));
  again->Drop();

  TempDir other;
  SetPendingUploadFolderForTesting(other.path() + "/");
  std::unique_ptr<PendingUpload> moved = PendingUpload::Begin(Uri("moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->DataPath().rfind(other.path() + "/uploads/", 0), 0u) << moved->DataPath();
  moved->Drop();
}

// A process keeps its start time for its copies' records: a forked child
// must name its own, or its live copy looks like one of a process that
// got a dead owner's number, and another process claims it.
TEST_F(PendingUploadTest, AForkedChildsLiveCopyIsNotTaken) {
  std::unique_ptr<PendingUpload> parents = PendingUpload::Begin(Uri("parent"));
  ASSERT_TRUE(parents);
  // The child starts at least a clock tick after this process did.
  usleep(20000);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SharePersist::pthread_atfork_child(store_.get());
    std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(Uri("child"));
    char answer = copy ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1 || read(release[0], &answer, 1) != 1) _exit(2);
    _exit(0);  // no destructor: the copy stays
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_TRUE(PendingUpload::ClaimOrphans("s3").empty()) << "the child lives";
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_EQ(PendingUpload::ClaimOrphans("s3").size(), 1u) << "the child's copy, once it is gone";
}

// Landed and Drop remove file and record; Failed removes the record and
// keeps the file, which no later pass takes for an upload to resume.
TEST_F(PendingUploadTest, EachEndLeavesWhatItShould) {
  struct Case {
    const char* name;
    void (*end)(PendingUpload&);
    bool fileKept;
  } cases[] = {
      {"landed", [](PendingUpload& c) { c.Landed(); }, false},
      {"dropped", [](PendingUpload& c) { c.Drop(); }, false},
      {"failed", [](PendingUpload& c) { c.Failed(EACCES); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveCopyOfDeadProcess(c.name, "bytes", true, "");
    auto claimed = PendingUpload::ClaimOrphans("s3");
    ASSERT_EQ(claimed.size(), 1u);
    std::string path = claimed[0]->DataPath();
    ::testing::internal::CaptureStderr();
    c.end(*claimed[0]);
    std::string err = ::testing::internal::GetCapturedStderr();
    claimed.clear();
    EXPECT_EQ(Exists(path), c.fileKept);
    std::string said = c.fileKept ? "tavo: upload of s3://bucket/dir/failed failed: " +
                                        std::string(strerror(EACCES)) + "; its data is kept in " + path + "\n"
                                  : "";
    EXPECT_EQ(err, said);
    if (c.fileKept) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
}

// A large copy's descriptors are closed on a thread of their own once it
// landed, so that freeing its blocks never holds up the writer's close; a
// small one's at once. Either way none stays open: a descriptor left open
// would keep the removed file's space until the process ends.
TEST_F(PendingUploadTest, ALandedCopyLeavesNoDescriptorOpen) {
  for (uint64_t size : {uint64_t{5}, uint64_t{40} << 20}) {
    SCOPED_TRACE(size);
    std::unique_ptr<PendingUpload> copy = PendingUpload::Begin(Uri("landed"));
    ASSERT_TRUE(copy);
    const std::string path = copy->DataPath();
    const std::string data(size, 'x');
    ASSERT_TRUE(copy->Write(data.data(), 0, data.size()));
    copy->WriterClosed(data.size());
    ASSERT_GE(OpenDescriptorsOf(path), 1);  // and again for direct writes where the file system takes them
    copy->Landed();
    copy.reset();
    EXPECT_FALSE(Exists(path));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (OpenDescriptorsOf(path) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(OpenDescriptorsOf(path), 0);
  }
}

}  // namespace
}  // namespace tavo::test
