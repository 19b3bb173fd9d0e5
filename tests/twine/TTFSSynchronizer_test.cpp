// Several processes on one Twine file, each with its own manager and
// synchroniser: readers share the object, a writer meeting another user
// brings the file back, the first writer alone copies, an unlink while
// another process reads, rename onto a migrated file, truncate.
#include "twine/TTFSSynchronizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "clientfs/ClientFile.h"
#include "common/SyncPoint.h"
#include "tests/support/LogCapture.h"
#include "tests/twine/TwineFolder.h"
#include "tests/twine/TwineProcesses.h"
#include "twine/HandledResult.h"
#include "twine/LockBytes.h"

namespace tavo::test {
namespace {

const std::string kText = "0123456789abcdefghijklmnopqrstuvwxyz";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Reads n bytes at offset from the object the synchroniser names.
std::string ReadObject(TwineFolder& folder, twine::TTFSSynchronizer& s, int64_t offset, size_t n) {
  auto object = folder.cloud().open(twine::CloudPathOf(s.cloudUri()).c_str(), O_RDONLY, 0);
  if (!object) return "<none>";
  std::string out(n, '\0');
  ssize_t got = object->pread(out.data(), n, offset);
  object->close();
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

class TwineProcesses : public ::testing::Test {
 protected:
  // A process that opens f for reading, says so through in, runs during
  // (when given) once released, and closes; its result is 0 when all went well.
  std::function<int()> Reader(Gate& in, Gate& release,
                              std::function<bool(twine::TTFSSynchronizer&)> during = nullptr) {
    return [this, &in, &release, during] {
      auto m = folder_.Manager(false);
      auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
      auto h = s->AcquireOpenHandle(O_RDONLY);
      if (!h.ok || h.forced) return 2;
      in.Open();
      if (!release.Wait(60)) return 3;
      if (during && !during(*s)) return 4;
      return s->RemoveHandle(h.index) ? 0 : 5;
    };
  }

  void SetUp() override {
    uri_ = folder_.Migrated("f", kText);
    ASSERT_FALSE(uri_.empty());
  }
  bool Migrated() { return Exists(folder_.Shadow("f")) && !Exists(folder_.Path("f")); }
  bool ObjectExists() { return Exists(folder_.cloudDir() + uri_.substr(folder_.cloudRoot().size())); }

  TwineFolder folder_;
  std::string uri_;
};

TEST_F(TwineProcesses, TwoReadersReadTheObjectAndTheFileStaysMigrated) {
  Gate opened[2], done;
  auto reads = [&](twine::TTFSSynchronizer& s) { return ReadObject(folder_, s, 10, 5) == "abcde"; };
  Child a(Reader(opened[0], done, reads)), b(Reader(opened[1], done, reads));
  ASSERT_TRUE(opened[0].Wait());
  ASSERT_TRUE(opened[1].Wait());
  EXPECT_TRUE(Migrated());
  done.Open();
  done.Open();
  EXPECT_EQ(a.Result(), 0);
  EXPECT_EQ(b.Result(), 0);
  EXPECT_TRUE(Migrated());
  EXPECT_TRUE(ObjectExists());
  EXPECT_EQ(folder_.Content("f"), kText);
}

TEST_F(TwineProcesses, AWriterMeetingAReaderBringsTheFileBackAndBothGoOnLocally) {
  Gate readerIn, writerDone;
  Child reader([&] {
    auto m = folder_.Manager(false);
    auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
    auto h = s->AcquireOpenHandle(O_RDONLY);
    if (!h.ok || !s->RegisterFD(h.index, 1000, nullptr)) return 2;
    if (ReadObject(folder_, *s, 0, 10) != "0123456789") return 3;
    readerIn.Open();
    if (!writerDone.Wait()) return 4;
    if (!s->CheckForReopening(1000)) return 5;
    // The reader goes on at its offset in the local file.
    std::string rest = ReadFileText(folder_.Path("f")).substr(10);
    if (rest != kText.substr(10, 16) + "WRITTEN!!!") return 6;
    return s->RemoveHandleForFD(1000) ? 0 : 7;
  });
  ASSERT_TRUE(readerIn.Wait());
  Child writer([&] {
    auto m = folder_.Manager(false);
    auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
    auto first = s->AcquireOpenHandle(O_RDWR);
    if (!first.ok || !first.forced) return 2;
    auto again = s->AcquireOpenHandle(O_RDWR);  // registers on the local file now
    if (!again.ok || again.forced) return 3;
    int fd = open(folder_.Path("f").c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, "WRITTEN!!!", 10, 26) != 10) return 4;
    close(fd);
    writerDone.Open();
    return s->RemoveHandle(again.index) ? 0 : 5;
  });
  EXPECT_EQ(writer.Result(), 0);
  EXPECT_EQ(reader.Result(), 0);
  EXPECT_FALSE(Exists(folder_.Shadow("f")));
  EXPECT_FALSE(ObjectExists());
  EXPECT_EQ(ReadFileText(folder_.Path("f")), kText.substr(0, 26) + "WRITTEN!!!");
}

// Holds a copy-back until released.
class CopyHold : public tavo::SyncPointHandler {
 public:
  CopyHold(Gate& copying, Gate& release) : copying_(copying), release_(release) {}
  void Reached(std::string_view name) override {
    if (name != "twine.copy.temporary") return;
    copying_.Open();
    (void)release_.Wait();
  }

 private:
  Gate &copying_, &release_;
};

TEST_F(TwineProcesses, OnlyTheFirstWriterCopiesTheOthersWait) {
  Gate readerIn, go, opening, copying, release, done;
  Child reader(Reader(readerIn, done));
  ASSERT_TRUE(readerIn.Wait());
  auto writer = [&] {
    LogCapture log;
    CopyHold hold(copying, release);
    tavo::SetSyncPointHandler(&hold);
    auto m = folder_.Manager(false);
    auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
    if (!go.Wait()) return 2;
    opening.Open();
    auto h = s->AcquireOpenHandle(O_WRONLY);
    if (!h.ok) return 3;
    // Whoever copied, this writer goes on only once the file is whole and local.
    if (!Exists(folder_.Path("f")) || Exists(folder_.Shadow("f")) || ReadFileText(folder_.Path("f")) != kText)
      return 4;
    m->Stop();
    tavo::SetSyncPointHandler(nullptr);
    // 10 + the number of copies this process made
    return 10 + log.Count("TTFS: MigrateToFile ");
  };
  Child w1(writer), w2(writer);
  go.Open();
  go.Open();
  ASSERT_TRUE(copying.Wait());  // one writer copies while both are opening
  ASSERT_TRUE(opening.Wait());
  ASSERT_TRUE(opening.Wait());
  release.Open();
  int r1 = w1.Result(), r2 = w2.Result();
  done.Open();
  EXPECT_EQ(reader.Result(), 0);
  EXPECT_EQ(r1 + r2, 21) << r1 << " " << r2;  // one copy between them, both served
  EXPECT_EQ(ReadFileText(folder_.Path("f")), kText);
  EXPECT_FALSE(ObjectExists());
}

TEST_F(TwineProcesses, UnlinkWhileAnotherProcessReadsRemovesTheObjectAtItsLastClose) {
  for (bool deleterStays : {true, false}) {
    SCOPED_TRACE(deleterStays ? "the deleting process still runs" : "the deleting process has gone");
    if (!deleterStays) SetUp();
    Gate readerIn, deleted, proceed, readerDone;
    // still readable after the unlink
    Child reader(Reader(readerIn, proceed,
                        [&](twine::TTFSSynchronizer& s) { return ReadObject(folder_, s, 0, 4) == "0123"; }));
    ASSERT_TRUE(readerIn.Wait());
    Child deleter([&] {
      auto m = folder_.Manager(false);
      auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
      if (s->Delete() != 0) return 2;
      deleted.Open();
      if (deleterStays && !readerDone.Wait()) return 3;
      return 0;
    });
    ASSERT_TRUE(deleted.Wait());
    EXPECT_FALSE(Exists(folder_.Shadow("f")));  // at once
    EXPECT_TRUE(ObjectExists());                 // while the reader has it open
    if (!deleterStays) {
      EXPECT_EQ(deleter.Result(), 0);
    }
    proceed.Open();
    EXPECT_EQ(reader.Result(), 0);
    readerDone.Open();
    EXPECT_EQ(deleter.Result(), 0);
    EXPECT_FALSE(Exists(folder_.Path("f")));
    EXPECT_FALSE(ObjectExists());
  }
}

TEST_F(TwineProcesses, RenameOntoAMigratedFileReplacesItAndItsObjectGoes) {
  struct {
    const char* what;
    bool sourceMigrated;
  } cases[] = {{"a local file onto a migrated one", false}, {"a migrated file onto a migrated one", true}};
  for (const auto& c : cases) {
    TwineFolder folder;
    std::string target = folder.Migrated("t", "old target");
    ASSERT_FALSE(target.empty());
    std::string sourceUri;
    if (c.sourceMigrated) {
      sourceUri = folder.Migrated("s", "new bytes");
    } else {
      WriteFileText(folder.Path("s"), "new bytes");
    }
    auto m = folder.Manager(false);
    auto t = m->GetOrAddSynchronizer(folder.Path("t"), true);
    EXPECT_EQ(t->ReplaceWith(folder.Path("s"), c.sourceMigrated ? folder.Shadow("s") : ""), 0) << c.what;
    EXPECT_EQ(folder.Content("t"), "new bytes") << c.what;
    EXPECT_EQ(folder.Content("s"), "<none>") << c.what;
    std::set<std::string> objects = TwineFolder::Names(folder.cloudDir());
    EXPECT_EQ(objects.size(), c.sourceMigrated ? 1u : 0u) << c.what;
    EXPECT_TRUE(folder.UnnamedObjects().empty()) << c.what;
    m->Stop();
  }
}

// A rename of a migrated file another process reads brings it back first;
// the reader, seeing its shadow go, goes on with the local file.
TEST_F(TwineProcesses, RenameOfAMigratedFileAnotherProcessReadsBringsItBackFirst) {
  for (bool ontoMigrated : {false, true}) {
    SCOPED_TRACE(ontoMigrated ? "onto a migrated file" : "onto a new name");
    if (ontoMigrated) {
      (void)unlink(folder_.Path("g").c_str());
      SetUp();
      ASSERT_FALSE(folder_.Migrated("g", "old target").empty());
    }
    Gate readerIn, renamed;
    Child reader([&] {
      auto m = folder_.Manager(false);
      auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
      auto h = s->AcquireOpenHandle(O_RDONLY);
      if (!h.ok || !s->RegisterFD(h.index, 1000, nullptr)) return 2;
      readerIn.Open();
      for (int i = 0; i < 3000 && Exists(folder_.Shadow("f")); ++i) usleep(10000);
      if (!s->CheckForReopening(1000)) return 3;
      if (!renamed.Wait()) return 4;
      return s->RemoveHandleForFD(1000) ? 0 : 5;
    });
    ASSERT_TRUE(readerIn.Wait());
    auto m = folder_.Manager(false);
    int64_t r = m->Rename(folder_.Path("f"), folder_.Path("g"));
    renamed.Open();
    EXPECT_EQ(r, twine::Handled(0)) << errno;
    EXPECT_EQ(reader.Result(), 0);
    EXPECT_EQ(ReadFileText(folder_.Path("g")), kText);
    EXPECT_FALSE(Exists(folder_.Path("f")));
    EXPECT_FALSE(Exists(folder_.Shadow("f")));
    EXPECT_FALSE(Exists(folder_.Shadow("g")));
    EXPECT_TRUE(folder_.UnnamedObjects().empty());
    EXPECT_TRUE(TwineFolder::Names(folder_.cloudDir()).empty());
    m->Stop();
  }
}

TEST_F(TwineProcesses, TruncateByPathOfAnUnusedMigratedFileTruncatesTheObject) {
  auto m = folder_.Manager(false);
  auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
  EXPECT_EQ(s->Truncate(-1, 5, &folder_.cloud()), 0) << errno;
  EXPECT_TRUE(Migrated());
  EXPECT_EQ(folder_.Content("f"), "01234");
  struct stat st;
  ASSERT_TRUE(m->StatShadow(folder_.Path("f"), &st));
  EXPECT_EQ(st.st_size, 5);
  // A descriptor of a migrated file truncates through its file object, never here.
  errno = 0;
  EXPECT_EQ(s->Truncate(7, 1, &folder_.cloud()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(folder_.Content("f"), "01234");
}

// A status check inside a whole operation once dropped the operation's
// shared hold on byte 4, letting a migrate-back elsewhere start under it.
TEST_F(TwineProcesses, StatusChecksInsideAnOperationKeepItsHoldOnTheStatusByte) {
  auto m = folder_.Manager(false, false);
  auto s = m->GetOrAddSynchronizer(folder_.Path("f"), true);
  // Another open file description stands for another process.
  int other = open(folder_.Shadow("f").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  {
    auto lock = m->AutoLockFor(folder_.Path("f"));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(s->IsMigrated());
    EXPECT_TRUE(s->IsMigrated());
    EXPECT_FALSE(twine::LockRange(other, twine::kStatusByte, twine::kMigrateBackLast, false, false));
  }
  EXPECT_TRUE(twine::LockRange(other, twine::kStatusByte, twine::kMigrateBackLast, false, false));
  close(other);
}

// A link planted under a file's name in a folder others may write must
// not carry a truncate to the file it points at.
TEST_F(TwineProcesses, TruncateByPathDoesNotFollowALinkUnderTheName) {
  WriteFileText(folder_.Path("outside"), "not to be touched");
  ASSERT_EQ(symlink(folder_.Path("outside").c_str(), folder_.Path("link").c_str()), 0);
  auto m = folder_.Manager(false);
  auto s = m->GetOrAddSynchronizer(folder_.Path("link"), true);
  EXPECT_EQ(s->Truncate(-1, 0, &folder_.cloud()), -1);
  EXPECT_EQ(ReadFileText(folder_.Path("outside")), "not to be touched");
}

}  // namespace
}  // namespace tavo::test
