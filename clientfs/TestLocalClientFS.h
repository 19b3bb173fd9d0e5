// Back ends of the cloud family that keep their "objects" as ordinary local
// files, so every layer above can run end to end without a cloud:
// testLocal://?/tmp/data goes through the router, a RemoteClientFS and a
// cloud-style file object, and reads the local file /tmp/data (see
// TestLocalPath.h for the path forms).
//   TestWrapLocalClientFS ("testLocal"): forwards every operation to an
//     embedded local back end after mapping the path; one made-up bucket.
//   TestMinWrapLocalClientFS ("testMinLocal"): the minimal object store on
//     top of it: only simplified paths, no extended attributes, hard links,
//     creat or statfs, attribute changes ignored, and stat results that show
//     the caller as owner with read and write permission only.
//   TestCacheWrapLocalClientFS ("testCacheLocal"): the minimal behaviour
//     with the real metadata cache beside it, checked at every operation.
// No state that operations change (but the cache, which locks itself); as
// thread-safe as the C library.
#pragma once

#include <atomic>
#include <memory>

#include "clientfs/HandleClientFile.h"
#include "clientfs/LocalClientFS.h"
#include "clientfs/RemoteClientFS.h"

class TestWrapLocalClientFS : public RemoteClientFS {
 public:
  TestWrapLocalClientFS() : local_(nullptr) {}

  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer,
                              size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  // The empty inner path and "/" list the one bucket "?".
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                  mode_t mode) override;
  // A path that maps to less than two characters is the bucket root: a
  // directory 040777 owned by the caller.
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow,
                         bool* backEndFlag) override;
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& attrib) override;
  // Truncates the backing file, as ftruncate on an open one does.
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;
  // A local link whose text reads "///h1/x" stands for the hard link /x.
  [[nodiscard]] std::string readlink(const char* path, bool* isHardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] bool symlink(const char* text, const char* linkPath) override;
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  // The store's own copy of an object: the local file is copied by the
  // kernel (copy_file_range) into the target, which keeps its inode, so a
  // descriptor open on the target sees the copy. Whole paths or inner
  // paths; the length is not looked at (whole objects only).
  [[nodiscard]] int copyFile(const std::string& from, const std::string& to,
                             int64_t length) override;

  [[nodiscard]] std::string_view SchemeName() const override { return "testLocal"; }
  [[nodiscard]] std::string_view HelperName() const override { return ""; }
  [[nodiscard]] int BucketComponentCount(const char* path) override;
  // Never opens a directory.
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode,
                                                       int options) override;
  [[nodiscard]] int remoteRm(const char* path, int flags) override;

  // False makes every operation that asks fail with EHOSTUNREACH.
  [[nodiscard]] virtual bool isSimplifiedPath(const char* mapped) { return true; }

 protected:
  // Writes the refusal message and sets EHOSTUNREACH when the mapped path
  // is not simplified; true when the operation may go on.
  [[nodiscard]] bool AcceptPath(const char* inner, const char* mapped);
  // The local back end's file as the handle the test files wrap; null
  // (the file closed) when it is not one.
  [[nodiscard]] static std::unique_ptr<HandleClientFile> AsHandle(std::unique_ptr<ClientFile> file);
  [[nodiscard]] int StatRoot(const char* inner, struct stat* st);
  [[nodiscard]] static bool IsRoot(const char* mapped);
  // The listing steps before the local one: -1 for a refused path, 0 when
  // the path is the list of buckets (filled with the one entry "?"), 1 to
  // go on with the local listing.
  [[nodiscard]] int ListSpecial(const char* path, const char* mapped, DirEntryList* entries);

  LocalClientFS local_;
};

class TestMinWrapLocalClientFS : public TestWrapLocalClientFS {
 public:
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer,
                              size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags,
                                                 mode_t mode) override;
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                  mode_t mode) override;
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow,
                         bool* backEndFlag) override;
  // Changes nothing and reports success (with errno EOPNOTSUPP), as object
  // stores without POSIX metadata do.
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& attrib) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;

  [[nodiscard]] std::string_view SchemeName() const override { return "testMinLocal"; }
  [[nodiscard]] bool isSimplifiedPath(const char* mapped) override;
};

class CloudClient;
class SharePersist;
struct StatInfoResult;
class CommonCacheMetadataMap;

// What the cache-checking back end asks of its metadata cache. The cache
// (TestCachedMetadata) is made through a factory that the programs which
// want it install: the tests in process (InstallTestCachedMetadata), and
// preload, whose factory makes it in the cloud engine, where the metadata
// cache lives.
class TestCacheView {
 public:
  virtual ~TestCacheView() = default;
  [[nodiscard]] virtual StatInfoResult LookupStat(const std::string& uri, const std::shared_ptr<CloudClient>& client,
                                                  uint32_t flags) = 0;
  // The number of entries, or -1 with errno.
  [[nodiscard]] virtual int ListEntries(const std::string& uri, DirEntryList* entries,
                                        const std::shared_ptr<CloudClient>& client) = 0;
  virtual bool RecordCreatedDirectory(const std::string& uri) = 0;
  [[nodiscard]] virtual CommonCacheMetadataMap& Map() = 0;
};
using TestCacheFactory = TestCacheView* (*)(SharePersist* store);
// Null: no cache; the back end then behaves as the minimal one.
void SetTestCacheFactory(TestCacheFactory factory);

// What the metadata cache believes about one URI.
enum class CacheState : int {
  UNCERTAIN = -1,           // the cache cannot tell
  DEFINITELY_MISSING = 0,   // no record
  FOUND_DIR = 16,           // a directory (its listing not asked about)
  FOUND_DIR_EMPTY = 17,     // a directory whose cached listing is empty
  FOUND_DIR_FULL = 18,      // a directory whose cached listing has entries
  FOUND_DIR_OUTOFDATE = 20, // a directory whose listing the cache cannot give
  FOUND_FILE = 32,          // a record of any other kind
};
// The enumerator's name; "<CacheState::unmapped>" for any other value.
[[nodiscard]] const char* CacheStateName(CacheState state);

// Disagreements between the cache and the local folder, printed to the
// standard error stream by what TEST_FAIL_CACHE says (read each time):
// unset prints, "1..." prints and fails a mismatch, "0..." is silent,
// anything else is silent and fails; a difference (size or time) fails
// only when the variable is exactly "value". True: the operation fails.
bool ReportCacheMismatch(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool ReportCacheDifference(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The minimal back end with the real metadata cache beside it (when a
// cache factory is installed; else it is the minimal back end): each
// checked operation asks the cache what it believes before the local
// operation, compares afterwards, reports any disagreement (failing the
// operation with ENOTRECOVERABLE when the report says so; the local effect
// stays done) and keeps the cache informed as the cloud file systems do.
// The cache is built on first use (compare-and-swap) and owned.
class TestCacheWrapLocalClientFS : public TestMinWrapLocalClientFS {
 public:
  // store: where the cache keeps its records; null: the user's shared store.
  explicit TestCacheWrapLocalClientFS(SharePersist* store = nullptr) : store_(store) {}
  ~TestCacheWrapLocalClientFS() override;

  [[nodiscard]] int remove(const char* path) override;
  // Only "lv.dircacheReset" and "user.lv.dircacheReset": a clear-cache
  // request for the path (scope, optionally ":" and a path).
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags, mode_t mode) override;
  // Answered by the cache, which lists the local folder when it must.
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags, mode_t mode) override {
    return open(path, flags, mode);
  }
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) override;
  [[nodiscard]] std::string readlink(const char* path, bool* isHardLink) override;

  [[nodiscard]] std::string_view SchemeName() const override { return "testCacheLocal"; }

  // Null when no cache factory is installed.
  [[nodiscard]] TestCacheView* Cache();
  // The cache's belief about the URI; listing: ask about its entries too.
  [[nodiscard]] CacheState GetCacheState(const std::string& uri, bool listing);

 private:
  [[nodiscard]] std::shared_ptr<CloudClient> MakeClient();

  SharePersist* store_;
  std::atomic<TestCacheView*> cache_{nullptr};
};
