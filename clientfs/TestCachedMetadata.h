// TestCachedMetadata: the real metadata cache of the cloud file systems,
// fed from a local folder instead of a cloud: its listing of a location
// lists the local folder through the TestCloudClient's local back end, and
// its client manager parses test-scheme URIs. The cache-checking test back
// end ("testCacheLocal") builds one on first use and owns it. As
// thread-safe as the cache: listings may run on its "dir_list" threads.
#pragma once

#include "clientfs/TestCloudClient.h"
#include "clientfs/TestLocalClientFS.h"
#include "metacache/CommonCacheMetadataHybrid.h"

class TestCachedMetadata final : public CommonCacheMetadata, public TestCacheView {
 public:
  // store null: SharePersist::Inst().
  explicit TestCachedMetadata(SharePersist* store = nullptr);
  ~TestCachedMetadata() override;

  // The folder the location names, as one directory record ("."), then a
  // file or directory record per entry that can be stat'ed; a location
  // naming a regular file gives that file's record alone, and so does a
  // file probe. Only a TestCloudClient lists anything. Always 0.
  [[nodiscard]] int FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                    CloudList::RecordList& records, uint32_t flags) override;
  // No paged listings: an empty page.
  [[nodiscard]] ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                               CloudList::RecordList& records, const std::string& token,
                                               const std::shared_ptr<void>& cancellation, uint32_t flags) override;
  [[nodiscard]] CloudClientManager& GetClientManager() override { return manager_; }
  // The defaults, POSIX attribute objects off: the local folder keeps its
  // own attributes, there are no hidden attribute folders to list.
  [[nodiscard]] Credentials GetBucketOptions(const std::string&) override;
  // No background tree refresh over a local folder.
  void ApplyListing(const std::shared_ptr<CloudClient>&, const std::string&, const std::shared_ptr<std::atomic<bool>>&,
                    std::atomic<bool>&, uint64_t, bool) override {}

  // The view the back end uses.
  StatInfoResult LookupStat(const std::string& uri, const std::shared_ptr<CloudClient>& client,
                            uint32_t flags) override {
    return GetStatInfo(uri, client, flags);
  }
  int ListEntries(const std::string& uri, DirEntryList* entries,
                  const std::shared_ptr<CloudClient>& client) override {
    return ListDirectory(uri, entries, client, false);
  }
  bool RecordCreatedDirectory(const std::string& uri) override { return InsertCreatedDirectory(uri); }
  CommonCacheMetadataMap& Map() override { return map; }

 private:
  TestCloudClientManager manager_;
};

// Makes every cache-checking back end built afterwards use a
// TestCachedMetadata.
void InstallTestCachedMetadata();
