// The cases every cloud file system on ObjectClientFS passes in process,
// written once: a cloud's test gives them its file system and three views
// of its server (the path of a key, the object's bytes, whether it is
// there) and runs each case from a test of its own fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/UpstreamManager.h"
#include "cloud/objectfs/KeyByKeyClientFS.h"
#include "cloud/objectfs/ObjectClientFS.h"
#include "common/GlobalOptions.h"
#include "consolidation/ConsolidationClock.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/TestEnv.h"
#include "upload/WriteCache.h"

namespace tavo::test {

struct ObjectFsHarness {
  ObjectClientFS* fs = nullptr;
  std::function<std::string(const std::string& key)> path;
  std::function<std::string(const std::string& key)> stored;  // the object's bytes on the server
  std::function<bool(const std::string& key)> onServer;
  std::string unlistedBucketFile;  // a path in a bucket the server does not have
  // Makes the server answer the next `count` requests of the method with
  // the status.
  std::function<void(const std::string& method, int count, int status)> fail;
  // Writes an object behind the file system's back.
  std::function<void(const std::string& key, const std::string& data)> putBehind;
  // How many reads of an object's bytes the server has answered.
  std::function<int()> dataReads;
  // Makes every listing of the folder (a key ending with "/") fail with 403.
  std::function<void(const std::string& folder)> failListing;
  // Gives the bucket POSIX attributes; call before its first use.
  std::function<void()> makePosix;
  // Shuts the file system down and puts a new one over an empty store in
  // fs, as a new process would see the bucket.
  std::function<void()> reopen;
  // The POSIX cases: every key on the server below prefix; an object's
  // user metadata, read and replaced behind the file system's back; the
  // bucket asking for POSIX attributes kept on the objects too (before the
  // file system's first use of it); the metadata key of the mode.
  std::function<std::set<std::string>(const std::string& prefix)> keys;
  std::function<std::map<std::string, std::string>(const std::string& key)> userMetadata;
  std::function<void(const std::string& key, const std::map<std::string, std::string>& metadata)> setUserMetadata;
  std::function<void()> keepAttributesOnObjects;
  std::string permissionsKey;

  void Write(const std::string& key, const std::string& data) const {
    std::unique_ptr<ClientFile> file = fs->open(path(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(file, nullptr) << key << " errno " << errno;
    ASSERT_EQ(file->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(file->close(), 0);
    WriteCache::Instance()->Pool().WaitTransfers();
  }
  std::string Read(const std::string& key) const {
    std::unique_ptr<ClientFile> file = fs->open(path(key).c_str(), O_RDONLY, 0);
    if (!file) return "<errno " + std::to_string(errno) + ">";
    std::string data(64, '\0');
    const ssize_t n = file->read(data.data(), data.size());
    const int error = errno;
    (void)file->close();
    if (n < 0) return "<read errno " + std::to_string(error) + ">";
    data.resize(static_cast<size_t>(n));
    return data;
  }
  std::set<std::string> Listed(const std::string& dir) const {
    DirEntryList entries;
    std::set<std::string> names;
    if (fs->readDir(path(dir).c_str(), &entries, 0) < 0) return names;
    for (const auto& entry : entries) names.insert(entry->name);
    return names;
  }
};

// A cloud's file system over its cache in a private store, for the
// harness: Open makes them, Close shuts them down (the manager too), and
// Reopen starts over on an empty store, as a new process would.
template <class Cache, class FileSystem>
struct ObjectFsOverStore {
  void Open(ObjectFsHarness& h) {
    cache = std::make_unique<Cache>("", 0, store->store.get());
    fs = std::make_unique<FileSystem>(cache.get());
    h.fs = fs.get();
  }
  void Close() {
    if (fs) fs->Shutdown(true);
    fs.reset();
    cache.reset();
  }
  void Reopen(ObjectFsHarness& h) {
    Close();
    store = std::make_unique<sptest::TestStore>();
    Open(h);
  }

  std::unique_ptr<sptest::TestStore> store = std::make_unique<sptest::TestStore>();
  std::unique_ptr<Cache> cache;
  std::unique_ptr<FileSystem> fs;
};

// A file written, read back and stat'ed as a bucket without POSIX
// attributes shows it: every permission bit, the caller's ids, 512-byte
// blocks.
inline void WrittenFileReadsBackAndStats(const ObjectFsHarness& h) {
  h.Write("dir/f", "hello");
  EXPECT_EQ(h.stored("dir/f"), "hello");
  EXPECT_EQ(h.Read("dir/f"), "hello");
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("dir/f").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100777));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_blksize, 512);
  EXPECT_EQ(st.st_blocks, 1);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(h.fs->stat(h.path("dir").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(h.fs->stat(h.path("absent").c_str(), &st, true, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(h.fs->GetVersionTag(h.path("dir/f").c_str()).text.size(), 44u);
}

// mkdir, a listing, rmdir's answers, and the deletes the queue runs at
// Shutdown, which keeps the queue for removals after it.
inline void DirectoriesAreMadeListedAndRemoved(const ObjectFsHarness& h) {
  ASSERT_EQ(h.fs->mkdir(h.path("d").c_str(), 0755), 0);
  h.Write("d/f", "x");
  EXPECT_EQ(h.Listed("d"), (std::set<std::string>{"f"}));
  EXPECT_EQ(h.fs->rmdir(h.path("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(h.fs->remoteRm(h.path("d/f").c_str(), 0), 0);
  ASSERT_EQ(h.fs->rmdir(h.path("d").c_str()), 0);
  DirEntryList entries;
  EXPECT_EQ(h.fs->readDir(h.path("d").c_str(), &entries, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  h.fs->Shutdown(false);
  EXPECT_FALSE(h.onServer("d/f"));
  EXPECT_FALSE(h.onServer("d/"));
  h.Write("later", "y");
  EXPECT_EQ(h.fs->remoteRm(h.path("later").c_str(), 0), 0);
  h.fs->Shutdown(false);
  EXPECT_FALSE(h.onServer("later"));
}

// remoteRm's refusals, and a name made again before its delete ran keeps
// the new object.
inline void RemovalAnswers(const ObjectFsHarness& h) {
  EXPECT_EQ(h.fs->remoteRm(h.path("absent").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(h.fs->mkdir(h.path("d").c_str(), 0755), 0);
  EXPECT_EQ(h.fs->remoteRm(h.path("d").c_str(), 0), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(h.fs->remoteRm(h.path(std::string(1025, 'n')).c_str(), 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  h.Write("again", "old");
  ASSERT_EQ(h.fs->remoteRm(h.path("again").c_str(), 0), 0);
  h.Write("again", "new");
  h.fs->Shutdown(false);
  EXPECT_EQ(h.stored("again"), "new");
}

// What the file system never does; links need a bucket with POSIX
// attributes.
inline void FixedAnswers(const ObjectFsHarness& h) {
  h.Write("f", "x");
  struct statfs buffer;
  EXPECT_EQ(h.fs->statfs(&buffer, h.path("f").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(h.fs->symlink("f", h.path("l").c_str()));
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(h.fs->link(h.path("f").c_str(), h.path("l").c_str()));
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(h.fs->creat(h.path("c").c_str(), 0, 0644), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// A file moves on the server (no read of its bytes), a tree of three
// folders and ten files there and back; rename's refusals, which move
// nothing; and a delete queued for a name just before a copy onto it
// spares the copy.
inline void RenamesFilesAndTrees(const ObjectFsHarness& h) {
  const std::string big(3 << 20, 'b');
  h.Write("big", big);
  const int readsBefore = h.dataReads();
  ASSERT_EQ(h.fs->rename(h.path("big").c_str(), h.path("moved").c_str(), false), 0) << errno;
  EXPECT_EQ(h.dataReads(), readsBefore) << "the bytes stayed on the server";
  EXPECT_FALSE(h.onServer("big"));
  EXPECT_TRUE(h.stored("moved") == big);
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("moved").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_EQ(st.st_size, static_cast<off_t>(big.size()));
  EXPECT_EQ(h.fs->stat(h.path("big").c_str(), &st, true, nullptr), -1);
  EXPECT_EQ(h.Read("moved"), big.substr(0, 64));
  EXPECT_GT(h.dataReads(), readsBefore) << "the count sees reads";

  for (int i = 0; i < 4; ++i) h.Write("t/f" + std::to_string(i), "top " + std::to_string(i));
  for (const char* dir : {"a", "b"})
    for (int i = 0; i < 3; ++i) h.Write("t/" + std::string(dir) + "/f" + std::to_string(i), dir + std::to_string(i));
  // The three folders made again and the ten files moved.
  ASSERT_EQ(h.fs->MoveDirectoryTree(h.path("t/"), h.path("n/")), 13) << errno;
  EXPECT_EQ(h.Listed("n"), (std::set<std::string>{"a", "b", "f0", "f1", "f2", "f3"}));
  EXPECT_EQ(h.stored("n/b/f2"), "b2");
  EXPECT_FALSE(h.onServer("t/a/f0"));
  EXPECT_EQ(h.fs->stat(h.path("t").c_str(), &st, true, nullptr), -1);
  ASSERT_EQ(h.fs->rename(h.path("n").c_str(), h.path("t").c_str(), false), 0) << errno;
  EXPECT_EQ(h.Listed("t/a"), (std::set<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(h.Read("t/a/f1"), "a1");
  EXPECT_FALSE(h.onServer("n/f0"));

  h.Write("g", "other");
  const struct {
    const char* what;
    std::string from, to;
    bool noReplace;
    int result, error;
  } cases[] = {
      {"to itself", h.path("moved"), h.path("moved"), false, 0, 0},
      {"a file onto a directory", h.path("g"), h.path("t"), false, -1, EISDIR},
      {"a directory onto a file", h.path("t"), h.path("g"), false, -1, ENOTDIR},
      {"a directory into itself", h.path("t"), h.path("t/a/z"), false, -1, EINVAL},
      {"onto its non-empty parent", h.path("t/a"), h.path("t"), false, -1, ENOTEMPTY},
      {"a missing source", h.path("none"), h.path("n2"), false, -1, ENOENT},
      {"no replace: file onto file", h.path("g"), h.path("moved"), true, -1, EEXIST},
      {"no replace: file onto directory", h.path("g"), h.path("t/a"), true, -1, EEXIST},
      {"no replace: directory onto directory", h.path("t/b"), h.path("t/a"), true, -1, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(h.fs->rename(c.from.c_str(), c.to.c_str(), c.noReplace), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(h.stored("g"), "other");
  EXPECT_TRUE(h.stored("moved") == big);
  EXPECT_EQ(h.stored("t/b/f0"), "b0");

  // A plain destination is overwritten by the copy.
  ASSERT_EQ(h.fs->rename(h.path("g").c_str(), h.path("moved").c_str(), false), 0) << errno;
  EXPECT_EQ(h.stored("moved"), "other");

  h.Write("doomed", "old");
  ASSERT_EQ(h.fs->remoteRm(h.path("doomed").c_str(), 0), 0);
  ASSERT_EQ(h.fs->copyFile(h.path("moved"), h.path("doomed"), -1), 0) << errno;
  h.fs->Shutdown(false);
  EXPECT_EQ(h.stored("doomed"), "other");
}

// RENAME_NOREPLACE onto a name another client made after this one looked:
// the copy is conditional, and the destination stays theirs.
inline void NoReplaceKeepsADestinationThatAppeared(const ObjectFsHarness& h) {
  h.Write("f", "source");
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("g").c_str(), &st, true, nullptr), -1) << "looked up: absent";
  h.putBehind("g", "theirs");
  errno = 0;
  EXPECT_EQ(h.fs->CopyObject(h.path("f"), h.path("g"), false, true), -1) << "the server's condition";
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(h.fs->rename(h.path("f").c_str(), h.path("g").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(h.stored("g"), "theirs");
  EXPECT_EQ(h.stored("f"), "source");
  ASSERT_EQ(h.fs->rename(h.path("f").c_str(), h.path("h").c_str(), true), 0) << errno;
  EXPECT_EQ(h.stored("h"), "source");
}

// A folder of the tree that cannot be listed fails the rename with the
// listing's errno; nothing moves and no source folder goes (it was moved
// empty, its objects left under the old name).
inline void AnUnlistableFolderFailsTheTreeMove(const ObjectFsHarness& h) {
  h.putBehind("t/a/x", "in a");
  h.putBehind("t/b/y", "in b");
  h.failListing("t/a/");
  errno = 0;
  EXPECT_EQ(h.fs->rename(h.path("t").c_str(), h.path("n").c_str(), false), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(h.stored("t/a/x"), "in a");
  EXPECT_EQ(h.stored("t/b/y"), "in b");
  EXPECT_FALSE(h.onServer("n/b/y"));
}

// Links in a bucket with POSIX attributes: symbolic links (relative,
// absolute, dangling, a long target) and a hard link read back, also by a
// file system over an empty store, as a new process sees them; a renamed
// link keeps its target, and the removed original leaves its data at its
// last hard link.
inline void LinksReadBackFromTheBucket(const ObjectFsHarness& h) {
  h.makePosix();
  h.Write("orig", "data");
  const std::string longTarget = "../" + std::string(897, 'l');
  const struct {
    const char* name;
    std::string target;
  } symlinks[] = {{"rel", "orig"}, {"abs", h.path("orig")}, {"dangling", "nowhere"}, {"long", longTarget}};
  for (const auto& l : symlinks) ASSERT_TRUE(h.fs->symlink(l.target.c_str(), h.path(l.name).c_str())) << l.name;
  ASSERT_TRUE(h.fs->link(h.path("orig").c_str(), h.path("hard").c_str())) << errno;
  errno = 0;
  EXPECT_FALSE(h.fs->symlink("x", h.path("rel").c_str()));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(h.fs->rename(h.path("rel").c_str(), h.path("rel2").c_str(), false), 0) << errno;

  h.reopen();
  for (const auto& l : symlinks) {
    const std::string name = std::string(l.name) == "rel" ? "rel2" : l.name;
    SCOPED_TRACE(name);
    bool hard = true;
    EXPECT_EQ(h.fs->readlink(h.path(name).c_str(), &hard), l.target);
    EXPECT_FALSE(hard);
  }
  errno = 0;
  EXPECT_EQ(h.fs->readlink(h.path("rel").c_str(), nullptr), "");
  EXPECT_EQ(errno, ENOENT);
  // A hard link's name tells its original, whose object the caller opens.
  bool hard = false;
  const std::string original = h.fs->readlink(h.path("hard").c_str(), &hard);
  EXPECT_TRUE(hard);
  EXPECT_EQ(original.substr(original.size() < 4 ? 0 : original.size() - 4), "orig") << original;
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("orig").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_EQ(st.st_nlink, 2u);

  ASSERT_EQ(h.fs->remoteRm(h.path("orig").c_str(), 0), 0) << errno;
  h.fs->Shutdown(false);
  EXPECT_EQ(h.Read("hard"), "data");
  h.reopen();
  EXPECT_EQ(h.Read("hard"), "data");
  EXPECT_EQ(h.fs->stat(h.path("orig").c_str(), &st, true, nullptr), -1);
}

// The control attributes every cloud answers, read and written; a name of
// another cloud's (S3's pins) is refused like any ordinary name.
inline void ControlAttributes(const ObjectFsHarness& h) {
  h.Write("dir/file", "x");
  const size_t none = ~size_t{0};
  const struct {
    std::string path;
    const char* name;
    size_t size;  // buffer size; none: no buffer, size 0
    int error;    // 0: true, errno unchanged
    size_t sizeAfter;
    uint64_t value;
  } reads[] = {
      {h.path("dir/file"), "user.lv.qkmanBucket", none, 0, 4, 0},
      {h.path("dir/file"), "user.lv.qkmanBucket", 4, 0, 4, 1},
      {h.path("dir/file"), "user.lv.qkmanBucket", 8, 0, 8, 1},
      {h.path("dir/file"), "user.lv.qkmanBucket", 3, 0, 3, 1},
      {h.unlistedBucketFile, "user.lv.qkmanBucket", 4, 0, 4, 0},
      {h.path("dir/"), "user.lv.pathconf_PC_PATH_MAX", 4, 0, 4, 1019},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", 4, 0, 4, 1014},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", 3, 0, 2, 1014},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", 16, 0, 4, 1014},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", 8, 0, 8, 1014},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", none, 0, 4, 0},
      {h.path("dir/file"), "user.lv.pathconf_PC_PATH_MAX", 1, ERANGE, 1, 0},
      {h.path("dir/" + std::string(1019, 'n')), "user.lv.pathconf_PC_PATH_MAX", 4, ENAMETOOLONG, 4, 0},
      {h.path("dir/file"), "user.lv.isPinned", 16, EOPNOTSUPP, 16, 0},
      {h.path("dir/file"), "user.comment", 16, EOPNOTSUPP, 16, 0},
      {h.path("dir/file"), "", 16, EINVAL, 16, 0},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path.substr(0, 60) + " " + c.name + " " + std::to_string(c.size));
    unsigned char buffer[16];
    memset(buffer, 0x55, sizeof buffer);
    size_t size = c.size == none ? 0 : c.size;
    errno = EDOM;
    EXPECT_EQ(h.fs->getXattr(c.path.c_str(), c.name, c.size == none ? nullptr : buffer, &size), c.error == 0);
    EXPECT_EQ(errno, c.error ? c.error : EDOM);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.error || c.size == none) continue;
    uint64_t value = 0;
    memcpy(&value, buffer, size == 2 || size == 4 || size == 8 ? size : 1);
    EXPECT_EQ(value, c.value);
  }

  const struct {
    std::string path;
    const char* name;
    std::string value;
    int error;  // 0: true
  } writes[] = {
      {h.path("dir/file"), "lv.dircacheReset", "ALL", 0},
      {h.path("dir/file"), "lv.dircacheReset", "nonsense", -1},
      {h.path(""), "user.comment", "x", EPERM},
      {h.path("dir/file"), "user.comment", "x", EOPNOTSUPP},
      {h.path("dir"), "user.lv.isPinned", "pinned", EOPNOTSUPP},
      // Other machines' changes are not received on this cloud yet.
      {h.path("dir/"), "user.lv.TrackChanges", "1", EOPNOTSUPP},
      {h.path("dir/file"), "", "x", EINVAL},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.path + " " + c.name + " " + c.value);
    errno = EDOM;
    EXPECT_EQ(h.fs->setXattr(c.path.c_str(), c.name, c.value.data(), c.value.size(), 0), c.error == 0);
    if (c.error > 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // The store was cleared, and the bucket still answers.
  EXPECT_EQ(h.Read("dir/file"), "x");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(h.fs->setXattr(h.path("dir").c_str(), "user.lv.posixAttrTrace", "", 0, 0));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("posix_mappings:\n  directory: " + h.path("dir/") + "\n  records: ", 0), 0u) << out;

  // Without POSIX attributes on the bucket there is no ACL to remove.
  errno = 0;
  EXPECT_FALSE(h.fs->removeXattr(h.path("dir/file").c_str(), "system.posix_acl_access"));
  EXPECT_EQ(errno, EOPNOTSUPP);
  std::vector<std::string> names;
  EXPECT_TRUE(h.fs->listXattr(h.path("dir/file").c_str(), &names));
  EXPECT_TRUE(names.empty());
}

// A path in a bucket the server does not have is ENOENT to every call, as
// an absent name is (it was EIO), creations included (they answered
// success and failed at the upload); a path element over 1024 bytes is
// ENAMETOOLONG before anything is asked.
inline void MissingBucketsAndOverlongNames(const ObjectFsHarness& h) {
  const std::string& missing = h.unlistedBucketFile;
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {missing, ENOENT},
      {missing.substr(0, missing.rfind('/') + 1) + "d/f", ENOENT},
      {h.path("d/" + std::string(1025, 'n')), ENAMETOOLONG},
      {h.path(std::string(1025, 'n') + "/f"), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    struct stat st;
    errno = 0;
    EXPECT_EQ(h.fs->stat(c.path.c_str(), &st, true, nullptr), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(h.fs->open(c.path.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(h.fs->mkdir(c.path.c_str(), 0755), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(h.fs->open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), nullptr);
    EXPECT_EQ(errno, c.error);
  }
  DirEntryList entries;
  errno = 0;
  EXPECT_EQ(h.fs->readDir(missing.substr(0, missing.rfind('/') + 1).c_str(), &entries, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Names an object store takes as they are, though a URL would not: each
// is written, read back, stored under its own key and listed.
inline void NamesAsTheyAre(const ObjectFsHarness& h) {
  const std::set<std::string> names = {"a b", "a+b", "a%20b", "a#b", "a?b", "\xc3\xbcn\xc3\xaf-\xe6\x97\xa5"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    h.Write("n/" + name, name);
    EXPECT_EQ(h.stored("n/" + name), name);
    EXPECT_EQ(h.Read("n/" + name), name);
  }
  EXPECT_EQ(h.Listed("n"), names);
}

// A burst of 503s on reads is retried through. A delete the server keeps
// refusing leaves the object, which the file system shows again rather
// than hiding; Shutdown a second time finds nothing left to do.
inline void ServerFaults(const ObjectFsHarness& h) {
  h.Write("f", "payload");
  h.fail("GET", 3, 503);
  EXPECT_EQ(h.Read("f"), "payload");
  h.fail("DELETE", 100, 500);
  ASSERT_EQ(h.fs->remoteRm(h.path("f").c_str(), 0), 0);
  h.fs->Shutdown(false);
  EXPECT_TRUE(h.onServer("f"));
  struct stat st;
  EXPECT_EQ(h.fs->stat(h.path("f").c_str(), &st, true, nullptr), 0) << errno;
  h.fs->Shutdown(false);
}

// ---- POSIX attributes (the bucket asks for them, or TAVO_POSIX) ----

inline const std::string kHiddenFolder = "\x2E\xF3\xBB\xBE\x80/";

// The keys below prefix inside a hidden metadata folder whose name there
// begins with kind ("P/" several entries of one pass, "M/" merged; "" for
// every one).
inline std::set<std::string> AttributeKeys(const ObjectFsHarness& h, const std::string& prefix,
                                           const std::string& kind) {
  std::set<std::string> out;
  for (const std::string& key : h.keys(prefix))
    if (key.find(kHiddenFolder + kind) != std::string::npos) out.insert(key);
  return out;
}

inline void SettleWrites() {
  if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
  UpstreamManager::Instance().GeneralPool().WaitIdle();
}

inline void Chmod(const ObjectFsHarness& h, const std::string& key, int mode, int uid = -1) {
  NFSSetAttrib change;
  change.mode = mode;
  change.uid = uid;
  change.gid = uid;
  EXPECT_TRUE(h.fs->setAttr(h.path(key).c_str(), change)) << key << " errno " << errno;
}

// chmod, chown and mkdir -m in a bucket that keeps the attributes on its
// objects too: the flush writes the hidden folder's objects and sets the
// POSIX pairs into the object's metadata beside the user metadata it had.
inline void PosixAttributesReachObjectsAndHiddenFolders(const ObjectFsHarness& h) {
  h.keepAttributesOnObjects();
  h.Write("p/f", "data");
  h.setUserMetadata("p/f", {{"keep", "me"}});
  Chmod(h, "p/f", 0640, 1234);
  ASSERT_EQ(h.fs->mkdir(h.path("p/d").c_str(), 0750), 0) << errno;
  SettleWrites();
  h.fs->FlushPendingAttributes(0);
  EXPECT_FALSE(AttributeKeys(h, "p/", "").empty());
  const std::map<std::string, std::string> metadata = h.userMetadata("p/f");
  EXPECT_EQ(metadata.count("keep") ? metadata.at("keep") : "<none>", "me");
  ASSERT_EQ(metadata.count(h.permissionsKey), 1u) << "no " << h.permissionsKey;
  EXPECT_NE(metadata.at(h.permissionsKey).find("640"), std::string::npos) << metadata.at(h.permissionsKey);
}

// Shut down a moment after a chmod, with a removal still queued: the last
// flush runs after the queue is drained and writes the change, however
// young.
inline void ShutdownWritesRecentChanges(const ObjectFsHarness& h) {
  SetEnv("TAVO_POSIX", "1");
  h.Write("s/a", "a");
  h.Write("s/b", "b");
  SettleWrites();
  ASSERT_EQ(h.fs->remove(h.path("s/b").c_str()), 0) << errno;
  Chmod(h, "s/a", 0600);
  EXPECT_TRUE(h.fs->AttributeWorkerStarted());
  h.fs->Shutdown(false);
  EXPECT_FALSE(AttributeKeys(h, "s/", "").empty()) << "the change was lost at shut-down";
  EXPECT_FALSE(h.onServer("s/b"));
  UnsetEnv("TAVO_POSIX");
}

// With TAVO_ENABLE_ATTR_CLEANUP and a period of 0 minutes the worker's
// pass (its clock past the cut-off) merges the folder's objects into one
// table and deletes what it merged. The pass's root is named below the
// cloud root ("/tavo/gs/bucket/c"), the form that is turned back into
// the cloud's URI.
inline void WorkerConsolidationMergesAndDeletes(const ObjectFsHarness& h) {
  const std::string uri = h.path("c");
  const size_t scheme = uri.find("://");
  ASSERT_NE(scheme, std::string::npos) << uri;
  const std::string rooted = "/" + GetCloudRootName() + "/" + uri.substr(0, scheme) + "/" + uri.substr(scheme + 3);
  SetEnv("TAVO_POSIX", "1");
  SetEnv("TAVO_ENABLE_ATTR_CLEANUP", "1");
  SetEnv("TAVO_CONSOLIDATION_PERIOD_MIN", "0");
  SetEnv("TAVO_PERMISSION_CTL_ROOT_DIR", rooted.c_str());
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  consolidation::FixedConsolidationClock later(now + 7200);
  h.fs->SetConsolidationClock(&later);
  h.Write("c/f1", "1");
  h.Write("c/f2", "2");
  SettleWrites();
  // Two flushes of their own, then the worker's pass.
  Chmod(h, "c/f1", 0600);
  h.fs->FlushPendingAttributes(0);
  Chmod(h, "c/f2", 0604);
  h.fs->FlushPendingAttributes(0);
  const std::set<std::string> written = AttributeKeys(h, "c/", "");
  ASSERT_GE(written.size(), 2u);
  auto anyLeft = [&] {
    const std::set<std::string> now = h.keys("c/");
    for (const std::string& key : written)
      if (now.count(key)) return true;
    return false;
  };
  std::set<std::string> merged;
  for (int i = 0; i < 300 && (merged.empty() || anyLeft()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    merged = AttributeKeys(h, "c/", "M/");
  }
  EXPECT_FALSE(merged.empty()) << "no pass merged the folder";
  EXPECT_FALSE(anyLeft()) << "the merged objects stayed: " << ::testing::PrintToString(h.keys("c/"));
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("c/f2").c_str(), &st, false, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  h.fs->Shutdown(false);
  h.fs->SetConsolidationClock(&consolidation::SystemConsolidationClock());
  for (const char* name : {"TAVO_POSIX", "TAVO_ENABLE_ATTR_CLEANUP", "TAVO_CONSOLIDATION_PERIOD_MIN",
                           "TAVO_PERMISSION_CTL_ROOT_DIR"})
    UnsetEnv(name);
}

// A change in a folder whose removal another process has asked for, as
// a tree move does with its sources, waits for the next flush: the
// removal may not happen (a move back cancels it, a failed one leaves the
// folder), and a flush that passed the change over wrote it nowhere.
inline void AChangeBesideAFolderBeingRemovedWaitsForTheNextFlush(const ObjectFsHarness& h) {
  h.makePosix();
  h.Write("stays/f", "data");
  SettleWrites();
  Chmod(h, "stays/f", 0640, 1234);
  CommonCacheMetadataMap& map = *h.fs->MetadataMap();
  // The mark the deleted-objects queue sets on a folder it removes.
  const std::string folder = h.path("stays/");
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization(folder, map.NextCacheTransId(), true, false));
  ASSERT_TRUE(map.IsDeleteRequestedByLiveProcess(folder));
  h.fs->FlushPendingAttributes(0);
  EXPECT_TRUE(AttributeKeys(h, "stays/", "").empty()) << "written into a folder on its way out";
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization(folder, map.NextCacheTransId(), false, false));
  h.fs->FlushPendingAttributes(0);
  EXPECT_FALSE(AttributeKeys(h, "stays/", "").empty()) << "the change was passed over for good";
  h.fs->Shutdown(false);
  h.reopen();
  struct stat st;
  ASSERT_EQ(h.fs->stat(h.path("stays/f").c_str(), &st, true, nullptr), 0) << errno;
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
}

// An earlier consolidation's payload, read for its hashes: every full
// 16-byte block, however many were asked for; nothing from a missing one.
inline void PayloadHashesAreEveryFullBlock(const ObjectFsHarness& h) {
  auto& fs = static_cast<KeyByKeyClientFS&>(*h.fs);
  std::string payload;
  for (int i = 0; i < 40; ++i) payload += static_cast<char>(i);
  h.Write("h/payload", payload);
  const std::vector<Hash128> hashes = fs.ReadPayloadHashes(h.path("h/payload"), 1);
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], (Hash128{0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL}));
  EXPECT_EQ(hashes[1], (Hash128{0x1011121314151617ULL, 0x18191a1b1c1d1e1fULL}));
  EXPECT_TRUE(fs.ReadPayloadHashes(h.path("h/missing"), 2).empty());
}

}  // namespace tavo::test
