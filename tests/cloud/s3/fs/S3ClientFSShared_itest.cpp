// What one program leaves in the shared metadata store, as the next program
// over the same store (or another user's store) sees it, and the fixed
// answers of stat for a bucket without POSIX attributes. Each "program" is
// a forked child that opens the store folder afresh, as a new process does.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cloud/s3/fs/S3ClientFS.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3ClientFSShared : public S3BucketClientTest {
 protected:
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

  // Runs body in a new process whose file system keeps its records in the
  // store in folder; returns what body answered.
  static std::string InNewProcess(const std::string& folder, const std::function<std::string(S3ClientFS&)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    int status = sptest::InChild([&] {
      close(fds[0]);
      std::string out;
      {
        int opened = DB_NOTSTARTED;
        SharePersist store(folder, &opened);
        S3CachedMetadata cache("", 0, &store);
        S3ClientFS fs(&cache);
        fs.OnForkChild();  // the parent's manager is not this process's
        out = body(fs);
        fs.Shutdown(false);
      }
      bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      close(fds[1]);
      return written ? 0 : 1;
    });
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (status != 0) out += " [child status " + std::to_string(status) + "]";
    return out;
  }

  // "file", "dir" or the errno name of stat, for each path, one a line.
  static std::string Kinds(S3ClientFS& fs, const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
      struct stat st;
      const char* kind = "";
      if (fs.stat(path.c_str(), &st, false, nullptr) != 0)
        kind = strerrorname_np(errno);
      else
        kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
      out += path + " " + kind + "\n";
    }
    return out;
  }
};

// A program that stat'ed the bucket root used to leave the store so that
// the next program found neither the bucket nor the names below it that it
// had not listed itself (ENOENT), so mkdir in one program and a copy into
// the new folder in the next failed.
TEST_P(S3ClientFSShared, BucketRootSeenByTheNextProcess) {
  Put("seen/f", "x");
  Put("top", "y");
  TempDir store;
  const std::string root = "s3://" + bucket_;
  // As stat under preload does: the path walk asks for a link first.
  const auto statRoot = [&](S3ClientFS& fs) {
    (void)fs.readlink(root.c_str(), nullptr);
    return Kinds(fs, {root + "/"});
  };
  EXPECT_EQ(InNewProcess(store.path(), statRoot), root + "/ dir\n");
  const std::vector<std::string> paths = {root, root + "/", Uri("seen"), Uri("seen/f"), Uri("top"), Uri("none")};
  const std::string expected = root + " dir\n" + root + "/ dir\n" + Uri("seen") + " dir\n" + Uri("seen/f") +
                               " file\n" + Uri("top") + " file\n" + Uri("none") + " ENOENT\n";
  EXPECT_EQ(InNewProcess(store.path(), [&](S3ClientFS& fs) { return Kinds(fs, paths); }), expected);
  EXPECT_EQ(InNewProcess(store.path(), [&](S3ClientFS& fs) { return Kinds(fs, paths); }), expected);
}

// Two programs over different stores used to give one unchanged object two
// version tags: the record kept no ETag and took the time it was stored as
// the object's modification time. The listing's ETag and LastModified are
// the object's, in every store.
TEST_P(S3ClientFSShared, VersionTagAndTimesAreTheObjectsInEveryStore) {
  Put("d/v", "version");
  const auto tagAndTime = [&](S3ClientFS& fs) {
    struct stat st;
    if (fs.stat(Uri("d/v").c_str(), &st, false, nullptr) != 0) return std::string("stat failed");
    return fs.GetVersionTag(Uri("d/v").c_str()).text + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  TempDir first, second;
  const std::string seen = InNewProcess(first.path(), tagAndTime);
  ASSERT_EQ(seen.find(' '), 44u) << seen;
  // The second program lists the folder rather than the one name.
  const std::string listed = InNewProcess(second.path(), [&](S3ClientFS& fs) {
    DirEntryList entries;
    if (fs.readDir(Uri("d/").c_str(), &entries, 0) != 0) return std::string("readDir failed");
    return tagAndTime(fs);
  });
  EXPECT_EQ(listed, seen);
  EXPECT_EQ(InNewProcess(first.path(), tagAndTime), seen) << "read back from the first store";
}

// Without POSIX handling an object has no attributes of its own: stat
// answers every permission bit, the caller's real owner and the object's
// time for all three times, whatever defaults the store filled in.
TEST_P(S3ClientFSShared, StatWithoutPosixAnswersTheFixedFields) {
  Put("p/f", "12345");
  Put("p/d/inner", "");
  TempDir store;
  const auto fields = [&](S3ClientFS& fs) {
    std::string out;
    for (const char* key : {"p/f", "p/d"}) {
      struct stat st;
      if (fs.stat(Uri(key).c_str(), &st, false, nullptr) != 0) return std::string("stat failed ") + key;
      char line[200];
      std::snprintf(line, sizeof line, "%o %u %u %d %d\n", st.st_mode, st.st_uid, st.st_gid,
                    st.st_atim.tv_sec == st.st_mtim.tv_sec && st.st_atim.tv_nsec == st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec == st.st_mtim.tv_nsec);
      out += line;
    }
    return out;
  };
  const std::string ids = std::to_string(getuid()) + " " + std::to_string(getgid());
  const std::string expected = "100777 " + ids + " 1 1\n40777 " + ids + " 1 1\n";
  EXPECT_EQ(InNewProcess(store.path(), fields), expected);
  EXPECT_EQ(InNewProcess(store.path(), fields), expected) << "answered from the store";
}

TAVO_S3_SERVERS(S3ClientFSShared);

}  // namespace
}  // namespace tavo::test
