// What the per-cloud caches do differently without a server: bucket options
// of no path, the GCS refusal to page and its records, Azure with a client
// of another cloud, and the S3 listing parameters of a directory listing.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "metacache/AZCachedMetadata.h"
#include "metacache/GSCachedMetadata.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"

namespace {

TEST(PerCloudCaches, BucketOptionsOfNoPathAreTheDefaults) {
  maptest::MapFixture fx;
  S3CachedMetadata s3("", 0, fx.Store());
  // An empty path names no bucket, so the fields should hold their unset values: -1 for the part
  // size, for example, and for the server type whatever a default-constructed Credentials has.
  const Credentials options = s3.GetBucketOptions("");
  const Credentials defaults;
  EXPECT_EQ(options.posix_mode, Credentials::PosixMode::Unset);
  EXPECT_EQ(options.split_at, 250);
  EXPECT_EQ(options.max_path_size, 1024);
  EXPECT_EQ(options.server_type, defaults.server_type);
  EXPECT_EQ(options.part_size_mb, -1);
}

TEST(PerCloudCaches, GcsRefusesToPageAndKeepsItsMetadataRecords) {
  maptest::MapFixture fx;
  GSCachedMetadata gs("", 0, fx.Store());
  CloudList::RecordList records;
  // The client is null and the URI empty, so the refusal has to come without using either. The
  // next marker is not empty here, so a caller that pages until next is empty must not take it for
  // a continuation token.
  const ListingPage page = gs.FetchPrefixListing(nullptr, CLOUDURI(), records, "", nullptr, 0x402);
  EXPECT_EQ(page.next, "DON'T CALL ME");
  EXPECT_TRUE(records.empty());

  tavo::gs::ObjectMetadata metadata;
  metadata.generation = 42;
  auto listed = std::make_shared<GSMetaRecord>('D', "gs://b/d/e/", ".", "tag", 7, 9, metadata, 1);
  CloudList::RecordPtr made = gs.MakeCacheRecord(listed);
  // The cast shows that the new record still has the GCS type, without which the generation would
  // be lost; the assertion stops the test before a null pointer is read.
  auto* kept = dynamic_cast<GSMetaRecord*>(made.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->name, "e");
  EXPECT_EQ(kept->etag, "tag");
  EXPECT_EQ(kept->size, 0u);
  EXPECT_EQ(kept->mtimeMs, 0u);
  EXPECT_EQ(kept->metadata.generation, 42);
  EXPECT_EQ(kept->fullProjection, 1u);

  // Starts false, so only ApplyListing can turn it true, here with a null client that cannot list.
  std::atomic<bool> done{false};
  gs.ApplyListing(nullptr, "gs://b/d/", std::make_shared<std::atomic<bool>>(true), done, 1, false);
  EXPECT_TRUE(done) << "the GCS refresh is done even when it could not list";
}

TEST(PerCloudCaches, AzureListsNothingWithAForeignClient) {
  maptest::MapFixture fx;
  AZCachedMetadata az("", 0, fx.Store());
  // A client of another type must give an empty result, not a crash: no records, and an empty
  // next, which ends paging.
  auto foreign = std::make_shared<metacachetest::FakeClient>();
  CloudList::RecordList records;
  EXPECT_EQ(az.FetchDirListing(foreign, az.GetClientManager().ParseUri("az://acct/cont/d/"), records, 0x11), 0);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(az.FetchPrefixListing(foreign, CLOUDURI(), records, "", nullptr, 0x402).next.empty());
  EXPECT_EQ(az.GetClientManager().ParseUri("az://acct/cont/d/f").account, "acct");
}

TEST(PerCloudCaches, TheS3CacheIsCreatedOnceWhenThreadsRace) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates and each thread writes its own
  // element without a lock. The joins come before the reads.
  std::vector<S3CachedMetadata*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &S3MetadataCache(); });
  for (auto& t : threads) t.join();
  for (S3CachedMetadata* cache : seen) EXPECT_EQ(cache, seen[0]);
  EXPECT_EQ(&S3MetadataCache(), seen[0]);
}

TEST(PerCloudCaches, S3DirectoryListingParameters) {
  struct Case {
    const char* path;
    uint32_t flags;
    bool collect, bucketRoot;
    const char* prefix;
    const char* name;
  } cases[] = {
      {"s3://b/", 0x11, true, true, "", ""},
      {"s3://b/d", 0x11, true, false, "d/", ""},
      {"s3://b/d/e/f", 0x101, false, false, "d/e/", "f"},
      {"s3://b/d/", 0x12, true, false, "d/", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.path;
    const ListInfo info = S3DirListInfo(ParseS3Uri(text), c.flags, "s3://");
    EXPECT_EQ(info.collect, c.collect) << c.path;
    EXPECT_EQ(info.bucketRoot, c.bucketRoot) << c.path;
    EXPECT_EQ(info.prefix, c.prefix) << c.path;
    EXPECT_EQ(info.name, c.name) << c.path;
  }
}

}  // namespace
