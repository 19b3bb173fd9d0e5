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
#include <functional>
#include <set>
#include <string>

#include "cloud/objectfs/ObjectClientFS.h"
#include "upload/WriteCache.h"

namespace tavo::test {

struct ObjectFsHarness {
  ObjectClientFS* fs = nullptr;
  std::function<std::string(const std::string& key)> path;
  std::function<std::string(const std::string& key)> stored;  // the object's bytes on the server
  std::function<bool(const std::string& key)> onServer;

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

// What the file system cannot do yet, and never does: EXDEV lets mv copy.
inline void StandInsAndFixedAnswers(const ObjectFsHarness& h) {
  h.Write("f", "x");
  struct statfs buffer;
  EXPECT_EQ(h.fs->statfs(&buffer, h.path("f").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(h.fs->rename(h.path("f").c_str(), h.path("g").c_str(), false), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(h.fs->symlink("f", h.path("l").c_str()));
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(h.fs->creat(h.path("c").c_str(), 0, 0644), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace tavo::test
