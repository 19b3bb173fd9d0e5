/*
 * Feeds the metadata cache from a local folder. FetchDirListing turns a location into a local
 * path, reads it through the back end that a TestCloudClient carries, and appends transport
 * records whose URIs use that client's scheme. Bucket options and paged listings have fixed
 * answers. InstallTestCachedMetadata registers the factory that builds such a cache on a given
 * store.
 */
#include "clientfs/TestCachedMetadata.h"

#include <sys/stat.h>

namespace {

// The listing flags the cache's jobs carry that change what is listed.
constexpr uint32_t kProbeOnly = 0x100;  // the location's own object
constexpr uint32_t kRecursive = 0x2;

}  // namespace

TestCachedMetadata::TestCachedMetadata(SharePersist* store) : CommonCacheMetadata("testCacheLocal", 0, store) {}

// A background refresh must not outlive the listings it uses.
TestCachedMetadata::~TestCachedMetadata() { ShutdownTracker(); }

int TestCachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                        CloudList::RecordList& records, uint32_t flags) {
  // The cast also yields null for a null client, so no client, another kind of client and one
  // without a local back end all return 0 with the records untouched.
  auto* test = dynamic_cast<TestCloudClient*>(client.get());
  if (!test || !test->LocalBackEnd()) return 0;
  ClientFS* local = test->LocalBackEnd();
  // Prefix "tmp/" and name "data" give the local path "/tmp/data".
  std::string localPath = "/" + location.prefix + location.name;
  std::string base = std::string(test->SchemeName()) + "://?" + localPath;

  // A file probe asks about the object itself, never about a folder.
  bool probe = (flags & kProbeOnly) && !(flags & kRecursive);
  DirEntryList entries;
  bool listed = !probe && local->readDir(localPath.c_str(), &entries, 0) == 0;
  if (listed || (!probe && localPath.back() == '/')) {
    // Entry names are appended directly, so both strings need the closing slash: "/tmp/data/" plus
    // "a" is then stat'ed as "/tmp/data/a".
    if (base.back() != '/') {
      base += '/';
      localPath += '/';
    }
    records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, base, ".", "", 0, 0));
    for (const auto& entry : entries) {
      if (entry->name == "." || entry->name == "..") continue;
      struct stat st;
      // The stat follows links, so a link is recorded as its target's kind; a dangling link, or an
      // entry deleted since readDir, is skipped without failing the listing.
      if (local->stat((localPath + entry->name).c_str(), &st, true, nullptr) != 0) continue;
      uint64_t changedMs = static_cast<uint64_t>(st.st_ctime) * 1000;
      if (S_ISREG(st.st_mode))
        records.push_back(CloudList::MakeTransportRecord(CloudList::kFile, base + entry->name, entry->name, "",
                                                         static_cast<uint64_t>(st.st_size), changedMs));
      else
        records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, base + entry->name + "/", entry->name,
                                                         "", 0, changedMs));
    }
    return 0;
  }
  struct stat st;
  // A probe that meets a folder adds no record, so the caller sees that no file has this name.
  if (local->stat(localPath.c_str(), &st, true, nullptr) == 0 && !(probe && S_ISDIR(st.st_mode)))
    records.push_back(CloudList::MakeTransportRecord(CloudList::kFile, base, base, "",
                                                     static_cast<uint64_t>(st.st_size),
                                                     static_cast<uint64_t>(st.st_ctime) * 1000));
  return 0;
}

Credentials TestCachedMetadata::GetBucketOptions(const std::string&) {
  Credentials options;
  options.posix_mode = Credentials::PosixMode::Disabled;
  return options;
}

ListingPage TestCachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&,
                                                   CloudList::RecordList&, const std::string&,
                                                   const std::shared_ptr<void>&, uint32_t) {
  return {};
}

void InstallTestCachedMetadata() {
  SetTestCacheFactory([](SharePersist* store) -> TestCacheView* { return new TestCachedMetadata(store); });
}
