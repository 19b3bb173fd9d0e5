/*
 * Runs the local file system back end against a real temporary folder and checks the results with
 * direct system calls. Two kinds of path must be kept apart: calls such as mkdir, open, rename,
 * setAttr and readlink put the prefix in front, while symlink, truncate, pathconf and the extended
 * attribute calls take the path as it stands, so the tests hand them full paths. Failures show in
 * the return value, with the reason in errno, except for some refusals that must leave the
 * caller's errno alone. Steps within a test build on the files left by earlier ones.
 */
#include "clientfs/LocalClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "clientfs/LocalClientFile.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

// Replaces earlier contents. The temporary stream is destroyed at the end of the statement, so the
// data is flushed and the file closed before the function returns.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as "", the same as an empty one, so compare against non-empty text to prove
// that a file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A back end whose prefix is a fresh temporary folder, as the test back
// ends use it.
class LocalClientFSTest : public ::testing::Test {
 protected:
  // Must stay above fs: members are initialized in declaration order, and fs takes its prefix from
  // dir. Each test gets a new fixture and so an empty folder.
  TempDir dir;
  LocalClientFS fs{dir.path().c_str()};
};

// Joining puts one "/" between prefix and path whether or not the path brings its own. With no
// prefix nothing is added, so a relative path stays relative.
TEST_F(LocalClientFSTest, Composition) {
  EXPECT_EQ(fs.Prefixed("/a"), dir.path() + "/a");
  EXPECT_EQ(fs.Prefixed("a"), dir.path() + "/a");
  LocalClientFS plain(nullptr);
  EXPECT_EQ(plain.prefix(), "");
  EXPECT_EQ(plain.Prefixed("rel/x"), "rel/x");
}

TEST_F(LocalClientFSTest, TreeOperations) {
  ASSERT_EQ(fs.mkdir("/d", 0755), 0);
  EXPECT_EQ(fs.mkdir("/d", 0755), -1);
  EXPECT_EQ(errno, EEXIST);

  // Mode 0 requests no permissions at all. The owner bits creat adds are also what lets an
  // ordinary user reopen the file for reading below.
  auto file = fs.creat("/d/f", O_WRONLY, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->write("hello", 5), 5);
  EXPECT_EQ(file->close(), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);  // creat adds owner read and write

  errno = 0;
  // creat is exclusive: an existing file is neither opened nor truncated.
  EXPECT_EQ(fs.creat("/d/f", O_RDONLY, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);

  auto reopened = fs.open("/d/f", O_RDONLY, 0);
  ASSERT_NE(reopened, nullptr);
  auto* local = dynamic_cast<LocalClientFile*>(reopened.get());
  ASSERT_NE(local, nullptr);
  // The file carries the full path including the prefix, not the path the caller passed.
  EXPECT_EQ(local->name(), dir / "d/f");
  EXPECT_EQ(fs.open("/d/missing", O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // Starts as true so that the check below proves stat wrote it. The pointer is optional; a later
  // call passes nullptr.
  bool flag = true;
  ASSERT_EQ(fs.stat("/d/f", &st, true, &flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(st.st_size, 5);
  // The second argument picks the kind to test for: true matches a regular file, false a
  // directory.
  EXPECT_TRUE(fs.fileType("/d", false));
  EXPECT_FALSE(fs.fileType("/d", true));
  EXPECT_TRUE(fs.fileType("/d/f", true));
  EXPECT_FALSE(fs.fileType("/d/f", false));
  EXPECT_FALSE(fs.fileType("/nothing", true));

  auto attrib = fs.statNew("/d/f");
  ASSERT_NE(attrib, nullptr);
  EXPECT_EQ(attrib->type, NFS_REG);
  EXPECT_EQ(attrib->size, 5u);
  EXPECT_EQ(fs.statNew("/nothing"), nullptr);

  EXPECT_TRUE(fs.link("/d/f", "/d/g"));
  ASSERT_EQ(fs.stat("/d/g", &st, false, nullptr), 0);
  // f and g are two names of one inode, hence a link count of 2.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(fs.link("", "/d/h"));

  EXPECT_EQ(fs.rename("/d/g", "/d/h", false), 0);
  EXPECT_EQ(access((dir / "d/h").c_str(), F_OK), 0);

  // rmdir is not recursive. The folder still holds f and h, and both must be removed before the
  // last rmdir can succeed.
  EXPECT_EQ(fs.rmdir("/d"), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(fs.remove("/d/f"), 0);
  EXPECT_EQ(fs.remove("/d/h"), 0);
  EXPECT_EQ(fs.remove("/d/h"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fs.rmdir("/d"), 0);
}

TEST_F(LocalClientFSTest, ReadDirListsEveryEntryWithDirectoryDefaults) {
  ASSERT_EQ(fs.mkdir("/sub", 0755), 0);
  WriteFile(dir / "file", "x");
  DirEntryList entries;
  ASSERT_EQ(fs.readDir("/", &entries, 0), 0);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e->name);
    bool isDir = e->name == "sub" || e->name == "." || e->name == "..";
    // Only directories carry attributes; for other entries the pointer is null and must be checked
    // before use.
    ASSERT_EQ(e->attributes != nullptr, isDir) << e->name;
    if (isDir) {
      EXPECT_EQ(e->attributes->type, NFS_DIR);
      // 0x10000000000 is 2 to the 40th, a fixed default rather than the size on disk.
      EXPECT_EQ(e->attributes->size, 0x10000000000ULL);
    }
    if (e->name == "file") {
      struct stat st;
      ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
      EXPECT_EQ(e->fileid, st.st_ino);
    }
  }
  // The order in which a directory lists its entries is not defined, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file", "sub"}));
  DirEntryList::Clear(entries);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(fs.readDir("/none", &entries, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalClientFSTest, ReadlinkStripsThePrefixAsWholeComponents) {
  // With a prefix of /tmp/T, "/tmp/T/a/b" becomes "/a/b" and "/tmp/T" alone becomes "/", but
  // "/tmp/Tx/y" stays whole because the match has to end at a component boundary.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {dir.path() + "/a/b", "/a/b"},
      {dir.path(), "/"},
      {dir.path() + "x/y", dir.path() + "x/y"},  // a longer name is not the prefix
      {"relative/t", "relative/t"},
      {"/elsewhere", "/elsewhere"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "/l" + std::to_string(i++);
    ASSERT_EQ(symlink(c.text.c_str(), (dir.path() + name).c_str()), 0);
    // Starts as true so that a false afterwards shows the call stored its answer.
    bool hard = true;
    EXPECT_EQ(fs.readlink(name.c_str(), &hard), c.expected) << c.text;
    EXPECT_FALSE(hard);
  }
  WriteFile(dir / "plain", "");
  errno = 0;
  // An empty string is the failure result; the reason, here that the file is not a link, is only
  // in errno.
  EXPECT_EQ(fs.readlink("/plain", nullptr), "");
  EXPECT_EQ(errno, EINVAL);

  // A trailing "/" on the prefix does not eat the leading "/" of the rest.
  LocalClientFS slashed((dir.path() + "/").c_str());
  // Reads the link made for the first case of the table, so that case has to stay first.
  EXPECT_EQ(slashed.readlink("/l0", nullptr), "/a/b");
}

TEST_F(LocalClientFSTest, SymlinkTakesBothTextsUnprefixed) {
  // The link's own path is given in full here, while readlink below adds the prefix to "/ln" and
  // finds the same link.
  EXPECT_TRUE(fs.symlink("target text", (dir / "ln").c_str()));
  EXPECT_EQ(fs.readlink("/ln", nullptr), "target text");
  EXPECT_FALSE(fs.symlink("x", (dir / "ln").c_str()));
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(LocalClientFSTest, NameTooLongKeepsTheCallersErrno) {
  // 5000 characters exceed both the Linux limit of 255 for one name and 4096 for a path, so the
  // system call itself would report ENAMETOOLONG.
  std::string longName = "/" + std::string(5000, 'n');
  errno = 1234;
  EXPECT_EQ(fs.remove(longName.c_str()), -1);
  EXPECT_EQ(errno, 1234);
  errno = 4321;
  EXPECT_EQ(fs.rmdir(longName.c_str()), -1);
  EXPECT_EQ(errno, 4321);
  // Other failures keep the C library's answer.
  EXPECT_EQ(fs.rmdir("/missing"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalClientFSTest, Rename) {
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  // An arbitrary value: an empty or null path is refused without touching errno, so callers can't
  // learn the reason from it.
  errno = 777;
  EXPECT_EQ(fs.rename("", "/b", false), -1);
  EXPECT_EQ(errno, 777);
  EXPECT_EQ(fs.rename("/a", nullptr, false), -1);
  EXPECT_EQ(errno, 777);

  // No-replace: an existing target stays and the call fails with EEXIST.
  EXPECT_EQ(fs.rename("/a", "/b", true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  // No-replace only matters when the target exists. The text "A" moves from a to c here and then
  // over b below.
  EXPECT_EQ(fs.rename("/a", "/c", true), 0);
  EXPECT_EQ(ReadFile(dir / "c"), "A");
  // Without it the target is replaced.
  EXPECT_EQ(fs.rename("/c", "/b", false), 0);
  EXPECT_EQ(ReadFile(dir / "b"), "A");
}

// Uses lstat so that a link reports its own times. On failure the expectation is recorded and a
// zeroed struct returned, since ASSERT macros can't be used in a function that returns a value.
struct stat LStat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}
struct timespec MTime(const std::string& path) { return LStat(path).st_mtim; }
struct timespec ATime(const std::string& path) { return LStat(path).st_atim; }

TEST_F(LocalClientFSTest, SetAttrTimes) {
  WriteFile(dir / "f", "data");
  // utimensat takes the access time first and the modification time second: 1000000000 and
  // 1100000000 are the baselines for the checks below.
  struct timespec known[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), known, 0), 0);

  // Nothing requested: true, nothing changes.
  EXPECT_TRUE(fs.setAttr("/f", NFSSetAttrib{}));
  EXPECT_EQ(MTime(dir / "f").tv_sec, 1100000000);

  // Only the modification time: the access time stays, it does not become
  // the epoch.
  NFSSetAttrib onlyMtime;
  // Fields left at their defaults mean "unchanged", so a request sets only what it wants to alter.
  onlyMtime.mtimeSeconds = 1200000000;
  onlyMtime.mtimeNanoseconds = 5;
  EXPECT_TRUE(fs.setAttr("/f", onlyMtime));
  EXPECT_EQ(MTime(dir / "f").tv_sec, 1200000000);
  EXPECT_EQ(MTime(dir / "f").tv_nsec, 5);
  EXPECT_EQ(ATime(dir / "f").tv_sec, 1000000000);

  NFSSetAttrib onlyAtime;
  onlyAtime.atimeSeconds = 1300000000;
  EXPECT_TRUE(fs.setAttr("/f", onlyAtime));
  EXPECT_EQ(ATime(dir / "f").tv_sec, 1300000000);
  // Still the value from the previous request: setting one time must not reset the other.
  EXPECT_EQ(MTime(dir / "f").tv_sec, 1200000000);

  // Times of a link are the link's own.
  ASSERT_EQ(symlink("f", (dir / "ln").c_str()), 0);
  NFSSetAttrib both;
  both.atimeSeconds = 1400000000;
  both.mtimeSeconds = 1400000000;
  EXPECT_TRUE(fs.setAttr("/ln", both));
  EXPECT_EQ(MTime(dir / "ln").tv_sec, 1400000000);
  // The file keeps 1200000000 while the link has 1400000000, which proves the link was not
  // followed.
  EXPECT_EQ(MTime(dir / "f").tv_sec, 1200000000);

  EXPECT_FALSE(fs.setAttr("/missing", both));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs.setAttr("", both));
}

TEST_F(LocalClientFSTest, SetAttrOwnerModeAndSize) {
  WriteFile(dir / "f", "0123456789");
  // Owner and set-id mode together: the bits survive the chown, which
  // clears them, because the owner changes first.
  NFSSetAttrib all;
  all.mode = 06755;
  // The process's own ids, so the change of owner needs no privileges.
  all.uid = static_cast<int32_t>(getuid());
  all.gid = static_cast<int32_t>(getgid());
  all.size = 3;
  ASSERT_TRUE(fs.setAttr("/f", all));
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // Shortening a file may clear the set-id bits as well, so this also checks that they survive the
  // size change in the same request.
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_size, 3);

  // A mode change on a link does not reach the target.
  ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
  ASSERT_EQ(symlink("f", (dir / "ln").c_str()), 0);
  NFSSetAttrib mode;
  mode.mode = 0777;
  // The request fails instead of being skipped silently, so callers setting a mode on links must
  // expect false.
  EXPECT_FALSE(fs.setAttr("/ln", mode));
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  NFSSetAttrib bad;
  bad.size = -5;  // only -1 means "unchanged"
  EXPECT_FALSE(fs.setAttr("/f", bad));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocalClientFSTest, UnprefixedPathCalls) {
  std::string full = dir / "t";
  WriteFile(full, "0123456789");
  // Cuts the ten bytes to the first four. The path is the full one; fs would not add its prefix
  // here.
  EXPECT_TRUE(fs.truncate(full.c_str(), 4));
  EXPECT_EQ(ReadFile(full), "0123");
  EXPECT_FALSE(fs.truncate("", 1));
  EXPECT_FALSE(fs.truncate((dir / "none").c_str(), 1));
  EXPECT_EQ(errno, ENOENT);

  uint64_t maxPath = 0, maxName = 0;
  // A successful query must hand back the errno it found.
  errno = 99;
  EXPECT_TRUE(fs.pathconf(full.c_str(), &maxPath, &maxName));
  EXPECT_EQ(errno, 99);
  // The limits depend on the file system under the temporary folder, so only lower bounds are
  // checked.
  EXPECT_GT(maxPath, 255u);
  EXPECT_GT(maxName, 0u);
  EXPECT_FALSE(fs.pathconf("", &maxPath, &maxName));
  EXPECT_FALSE(fs.pathconf((dir / "none").c_str(), &maxPath, &maxName));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalClientFSTest, StatfsIsOfThePrefixAndIgnoresThePath) {
  struct statfs viaFs, direct;
  // Succeeds although the path does not exist, because the prefix folder is what gets queried.
  ASSERT_EQ(fs.statfs(&viaFs, "/no/such/path"), 0);
  ASSERT_EQ(statfs(dir.path().c_str(), &direct), 0);
  EXPECT_EQ(viaFs.f_type, direct.f_type);
  EXPECT_EQ(viaFs.f_bsize, direct.f_bsize);

  LocalClientFS plain(nullptr);
  // Without a prefix there is no folder to query, so even "/" fails.
  EXPECT_EQ(plain.statfs(&viaFs, "/"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalClientFSTest, ExtendedAttributes) {
  std::string full = dir / "x";
  WriteFile(full, "");
  // Doubles as a probe: a file system without user attributes skips the test, while any other
  // error fails it.
  if (!fs.setXattr(full.c_str(), "user.probe", "v", 1, 0)) {
    ASSERT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP) << errno;
    GTEST_SKIP() << "no user extended attributes on this file system";
  }
  ASSERT_TRUE(fs.setXattr(full.c_str(), "user.second", "value", 5, 0));
  // XATTR_CREATE demands a new name, so the flag has to reach the system call for this to fail;
  // the value stays "value".
  EXPECT_FALSE(fs.setXattr(full.c_str(), "user.second", "v", 1, XATTR_CREATE));
  EXPECT_EQ(errno, EEXIST);

  char buffer[16];
  // In and out: the buffer's capacity going in, the value's length coming out. The value is not
  // zero-terminated, so the string is built from that length.
  size_t size = sizeof buffer;
  ASSERT_TRUE(fs.getXattr(full.c_str(), "user.second", buffer, &size));
  EXPECT_EQ(std::string(buffer, size), "value");
  // Too small: ERANGE with the needed length.
  size = 2;
  EXPECT_FALSE(fs.getXattr(full.c_str(), "user.second", buffer, &size));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(size, 5u);

  // The old entry has to vanish: listXattr replaces the list rather than appending to it.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(fs.listXattr(full.c_str(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.probe", "user.second"}));

  EXPECT_TRUE(fs.removeXattr(full.c_str(), "user.probe"));
  // Removing a name that is already gone is an error, not a silent success.
  EXPECT_FALSE(fs.removeXattr(full.c_str(), "user.probe"));
  EXPECT_FALSE(fs.removeXattr("", "user.second"));
  ASSERT_TRUE(fs.removeXattr(full.c_str(), "user.second"));
  names = {"stale"};
  // A file without attributes is a success with an empty list, unlike the missing file below,
  // which returns false.
  ASSERT_TRUE(fs.listXattr(full.c_str(), &names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs.listXattr((dir / "none").c_str(), &names));
}

// These answers are constants that need neither a prefix nor existing files: two calls report 0,
// sameFileSystem gives null, and copyFile refuses with EOPNOTSUPP.
TEST(LocalClientFSDefaults, InterfaceConstants) {
  LocalClientFS fs(nullptr);
  EXPECT_EQ(fs.pathPairQuery("/a", "/b", true), 0);
  EXPECT_EQ(fs.copyFile("/a", "/b", -2), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(fs.sameFileSystem("/a", "/b"), nullptr);
  EXPECT_EQ(fs.pathLock("/a", true), 0);
}

TEST(LocalFstat, DescriptorOfALocalFile) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  EXPECT_EQ(LocalFstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  close(fd);
  // Nothing is opened between the close and this call, so the number is still unused and EBADF is
  // certain.
  EXPECT_EQ(LocalFstat(fd, &st), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
