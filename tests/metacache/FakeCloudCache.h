// A metadata cache over an in-memory bucket "b" of the "s3" scheme: the
// bucket is a sorted set of object keys, listed the way the S3 listing
// lists them (the directory's "." record when something is found, common
// prefixes as 'D', objects as 'F', probes of one key). It counts listings,
// records the names of the threads they ran on, and fails on request:
// failNext listings fail with failErrno after appending what they found
// (a failure in the middle of a listing). The store is the test's own.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "metacache/CommonCacheMetadataHybrid.h"

namespace metacachetest {

class FakeClient final : public CloudClient {
 public:
  FakeClient() { credentials.posix_mode = PosixMode::Disabled; }
  int32_t RequestDirectoryStatus(const CLOUDURI&, int, int) override { return kDirStatusUnknown; }
  void ListBuckets(CloudList::RecordList&) override {}
  int BucketComponentCount(const char*) override { return 1; }
  bool VerifyClient() override { return true; }
  std::string BucketStorePath() override { return ""; }
  void LoadCredentialsFile(const std::string&) override {}
};

class FakeManager final : public CloudClientManager {
 public:
  std::string_view SchemeName() const override { return "s3"; }
  CLOUDURI ParseUri(std::string_view text) override {
    std::string copy(text);
    return ParseS3Uri(copy);
  }
  bool IsAlternateUri(std::string_view) const override { return false; }
  std::shared_ptr<CloudClient> MakeClient(const CLOUDURI&, bool) override { return nullptr; }
};

class FakeCloudCache : public CommonCacheMetadata {
 public:
  explicit FakeCloudCache(SharePersist* store) : CommonCacheMetadata("", 0, store) {
    options.posix_mode = Credentials::PosixMode::Disabled;
  }
  ~FakeCloudCache() override { ShutdownTracker(); }

  int FetchDirListing(const std::shared_ptr<CloudClient>&, const CLOUDURI& location, CloudList::RecordList& records,
                      uint32_t flags) override {
    std::string prefix = location.prefix == "/" ? "" : location.prefix;
    std::string name = location.name;
    if ((flags & 0x10) && !name.empty()) {
      prefix += name + "/";
      name.clear();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++listings;
      char thread[16] = {};
      pthread_getname_np(pthread_self(), thread, sizeof thread);
      threadNames.insert(thread);
      listedLocations.push_back(prefix + "|" + name);
    }
    const std::string base = "s3://b/";
    if ((flags & 0x100) && !(flags & 0x2)) {
      if (objects.count(prefix + name)) records.push_back(File(prefix + name, name));
      return Finish();
    }
    std::set<std::string> dirs;
    CloudList::RecordList found;
    for (const std::string& key : objects) {
      if (key.compare(0, prefix.size(), prefix) != 0 || key.size() == prefix.size()) continue;
      const std::string rel = key.substr(prefix.size());
      const size_t slash = rel.find('/');
      if (!(flags & 0x2) && slash != std::string::npos) {
        if (dirs.insert(rel.substr(0, slash)).second)
          found.push_back(CloudList::MakeTransportRecord('D', base + prefix + rel.substr(0, slash + 1),
                                                         rel.substr(0, slash), "", 0, 0));
        continue;
      }
      found.push_back(File(key, rel));
    }
    const bool any = !found.empty() || objects.count(prefix) || prefix.empty();
    if (any) records.push_back(CloudList::MakeTransportRecord('D', base + prefix, ".", "", 0, 0));
    records.insert(records.end(), found.begin(), found.end());
    return Finish();
  }

  // Pages of pageSize records of the recursive listing under the location;
  // endless gives a next page for ever; failPage fails that page (1-based);
  // onPage runs as each page is asked for.
  ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, const std::string& token,
                                 const std::shared_ptr<void>&, uint32_t) override {
    ListingPage page;
    const size_t index = token.empty() ? 0 : std::stoul(token);
    ++pagesFetched;
    if (onPage) onPage();
    if (static_cast<int>(pagesFetched) == failPage) {
      errno = EIO;
      page.status = -1;
      return page;
    }
    if (endless) {
      records.push_back(File("d/f" + std::to_string(index), "f" + std::to_string(index)));
      page.next = std::to_string(index + 1);
      return page;
    }
    CloudList::RecordList all;
    CLOUDURI dir = location;
    dir.name.clear();
    if (!location.name.empty()) dir.prefix = (location.prefix == "/" ? "" : location.prefix) + location.name + "/";
    const int saved = failNext;
    failNext = 0;
    (void)FetchDirListing(client, dir, all, 0x2);
    failNext = saved;
    for (size_t i = index; i < all.size() && i < index + pageSize; ++i) records.push_back(all[i]);
    if (index + pageSize < all.size()) page.next = std::to_string(index + pageSize);
    return page;
  }

  CloudClientManager& GetClientManager() override { return manager; }
  Credentials GetBucketOptions(const std::string&) override { return options; }

  static CloudList::RecordPtr File(const std::string& key, const std::string& name) {
    return CloudList::MakeTransportRecord('F', "s3://b/" + key, name, "etag", 3, 1000);
  }

  int Finish() {
    if (failNext > 0) {
      --failNext;
      errno = failErrno;
      return -1;
    }
    return 0;
  }

  std::set<std::string> objects;
  Credentials options;
  FakeManager manager;
  std::mutex mutex;
  int listings = 0;
  std::multiset<std::string> threadNames;
  std::vector<std::string> listedLocations;
  int failNext = 0;
  int failErrno = EIO;
  size_t pageSize = 1000;
  bool endless = false;
  int failPage = 0;
  size_t pagesFetched = 0;
  std::function<void()> onPage;
};

// A change of this process not yet written, as chmod, chown and touch
// file it: the mode's permission bits 0604 with the given type bits,
// owner 7, group 8, time 1000000000. With handedOut the writer has
// taken it already.
inline void FileUnwrittenChange(FakeCloudCache& cache, const std::string& path, uint32_t type, bool handedOut) {
  AttributeChange change;
  change.mode = static_cast<int32_t>(type | 0604);
  change.uid = 7;
  change.gid = 8;
  change.mtimeSec = change.ctimeSec = 1000000000;
  cache.InsertAttributeEntry(path, cache.manager.ParseUri(path), change, "", "", "");
  if (handedOut) {
    ASSERT_EQ(cache.GetAttributesToWrite(0).size(), 1u);
  }
}

// That the record shows the change FileUnwrittenChange filed.
inline void ExpectUnwrittenChange(const StatInfoResult& r, uint32_t type) {
  ASSERT_TRUE(r.record) << r.flagsOrErrno;
  ASSERT_TRUE(r.record->GetStat());
  EXPECT_EQ(r.record->GetStat()->mode, type | 0604);
  EXPECT_EQ(r.record->GetStat()->uid, 7u);
  EXPECT_EQ(r.record->GetStat()->gid, 8u);
  EXPECT_EQ(r.record->GetStat()->mtime.seconds, 1000000000);
}

}  // namespace metacachetest
