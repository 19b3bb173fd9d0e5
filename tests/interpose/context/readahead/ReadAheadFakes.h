// A folder tree in memory whose listings carry file ids and attributes,
// and a read-ahead source over it that records every prefetching open.
// Keys are full "s3://" paths. Not thread-safe.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clientfs/MemoryClientFile.h"
#include "interpose/context/readahead/ReadAheadObjLevelCache.h"
#include "tests/support/MemoryCloudFS.h"

// Nodes live in the base class and file ids in a separate map under the same full path. Add
// objects through Dir and File: one added by Add alone would be listed with id 0.
class ListedTree : public MemoryCloudFS {
 public:
  ListedTree() : MemoryCloudFS("s3") {}

  void Dir(const std::string& path, uint64_t id = 0) {
    Add(path, S_IFDIR, 0755);
    ids[path] = id;
  }
  void File(const std::string& path, uint64_t id, std::string data = "x") {
    Add(path, S_IFREG, 0644, 0, 0, std::move(data));
    ids[path] = id;
  }

  int readDir(const char* path, DirEntryList* entries, uint8_t flag) override {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Counted before the failure check, so failed listings are included, and under the path
    // without its trailing slash.
    ++listings[dir];
    if (failing.count(dir)) {
      errno = EIO;
      return -1;
    }
    if (MemoryCloudFS::readDir(path, entries, flag) == -1) return -1;
    for (auto& e : *entries) {
      const std::string key = dir + "/" + e->name;
      const Node& n = nodes[key];
      e->fileid = ids[key];
      e->attributes = std::make_unique<NFSFileAttrib>();
      e->attributes->type = n.type == S_IFDIR ? NFS_DIR : NFS_REG;
      e->attributes->size = n.data.size();
    }
    return 0;
  }

  std::map<std::string, uint64_t> ids;
  std::set<std::string> failing;
  std::map<std::string, int> listings;
};

// A file in memory that counts its closes in a counter of the test's.
class CountedFile : public MemoryClientFile {
 public:
  // The counter is borrowed and must outlive the file.
  CountedFile(std::string name, std::string data, int flags, int* closes)
      : MemoryClientFile(std::move(name), std::move(data), flags), closes_(closes) {}
  int close() override {
    // Counts calls to close(), not files. A file destroyed without a close() leaves the counter
    // alone.
    ++*closes_;
    return MemoryClientFile::close();
  }

 private:
  int* closes_;
};

// Files it hands out count into its own closes member, so the source has to outlive any cache that
// still holds them.
class FakeReadAheadSource : public ReadAheadSource {
 public:
  ClientFS* FileSystem() override { return &tree; }
  bool ResolveS3Path(const std::string& path, std::string& out) override {
    if (path.rfind("s3://", 0) == 0) {
      out = path;
    } else if (path.rfind("/tavo/s3/", 0) == 0) {
      out = "s3://" + path.substr(9);
    } else {
      return false;
    }
    return true;
  }
  std::unique_ptr<ClientFile> OpenAhead(const std::string& uri, uint64_t, int flags, uint64_t,
                                        PrefetchGrant& grant) override {
    // Recorded before failOpens is looked at, so the list holds attempts, in order.
    opened.push_back(uri);
    if (failOpens) return nullptr;
    // Every open is granted 8388608 bytes as one chunk.
    grant.bytes = 8 << 20;
    grant.chunks = 1;
    return std::make_unique<CountedFile>(uri, tree.nodes[uri].data, flags, &closes);
  }
  // The limit never falls below the threads already running: asking for 3 with 8 running gives 8.
  void RaisePoolThreads(int64_t n) override { poolMax = std::max(n, poolRunning); }
  std::string CommandLineFile(int32_t) override { return commandLine; }
  std::string ProgramName() override { return program; }

  ListedTree tree;
  std::vector<std::string> opened;
  bool failOpens = false;
  int closes = 0;
  int64_t poolMax = 200;
  int64_t poolRunning = 1;
  // Names no file by default, so a test has no command line until it writes one.
  std::string commandLine = "/nonexistent/cmdline";
  std::string program = "test";
};

// The items of a listing, as the tree lists them, in the given order.
inline DirEntryList ListingOf(ListedTree& tree, const std::string& dir, const std::vector<std::string>& order) {
  DirEntryList all;
  (void)tree.readDir(dir.c_str(), &all, 0);
  DirEntryList out;
  for (const std::string& name : order)
    for (auto& e : all)
      if (e && e->name == name) out.push_back(std::move(e));
  return out;
}
