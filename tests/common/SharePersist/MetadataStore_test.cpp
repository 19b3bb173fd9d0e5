// Where the metadata store's database lives, the checks on each folder
// level, the refused file systems, and the process-wide instance with its
// fork wrappers and teardown.
#include "common/SharePersist/MetadataStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/SharePersist/SharePersistPimpl.h"
#include "common/SharePersist/SpFileSystemCheck.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

using namespace sptest;

namespace {

std::string Expected(const std::string& folder) { return folder + "/" + MetadataDBDirName() + "/persist"; }

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(MetadataDBPath, DirectoryName) {
  char host[129] = {};
  gethostname(host, 128);
  EXPECT_EQ(MetadataDBDirName(), std::string("tavo.db64.uid.") + host + "." + std::to_string(getuid()) + "." +
                                     std::to_string(geteuid()));
}

TEST(MetadataDBPath, CandidatesInOrder) {
  tavo::test::TempDir listed, cache;
  std::string cacheHome = cache / "deep/er/tavo/";
  // An existing listed folder wins; relative and missing entries are skipped.
  std::string list = "relative/x;" + (listed / "missing") + ";" + listed.path();
  std::string got = ChooseMetadataDBPath(list.c_str(), cacheHome);
  EXPECT_EQ(got, Expected(listed.path()));
  EXPECT_EQ(ModeOf(got) & 07777, 0700u);
  EXPECT_EQ(ModeOf(listed / MetadataDBDirName()) & 07777, 0700u);

  // Found again as it is.
  EXPECT_EQ(ChooseMetadataDBPath(list.c_str(), cacheHome), got);

  // No listed folder: the cache folder, created with its parents.
  got = ChooseMetadataDBPath((listed / "missing").c_str(), cacheHome);
  EXPECT_EQ(got, Expected(cache / "deep/er/tavo"));
  EXPECT_EQ(ModeOf(cache / "deep") & 07777, 0700u);
}

// Another local user must not be able to plant or read the database: a
// level that is a link, writable by others, or someone else's is skipped.
TEST(MetadataDBPath, UnsafeLevelsAreSkipped) {
  tavo::test::TempDir a, b, c, cache;
  // a: the top level is writable by everyone.
  ASSERT_EQ(mkdir((a / MetadataDBDirName()).c_str(), 0700), 0);
  ASSERT_EQ(chmod((a / MetadataDBDirName()).c_str(), 0777), 0);
  // b: the top level is a link to a folder elsewhere.
  ASSERT_EQ(symlink(c.path().c_str(), (b / MetadataDBDirName()).c_str()), 0);
  // c: the persist level is group-writable.
  ASSERT_EQ(mkdir((c / MetadataDBDirName()).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((c / MetadataDBDirName() + "/persist").c_str(), 0700), 0);
  ASSERT_EQ(chmod((c / MetadataDBDirName() + "/persist").c_str(), 0770), 0);
  std::string list = a.path() + ";" + b.path() + ";" + c.path();
  std::string cacheHome = cache.path() + "/";
  EXPECT_EQ(ChooseMetadataDBPath(list.c_str(), cacheHome), Expected(cache.path()));
}

TEST(FileSystemCheck, RefusedKinds) {
  EXPECT_TRUE(SpIsRefusedFsType(0x65735546));  // FUSE
  EXPECT_TRUE(SpIsRefusedFsType(0x6969));      // NFS
  EXPECT_TRUE(SpIsRefusedFsType(0xFF534D42));  // CIFS
  EXPECT_FALSE(SpIsRefusedFsType(0xEF53));     // ext4
  EXPECT_FALSE(SpIsRefusedFsType(0x01021994)); // tmpfs

  tavo::test::TempDir dir;
  std::ofstream(dir / "mounts") << "/dev/sda1 / ext4 rw 0 0\n"
                                   "sshfs#u@h:/ /mnt/remote fuse.sshfs rw 0 0\n"
                                   "srv:/x /mnt/nfs nfs4 rw 0 0\n"
                                   "//srv/share /mnt/smb\\040share cifs rw 0 0\n"
                                   "tmpfs /dev/shm tmpfs rw 0 0\n"
                                   "curlftpfs#ftp://h/ /mnt/ftp fuse rw 0 0\n"
                                   "trans /mnt/9 9p rw 0 0\n";
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"/mnt/remote/db", true}, {"/mnt/remote", true},   {"/mnt/remotex", false}, {"/mnt/nfs/a/b", true},
      {"/mnt/smb share/x", true}, {"/dev/shm/", false}, {"/home/u", false},       {"/mnt/ftp/x", true},
      {"/mnt/9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SpMountRefusesDB(dir / "mounts", c.path), c.refused) << c.path;
  EXPECT_TRUE(SharePersistPimpl::IsLocalFileSystemForDB(dir.path()));
  EXPECT_FALSE(SharePersistPimpl::IsLocalFileSystemForDB(dir / "missing"));
}

// The instance is process-wide, so each case runs in a child process.
TEST(MetadataStore, InstanceForkWrappersAndTeardown) {
  tavo::test::TempDir folder;
  std::string list = folder.path();
  int rc = InChild([&] {
    SetMetadataDBFolderList(list);
    // A fork before the first use: counted, and the child makes its own.
    SharePersistForkPrepare();
    int child = InChild([&] {
      SharePersistForkChild();
      SharePersist* s = SharePersist::Inst();
      return s && s->Good() && s->Path() == Expected(list) ? 0 : 1;
    });
    SharePersistForkParent();
    if (child != 0) return 10 + child;

    SharePersist* s = SharePersist::Inst();
    if (!s || !s->Good() || MetadataDBPath() != Expected(list)) return 2;
    auto rec = MakeRecord(0x100999, 40, 9, NowMs() + 60000);
    if (!s->PutBase(1, Key("shared"), Rec(rec))) return 3;

    // A fork with the instance published: the child reopens (status 0).
    SharePersistForkPrepare();
    child = InChild([&] {
      SharePersistForkChild();
      SharePersist* c = SharePersist::Inst();
      SpRecordRef r = c->GetRecord(Key("shared"));
      return c->Good() && r.record && Fill(r.record) == 9 ? 0 : 1;
    });
    SharePersistForkParent();
    if (child != 0) return 20 + child;

    SharePersistGlobalDestructor();
    if (std::string(SpStateChangeText()) != "SharePersist_global_destructor <destryed>") return 4;
    SharePersistGlobalDestructor();
    if (std::string(SpStateChangeText()) != "SharePersist_global_destructor - CALLED AGAIN!") return 5;
    testing::internal::CaptureStderr();
    SharePersist* closed = SharePersist::Inst();
    (void)SharePersist::Inst();
    std::string err = testing::internal::GetCapturedStderr();
    if (!closed || closed->Good()) return 6;
    const std::string note = "SharePersist::Inst has been closed. DB accesses will fail. Reason: 8 DB_SHUTDOWN_FINAL";
    if (err.find(note) == std::string::npos || err.find(note) != err.rfind(note)) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
