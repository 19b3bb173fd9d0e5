// The Twine file system as programs see it: a migrated file shows its own
// size and mode with its shadow's owner and times and reads its object;
// attribute changes land on the shadow; the options file is a private
// read-only text; an open descriptor that moves to the local file keeps
// its number.
#include "twine/TwineClientFS.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clientfs/FileAttrib.h"
#include "tests/twine/TwineFolder.h"
#include "twine/TwineClientFile.h"

namespace tavo::test {
namespace {

constexpr const char* kOptionsName = ".\xF3\xBB\xBE\x80.\xF3\xBB\xBE\x80.QK:TAVO_OPTIONS.twine";

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

class TwineClientFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = folder_.Manager(false);
    fs_ = std::make_unique<twine::TwineClientFS>(manager_.get(), &folder_.cloud());
  }
  void TearDown() override {
    fs_.reset();
    manager_->Stop();
  }
  std::string ReadAll(ClientFile& file) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = file.read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

  TwineFolder folder_;
  std::unique_ptr<twine::TTFSSynchronizerManager> manager_;
  std::unique_ptr<twine::TwineClientFS> fs_;
};

TEST_F(TwineClientFSTest, AMigratedFileShowsItsSizeAndModeAndReadsItsObject) {
  ASSERT_FALSE(folder_.Migrated("f", "object bytes", 0640).empty());
  struct stat st;
  ASSERT_EQ(fs_->stat(folder_.Path("f").c_str(), &st, true, nullptr), 0);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640);
  EXPECT_TRUE(fs_->fileType(folder_.Path("f").c_str(), true));

  auto file = fs_->open(folder_.Path("f").c_str(), O_RDONLY, 0);
  ASSERT_TRUE(file) << errno;
  EXPECT_EQ(ReadAll(*file), "object bytes");
  EXPECT_EQ(file->close(), 0);
}

// chmod of a migrated file used to rewrite only the header and drop the
// owner, group and times asked for in the same change.
TEST_F(TwineClientFSTest, ChangingAMigratedFilesModeKeepsTheRestOfTheChange) {
  ASSERT_FALSE(folder_.Migrated("f", "data", 0644).empty());
  NFSSetAttrib change;
  change.mode = 0600;
  change.mtimeSeconds = 1000000;
  change.atimeSeconds = 1000000;
  ASSERT_TRUE(fs_->setAttr(folder_.Path("f").c_str(), change));
  struct stat st;
  ASSERT_EQ(fs_->stat(folder_.Path("f").c_str(), &st, true, nullptr), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  struct stat shadow;
  ASSERT_EQ(lstat(folder_.Shadow("f").c_str(), &shadow), 0);
  EXPECT_EQ(shadow.st_mode & 07777, 0600u);
}

// Each status of a migrated file used to leave a synchroniser, with its
// shadow's descriptor open, in a registry that only the migrating process
// sweeps: a listing of a large folder ran out of descriptors. And a shadow
// beside a local file (a killed step's leftover) hid the local file.
TEST_F(TwineClientFSTest, StatusesKeepNothingOpenAndALocalFileWinsOverAShadowBesideIt) {
  for (const char* name : {"a", "b", "c"}) ASSERT_FALSE(folder_.Migrated(name, "migrated bytes").empty());
  ASSERT_FALSE(folder_.Migrated("both", "the object").empty());
  WriteFileText(folder_.Path("both"), "local");
  const int before = OpenDescriptorCount();
  struct Case {
    const char* name;
    int result;
    off_t size;
  };
  for (const Case& c : {Case{"a", 0, 14}, Case{"b", 0, 14}, Case{"c", 0, 14}, Case{"both", 0, 5}, Case{"none", -1, 0}}) {
    for (bool follow : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (follow ? " stat" : " lstat"));
      struct stat st{};
      errno = 0;
      EXPECT_EQ(fs_->stat(folder_.Path(c.name).c_str(), &st, follow, nullptr), c.result);
      if (c.result == 0) {
        EXPECT_EQ(st.st_size, c.size);
      } else {
        EXPECT_EQ(errno, ENOENT);
      }
    }
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(manager_->registrySize(), 0u);
}

// A synchroniser made while the file was local (a truncate leaves one
// behind) kept the empty URI of that moment, so once the file migrated its
// opens looked for the local file and failed with ENOENT.
TEST_F(TwineClientFSTest, AFileSeenLocalAndMigratedSinceOpensItsObject) {
  WriteFileText(folder_.Path("f"), "local bytes");
  ASSERT_TRUE(fs_->truncate(folder_.Path("f").c_str(), 5));
  ASSERT_FALSE(folder_.Migrated("f", "object bytes").empty());
  auto file = fs_->open(folder_.Path("f").c_str(), O_RDONLY, 0);
  ASSERT_TRUE(file) << errno;
  EXPECT_EQ(ReadAll(*file), "object bytes");
  EXPECT_EQ(file->close(), 0);
}

TEST_F(TwineClientFSTest, TheOptionsFileIsAPrivateReadOnlyText) {
  manager_->SetOptionsFileProvider([] { return std::string("twine_min_size=5\n"); });
  const std::string path = folder_.root() + kOptionsName;
  struct stat st;
  ASSERT_EQ(fs_->stat(path.c_str(), &st, true, nullptr), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0400);
  EXPECT_EQ(st.st_size, 17);
  auto file = fs_->open(path.c_str(), O_RDONLY, 0);
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "twine_min_size=5\n");
  char c;
  EXPECT_EQ(file->pread(&c, 1, 100), 0);
  EXPECT_EQ(file->write("x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(file->lseek(0, SEEK_END), 17);
  EXPECT_FALSE(fs_->open(path.c_str(), O_WRONLY, 0));
  EXPECT_EQ(errno, EINVAL);
}

// mv asks for a rename that replaces nothing first: a migrated file's
// rename onto a new name used to fail with ENOENT.
TEST_F(TwineClientFSTest, ANoReplaceRenameMovesAMigratedFileAndRefusesATakenName) {
  ASSERT_FALSE(folder_.Migrated("d", "moved").empty());
  ASSERT_FALSE(folder_.Migrated("taken", "stays").empty());
  EXPECT_EQ(fs_->rename(folder_.Path("d").c_str(), folder_.Path("e").c_str(), true), 0) << errno;
  EXPECT_EQ(folder_.Content("e"), "moved");
  EXPECT_EQ(fs_->rename(folder_.Path("e").c_str(), folder_.Path("taken").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder_.Content("taken"), "stays");
  EXPECT_EQ(folder_.Content("e"), "moved");
}

TEST_F(TwineClientFSTest, RenameOfAMissingPathSaysWhy) {
  errno = 0;
  EXPECT_EQ(fs_->rename(nullptr, folder_.Path("x").c_str(), false), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(fs_->rename("", folder_.Path("x").c_str(), false), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TwineClientFSTest, CreatMakesANewLocalFileWithoutItsCreateFlags) {
  auto file = fs_->creat(folder_.Path("new").c_str(), O_WRONLY, 0644);
  ASSERT_TRUE(file) << errno;
  EXPECT_EQ(file->write("abc", 3), 3);
  EXPECT_EQ(file->openFlags() & (O_CREAT | O_EXCL | O_TRUNC), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(ReadFileText(folder_.Path("new")), "abc");
  EXPECT_FALSE(fs_->creat(folder_.Path("new").c_str(), O_WRONLY, 0644));
  EXPECT_EQ(errno, EEXIST);
}

// The local descriptor is the program's own: it used to be close-on-exec
// always, so a program's descriptor vanished in the programs it started.
TEST_F(TwineClientFSTest, ALocalFilesDescriptorIsCloseOnExecOnlyWhenAskedFor) {
  WriteFileText(folder_.Path("f"), "data");
  for (int extra : {0, O_CLOEXEC}) {
    SCOPED_TRACE(extra);
    auto file = fs_->open(folder_.Path("f").c_str(), O_RDWR | extra, 0);
    ASSERT_TRUE(file);
    int fd = static_cast<twine::TwineClientFile*>(file.get())->fd();
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, extra != 0);
    EXPECT_EQ(file->close(), 0);
  }
}

// A descriptor opened on the object, when the file comes back, used to get
// a new number while the program and the registrations kept the old one.
TEST_F(TwineClientFSTest, AReopenedDescriptorKeepsItsNumberAndOffset) {
  ASSERT_FALSE(folder_.Migrated("f", "0123456789").empty());
  auto opened = fs_->open(folder_.Path("f").c_str(), O_RDONLY, 0);
  ASSERT_TRUE(opened);
  auto* file = static_cast<twine::TwineClientFile*>(opened.get());
  ASSERT_TRUE(file->servedByObject());
  const int number = file->fd();
  char buffer[4];
  ASSERT_EQ(file->read(buffer, 4), 4);

  auto s = manager_->GetOrAddSynchronizer(folder_.Path("f"), true);
  ASSERT_TRUE(s->ForceMigrateToFile(0, false));
  ASSERT_EQ(file->read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "4567");
  EXPECT_FALSE(file->servedByObject());
  EXPECT_EQ(file->fd(), number);
  EXPECT_EQ(manager_->HandleWithFD(number), s);
  EXPECT_EQ(file->close(), 0);
}

}  // namespace
}  // namespace tavo::test
