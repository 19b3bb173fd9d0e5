/*
 * Drives the test schemes, which map cloud-style URIs onto local files, at three levels: the path
 * helpers alone, the file systems reached through router and aggregate, and the wrapped file
 * objects opened directly. The fixture installs a switch on its router and then applies an option
 * text, so the schemes resolve for the length of one test. Many cases act through a URI and then
 * look at the same file under the temporary directory with plain system calls, so both views have
 * to agree. Process-wide state (working directory, umask, the installed switch) is put back by the
 * code that changed it.
 */
#include "clientfs/TestLocalClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "clientfs/AggregateClientFS.h"
#include "clientfs/InodeNumber.h"
#include "clientfs/SelectClientFSImpl.h"
#include "clientfs/TestFileSystems.h"
#include "clientfs/TestLocalClientFile.h"
#include "clientfs/TestLocalPath.h"
#include "common/GlobalOptions.h"
#include "tests/support/TestEnv.h"

namespace {

// The leading bucket part is dropped and counted. "?", "#" and "+" cost one component, and "&"
// costs two, because it takes the next component with it: "&/?/x" becomes "/x". After "#" a
// following slash goes too, so "#/x" is the relative "x", while "?/tmp/x" keeps its slash and
// stays absolute. A single leading slash means no bucket at all: "/x" is unchanged with count 0.
TEST(TestLocalPath, LocalPathOf) {
  struct {
    const char* inner;
    const char* local;
    int buckets;
  } cases[] = {
      {"", "", 1},           {"?", "/", 1},       {"?/tmp/x", "/tmp/x", 1}, {"?x", "x", 1},
      {"#/x", "x", 1},       {"#x", "x", 1},      {"+x", "x", 1},           {"/x", "/x", 0},
      {"//x", "/x", 1},      {"/", "/", 0},       {"&", "", 2},             {"&x", "x", 2},
      {"&/", "", 2},         {"&/?/x", "/x", 2},  {"&/#/x", "x", 2},
  };
  for (const auto& c : cases) {
    // The results are C strings, so the comparison must be by content; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(LocalPathOf(c.inner), c.local) << c.inner;
    EXPECT_EQ(TestBucketComponentCount(c.inner), c.buckets) << c.inner;
  }
}

// A path fails as unsimplified for an empty, "." or ".." component after a slash, or for a
// backslash. A bare "." or ".." passes, and so does a name that merely starts with a dot.
TEST(TestLocalPath, SimplifiedAndHardLinkTexts) {
  struct {
    const char* path;
    bool simplified;
  } paths[] = {{"/a/b", true},   {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false},
               {"/a\\b", false}, {"/a/.", false},  {"/.", false},     {"/a/..", false},
               {".", true},      {"..", true},     {"/a/.b", true}};
  for (const auto& c : paths) EXPECT_EQ(IsSimplifiedLocalPath(c.path), c.simplified) << c.path;

  // The marker needs an ASCII letter, a digit and a path after it: "///h1/x/y" decodes to "/x/y",
  // while "///h1" has no path and is left as it was. The literal with \xc3 is split because a hex
  // escape would otherwise take in the "1" that follows.
  struct {
    const char* text;
    bool hard;
    const char* after;
  } links[] = {{"///h1/x/y", true, "/x/y"},
               {"///etc/hosts", false, "///etc/hosts"},
               {"/a/b", false, "/a/b"},
               {"///h1", false, "///h1"},
               {"///\xc3" "1/x", false, "///\xc3" "1/x"}};
  for (const auto& c : links) {
    // The decoder rewrites its argument, so it gets a copy, and the text afterwards is checked on
    // failure as well.
    std::string text = c.text;
    EXPECT_EQ(DecodeHardLinkText(text), c.hard) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

// Everything below goes through the router and the aggregate file system,
// as the interposition context does, with the schemes switched on by the
// "debugtest" option tag.
class TestSchemesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestFileSystemSwitch(&router_, true);
    SetOption("+debugtest");
    dir_ = tmp_.path();
    Write("file", "hello");
    ASSERT_EQ(mkdir((tmp_ / "sub").c_str(), 0755), 0);
  }
  // The switch was given the address of a member, so it is detached here, before the fixture's
  // members are destroyed.
  void TearDown() override { InstallTestFileSystemSwitch(nullptr, false); }

  // The record is a throwaway; what the tests need is the side effect on the installed router. A
  // leading "+" turns the tag on and "-" turns it off.
  void SetOption(const char* text) {
    GlobalOptions rec;
    (void)GlobalOptions::ApplyOptionsText(rec, text, false, true, " ");
  }
  // Replaces earlier content. The temporary stream closes at the end of the statement, so the data
  // is in the file before the next line runs.
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(tmp_ / name) << data;
  }
  // The URI of a local path of the temporary folder.
  std::string Uri(const char* scheme, const std::string& name) {
    return std::string(scheme) + "://?" + dir_ + (name.empty() ? "" : "/" + name);
  }
  // One read of at most 64 bytes, which is enough for the short contents used here. End of file
  // and a read error both come back as an empty string.
  std::string ReadAll(ClientFile& file) {
    char buf[64];
    ssize_t n = file.read(buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  tavo::test::TempDir tmp_;
  std::string dir_;
  SelectFullClientFSImpl router_;
  // Declared after router_, so it is built later and destroyed earlier than the router it points
  // to.
  AggregateClientFS fs_{&router_};
};

TEST_F(TestSchemesTest, SwitchedByDebugtestTag) {
  for (const char* scheme : {"testLocal", "testMinLocal", "testCacheLocal"}) {
    std::string uri = std::string(scheme) + "://?/x";
    // The cast tells a scheme's own file system from the local one, which is what the router falls
    // back to for a scheme that is off.
    auto* remote = dynamic_cast<RemoteClientFS*>(router_.Select(uri.c_str(), 1, false).fs);
    ASSERT_NE(remote, nullptr) << scheme;
    EXPECT_EQ(remote->SchemeName(), scheme);
  }
  SetOption("-debugtest");
  EXPECT_EQ(router_.Select("testLocal://?/x", 1, false).fs, router_.GetLocalClientFS());
  SetOption("+debugtest");
  EXPECT_NE(router_.Select("testLocal://?/x", 1, false).fs, router_.GetLocalClientFS());

  // Off unless asked for, and nothing without the context's permission.
  SelectFullClientFSImpl fresh;
  // The tag is on at this point, yet this router was not handed to the switch, so the option did
  // not reach it.
  EXPECT_EQ(fresh.Select("testLocal://?/x", 1, false).fs, fresh.GetLocalClientFS());
  EnableTestFileSystems(fresh, false, true);
  EXPECT_FALSE(fresh.ContainsScheme("testLocal"));
}

TEST_F(TestSchemesTest, PathFormsReachLocalFiles) {
  auto file = fs_.open(Uri("testLocal", "file").c_str(), O_RDONLY, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "hello");
  file = fs_.open(("testLocal://&/?" + dir_ + "/file").c_str(), O_RDONLY, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "hello");

  // The "#" and "+" forms map to the relative path "file", so the working directory decides which
  // file they open.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  file = fs_.open("testLocal://#/file", O_RDONLY, 0);
  EXPECT_NE(file, nullptr);
  file = fs_.open("testLocal://+file", O_RDONLY, 0);
  EXPECT_NE(file, nullptr);
  // The working directory belongs to the whole process, so it is moved out of the temporary folder
  // before that folder goes away. The two checks above are EXPECT, so their failure does not skip
  // this step.
  ASSERT_EQ(chdir(tavo::test::SourceDir().c_str()), 0);
}

// A bucket root has made-up attributes, not those of the local "/": a directory open to all with
// one link and size 0, owned by the caller.
TEST_F(TestSchemesTest, BucketRootAndBucketList) {
  for (const char* root : {"testLocal://?", "testMinLocal://?", "testLocal://&"}) {
    struct stat st;
    ASSERT_EQ(fs_.stat(root, &st, true, nullptr), 0) << root;
    EXPECT_EQ(st.st_mode, 040777u) << root;
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_blksize, 65536);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    std::string scheme(root, std::string_view(root).find(':'));
    EXPECT_EQ(st.st_dev, NameCode(scheme)) << root;
    // The last character of the root picks the name that goes into the inode number: "&" for the
    // "&" root, ":" for those ending in "?".
    EXPECT_EQ(st.st_ino, MakeInodeNumber("", root[std::strlen(root) - 1] == '&' ? "&" : ":"));
  }

  DirEntryList buckets;
  ASSERT_EQ(fs_.readDir("testLocal://", &buckets, 0), 0);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0]->name, "?");
  EXPECT_EQ(buckets[0]->fileid, 5678u);
  EXPECT_EQ(buckets[0]->cookie, 1234u);
  EXPECT_EQ(buckets[0]->attributes, nullptr);

  // "?" itself is the local root directory; directories carry attributes.
  DirEntryList top;
  ASSERT_EQ(fs_.readDir("testLocal://?", &top, 0), 0);
  // The checks in the loop run for a matching entry, so the flag is needed to show that there was
  // one.
  bool sawEtc = false;
  for (auto& entry : top)
    if (entry->name == "etc") {
      sawEtc = true;
      ASSERT_NE(entry->attributes, nullptr);
      EXPECT_EQ(entry->attributes->type, NFS_DIR);
    }
  EXPECT_TRUE(sawEtc);
  DirEntryList mine;
  ASSERT_EQ(fs_.readDir(Uri("testLocal", "").c_str(), &mine, 0), 0);
  for (auto& entry : mine) {
    if (entry->name == "file") {
      EXPECT_EQ(entry->attributes, nullptr);
    }
  }
}

// A trailing slash asks for a directory, and the error depends on what is there: a file gives
// ENOTDIR, a missing name gives EISDIR when the flags write or create, and ENOENT when they only
// read. An existing directory gives EISDIR even with O_DIRECTORY.
TEST_F(TestSchemesTest, TestLocalOpenNeverOpensDirectories) {
  struct {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      {Uri("testLocal", "sub/"), O_RDONLY, EISDIR},
      {Uri("testLocal", "sub"), O_RDONLY | O_DIRECTORY, EISDIR},
      {Uri("testLocal", "file/"), O_RDONLY, ENOTDIR},
      {Uri("testLocal", "newdir/"), O_RDWR | O_CREAT, EISDIR},
      {Uri("testLocal", "newdir/"), O_WRONLY, EISDIR},
      {Uri("testLocal", "newdir/"), O_RDONLY, ENOENT},
      {"testLocal://?", O_RDONLY, EISDIR},
      {Uri("testLocal", "missing"), O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    // Cleared so that a value left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(fs_.open(c.path.c_str(), c.flags, 0644), nullptr) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  // creat wraps the local file; a second creat of the same path is refused.
  auto made = fs_.creat(Uri("testLocal", "made").c_str(), O_WRONLY, 0600);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->write("abc", 3), 3);
  EXPECT_EQ(fs_.creat(Uri("testLocal", "made").c_str(), O_WRONLY, 0600), nullptr);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(TestSchemesTest, TestMinLocalRefusesUnsimplifiedPaths) {
  std::string path = "testMinLocal://?" + dir_ + "/./file";
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(fs_.open(path.c_str(), O_RDONLY, 0), nullptr);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EHOSTUNREACH);
  // The message shows the path with its "?" bucket but without the scheme.
  EXPECT_EQ(said, "Input path is not simplified/normalised: ?" + dir_ + "/./file\n");
  struct stat st;
  // Captured this time just to keep the expected messages out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs_.stat(path.c_str(), &st, true, nullptr), -1);
  DirEntryList list;
  EXPECT_EQ(fs_.readDir(("testMinLocal://?" + dir_ + "//sub").c_str(), &list, 0), -1);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EHOSTUNREACH);
}

// A regular file opened with O_PATH or O_DIRECTORY gives ENOTDIR, but a missing name gives ENOENT
// even with O_PATH, so existence is settled first.
TEST_F(TestSchemesTest, TestMinLocalOpenRules) {
  struct {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      {Uri("testMinLocal", "file"), O_RDONLY | O_PATH, ENOTDIR},
      {Uri("testMinLocal", "file"), O_RDONLY | O_DIRECTORY, ENOTDIR},
      {Uri("testMinLocal", "sub"), O_RDONLY, EISDIR},
      {Uri("testMinLocal", "missing"), O_PATH, ENOENT},
      {Uri("testMinLocal", "missing"), O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fs_.open(c.path.c_str(), c.flags, 0), nullptr) << c.path << " " << c.flags;
    EXPECT_EQ(errno, c.error) << c.path << " " << c.flags;
  }
  // The caller's mode is not used: 0666 less the umask.
  mode_t old = umask(022);
  // The umask is restored right after this call and before the assertion, so a failure cannot
  // leave it changed for later tests.
  auto made = fs_.open(Uri("testMinLocal", "made").c_str(), O_WRONLY | O_CREAT, 0600);
  umask(old);
  ASSERT_NE(made, nullptr);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "made").c_str(), &st), 0);
  // 0666 without the bits of 022 is 0644; had the requested 0600 been used, this would read 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(made->flush(), 0);
  EXPECT_EQ(made->deferRead(0, 10), 0);
  EXPECT_EQ(made->deferredReadState(), 0);
  EXPECT_FALSE(made->canShareFor(O_RDONLY));
  EXPECT_EQ(made->copyFrom(made.get(), 1, 0, -1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(TestSchemesTest, TruncateByPathChangesTheBackingFile) {
  for (const char* scheme : {"testLocal", "testMinLocal"}) {
    // Written anew in each pass, because the first scheme has already cut the file to "he".
    Write("file", "hello");
    ASSERT_TRUE(fs_.truncate(Uri(scheme, "file").c_str(), 2)) << scheme << " " << strerror(errno);
    EXPECT_EQ(tavo::test::ReadFileText(tmp_ / "file"), "he") << scheme;
    errno = 0;
    EXPECT_FALSE(fs_.truncate(Uri(scheme, "missing").c_str(), 2)) << scheme;
    EXPECT_EQ(errno, ENOENT) << scheme;
  }
}

// The store's own copy: the target gets the source's bytes and mode, and
// a file already open on the target sees them; a missing source is ENOENT.
TEST_F(TestSchemesTest, CopyFileCopiesIntoTheOpenTarget) {
  Write("file", "hello");
  ASSERT_EQ(chmod((tmp_ / "file").c_str(), 0640), 0);
  // Opened before the copy, so the read below goes through a descriptor that was there first. A
  // copy that put a new file under the name would leave this descriptor on the old, empty one.
  auto target = fs_.open(Uri("testLocal", "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(fs_.copyFile(Uri("testLocal", "file"), Uri("testLocal", "copy"), -2), 0);
  EXPECT_EQ(ReadAll(*target), "hello");
  EXPECT_EQ(tavo::test::ReadFileText(tmp_ / "copy"), "hello");
  errno = 0;
  EXPECT_EQ(fs_.copyFile(Uri("testLocal", "missing"), Uri("testLocal", "copy2"), -2), -1);
  EXPECT_EQ(errno, ENOENT);
  target->close();
}

// fsync of a test-cloud file must reach the backing file's descriptor: with
// a pipe put in that descriptor's place behind the file's back, sync
// reports the pipe's EINVAL instead of a success it never earned. (A closed
// descriptor would not do: another thread may be given its number.)
TEST_F(TestSchemesTest, SyncReachesTheBackingFile) {
  for (const char* scheme : {"testLocal", "testMinLocal"}) {
    auto file = fs_.open(Uri(scheme, "synced").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(file, nullptr) << scheme;
    auto* test = dynamic_cast<TestLocalFileBase*>(file.get());
    ASSERT_NE(test, nullptr) << scheme;
    // Succeeds with the real descriptor in place, so the failure below can be put down to the
    // swap.
    EXPECT_EQ(file->sync(), 0) << scheme;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // dup2 closes the backing file and puts the pipe under the same number in one step; the
    // wrapper still holds that number. Both original pipe ends can then be closed.
    ASSERT_EQ(dup2(ends[0], test->inner()->fd()), test->inner()->fd());
    ::close(ends[0]);
    ::close(ends[1]);
    errno = 0;
    EXPECT_EQ(file->sync(), -1) << scheme;
    EXPECT_EQ(errno, EINVAL) << scheme;
  }
}

TEST_F(TestSchemesTest, TestMinLocalStatShowsCallerPermissions) {
  ASSERT_EQ(chmod((tmp_ / "file").c_str(), 0640), 0);
  struct stat st;
  ASSERT_EQ(fs_.stat(Uri("testMinLocal", "file").c_str(), &st, true, nullptr), 0);
  // The caller's own read and write bits (6), shown to owner, group and others.
  EXPECT_EQ(st.st_mode, S_IFREG | 0666u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  // The mask keeps the upper 16 bits of each 32-bit half, so 0x1234abcd5678ef01 would pass. The
  // lower halves vary by file and are left out.
  EXPECT_EQ(st.st_ino & 0xffff0000ffff0000ULL, 0x1234000056780000ULL);
  EXPECT_EQ(st.st_dev, NameCode("testMinLocal"));
  // The same file through the other scheme shows its real mode, 0640.
  ASSERT_EQ(fs_.stat(Uri("testLocal", "file").c_str(), &st, true, nullptr), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_dev, NameCode("testLocal"));
}

TEST_F(TestSchemesTest, TestMinLocalUnsupportedOperations) {
  std::string file = Uri("testMinLocal", "file");
  NFSSetAttrib change;
  change.mode = 0600;
  errno = 0;
  // This call answers true although errno says unsupported, unlike the other refusals below. The
  // mode read from disk shows that nothing was changed.
  EXPECT_TRUE(fs_.setAttr(file.c_str(), change));
  EXPECT_EQ(errno, EOPNOTSUPP);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "file").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0600u);
  size_t size = 0;
  EXPECT_FALSE(fs_.getXattr(file.c_str(), "user.x", nullptr, &size));
  EXPECT_EQ(errno, EOPNOTSUPP);
  struct statfs sfs;
  EXPECT_EQ(fs_.statfs(&sfs, file.c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs_.creat(Uri("testMinLocal", "c").c_str(), O_WRONLY, 0600), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(fs_.link(file.c_str(), Uri("testMinLocal", "l").c_str()));
  EXPECT_EQ(errno, EOPNOTSUPP);
  // testLocal forwards the same calls.
  EXPECT_EQ(fs_.statfs(&sfs, Uri("testLocal", "file").c_str()), 0);
  EXPECT_TRUE(fs_.link(Uri("testLocal", "file").c_str(), Uri("testLocal", "hard").c_str()));
}

TEST_F(TestSchemesTest, HardLinkEmulationThroughTheWalk) {
  Write("target", "t");
  // The folder's path starts with a slash, so the stored text reads like "///h1/tmp/t/target".
  ASSERT_EQ(symlink(("///h1" + dir_ + "/target").c_str(), (tmp_ / "hl").c_str()), 0);
  ASSERT_EQ(symlink("/a/b", (tmp_ / "plain").c_str()), 0);
  bool hard = false;
  EXPECT_EQ(fs_.readlink(Uri("testLocal", "hl").c_str(), &hard), dir_ + "/target");
  EXPECT_TRUE(hard);
  // The flag is still true from the call before, so this also shows that readlink resets it for an
  // ordinary link.
  EXPECT_EQ(fs_.readlink(Uri("testLocal", "plain").c_str(), &hard), "/a/b");
  EXPECT_FALSE(hard);

  int flags = 0;
  // Only hard link following is asked for. The decoded local path comes back as a URI of the
  // scheme that held the link, and the flags tell which kind of link was met.
  std::string walked =
      router_.Walk(Uri("testLocal", "hl").c_str(), kWalkFollowHardLink, 1, false, nullptr, &flags);
  EXPECT_EQ(walked, Uri("testLocal", "target"));
  EXPECT_EQ(flags, kWalkHardLink);
}

// The stored text depends on where the target lies. In the link's own scheme it is the plain local
// path; another scheme or a local absolute path gets "//" in front, so "/etc/hosts" is stored as
// "///etc/hosts"; a relative target stays as given. The walk has to undo each form.
TEST_F(TestSchemesTest, SymlinkTextsAcrossTheNameSpace) {
  Write("f", "f");
  struct {
    std::string target;
    const char* link;
    std::string stored;
    std::string walked;
  } cases[] = {
      {Uri("testLocal", "f"), "l1", dir_ + "/f", Uri("testLocal", "f")},
      {"s3://c/f", "l2", "//s3://c/f", "s3://c/f"},
      {"/etc/hosts", "l3", "///etc/hosts", "/etc/hosts"},
      {"f", "l4", "f", Uri("testLocal", "f")},
  };
  for (const auto& c : cases) {
    std::string link = Uri("testLocal", c.link);
    ASSERT_TRUE(fs_.symlink(c.target.c_str(), link.c_str())) << c.link;
    // readlink does not terminate its result, so the buffer is zeroed and one byte is held back.
    char text[512] = {};
    ASSERT_GT(readlink((tmp_ / c.link).c_str(), text, sizeof text - 1), 0);
    EXPECT_EQ(text, c.stored) << c.link;
    EXPECT_EQ(router_.Walk(link.c_str(), kWalkFollowSymlink, 1, false, nullptr, nullptr),
              c.walked)
        << c.link;
  }
}

// An open file can serve a request that needs no more access than it has: O_RDWR serves the three
// access modes and O_PATH, O_RDONLY serves itself and O_PATH, and O_WRONLY serves just itself. The
// value 3 is none of the three modes and is refused.
TEST(TestLocalClientFile, SharingAndCopies) {
  tavo::test::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  TestWrapLocalClientFS fs;
  // The "/" binds tighter than the "+", so the full path is joined first and "?" is put in front
  // of it.
  auto open = [&](int flags) { return fs.remoteOpen(("?" + tmp / "f").c_str(), flags, 0, 0); };
  struct {
    int mine;
    int other;
    bool shares;
  } cases[] = {
      {O_RDONLY, O_RDONLY, true}, {O_RDONLY, O_PATH, true},  {O_RDONLY, O_WRONLY, false},
      {O_RDONLY, O_RDWR, false},  {O_RDWR, O_RDONLY, true},  {O_RDWR, O_WRONLY, true},
      {O_RDWR, O_RDWR, true},     {O_RDWR, O_PATH, true},    {O_WRONLY, O_PATH, false},
      {O_WRONLY, O_WRONLY, true}, {O_WRONLY, O_RDONLY, false}, {O_RDWR, 3, false},
  };
  for (const auto& c : cases) {
    auto file = open(c.mine);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->canShareFor(c.other), c.shares) << c.mine << " for " << c.other;
    EXPECT_EQ(file->openFlags(), c.mine);
  }
  auto target = open(O_RDWR);
  auto source = open(O_RDONLY);
  EXPECT_EQ(target->copyFrom(source.get(), 1, 0, -1), 1);
  TestMinWrapLocalClientFS minimal;
  auto foreign = minimal.open(("?" + tmp / "f").c_str(), O_RDONLY, 0);
  ASSERT_NE(foreign, nullptr);
  errno = 0;
  // The foreign file has the same backing file, but it comes from the other wrapper, and that
  // alone makes the copy fail with EXDEV.
  EXPECT_EQ(target->copyFrom(foreign.get(), 1, 0, -1), -1);
  EXPECT_EQ(errno, EXDEV);
}

}  // namespace
