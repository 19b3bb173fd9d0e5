// Two figures of the shared metadata store, to keep, not tests:
// - one cached stat answer: LookupRecord of an entry under a fresh, complete
//   parent listing plus the listing record made from it, against the 10 us
//   that a warm "ls -l" of 10,000 entries in under 0.1 s allows per entry;
// - the merge of a 10,000-entry listing into the store (into an empty store,
//   then again over itself), against one paged LIST of the same 10,000 keys
//   on a RADOS gateway started for the run. The merge may take at most 0.33
//   of that LIST, its share of the cold "ls -l" goal.
//   bench_MetadataMap [folder] [--no-gateway]
//   (default folder: a fresh one under $TMPDIR or /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <algorithm>

#include "bench/BenchSupport.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "tests/support/S3Servers.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 5;
constexpr double kGoalUs = 10.0;

double Seconds() { return tavo::bench::NowSeconds(); }

constexpr double kMergeGoal = 0.33;
constexpr int kUploaders = 32;

std::string EntryPath(int i) { return "s3://bench/dir/entry-" + std::to_string(i); }

std::string ListedKey(int i) { return "dir/entry-" + std::to_string(i); }

std::vector<CloudList::RecordPtr> Listing(const std::string& prefix) {
  std::vector<CloudList::RecordPtr> listing;
  listing.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i)
    listing.push_back(CloudList::MakeTransportRecord('F', prefix + "entry-" + std::to_string(i), "", "etag", 100 + i,
                                                     1700000000000));
  return listing;
}

// Seconds of the best of kRounds merges of the listing into directory `dir`.
double MergeSeconds(CommonCacheMetadataMap& map, const std::string& dir, bool fresh) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    // A new directory each round measures the merge into an empty listing.
    const std::string path = fresh ? dir + std::to_string(round) + "/" : dir;
    const std::vector<CloudList::RecordPtr> listing = Listing(path);
    const double start = Seconds();
    if (!map.InsertDirObject(map.NextCacheTransId(), path, listing, nullptr, kOriginListing)) return -1;
    best = std::min(best, Seconds() - start);
  }
  return best;
}

// The merge figures against one paged LIST on a gateway of our own.
int CompareMergeWithList(CommonCacheMetadataMap& map) {
  const double mergeNew = MergeSeconds(map, "s3://bench/merge-new", true);
  const double mergeAgain = MergeSeconds(map, "s3://bench/merge-again/", false);
  if (mergeNew < 0 || mergeAgain < 0) {
    std::fprintf(stderr, "the merge failed\n");
    return 5;
  }
  auto gateway = tavo::bench::StartGateway("bench_MetadataMap");
  if (!gateway) return 6;
  tavo::test::RadosGateway& rgw = *gateway;
  tavo::s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = kUploaders;
  tavo::s3::S3ProtocolClient client(config);
  const std::string bucket = tavo::test::UniqueBucketName("bench");
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; ++i) keys.push_back(ListedKey(i));
  if (!client.CreateBucket(bucket).ok() || !tavo::test::PutObjects(client, bucket, keys, kUploaders)) {
    std::fprintf(stderr, "cannot fill the bucket\n");
    return 7;
  }
  const double list = tavo::bench::BestPagedListSeconds(client, bucket, "dir/", kRounds, kEntries);
  if (list < 0) {
    std::fprintf(stderr, "the listing failed\n");
    return 8;
  }
  std::printf("one paged LIST of %d keys: %.3f s\n", kEntries, list);
  for (auto [what, seconds] : {std::pair{"merge into an empty listing", mergeNew}, {"merge over itself", mergeAgain}}) {
    std::printf("%-28s %.3f s, ratio to the LIST %.2f (goal <= %.2f)\n", what, seconds, seconds / list,
                kMergeGoal);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool withGateway = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-gateway") withGateway = false;
    else dir = argv[i];
  }
  const bool ownFolder = dir.empty();
  if (ownFolder) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_metadatamap.XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    dir = templ;
  }
  int status = DB_NOTSTARTED;
  SharePersist store(dir, &status);
  if (!store.Good()) {
    std::fprintf(stderr, "cannot open a store in %s\n", dir.c_str());
    return 1;
  }
  CommonCacheMetadataMap map(&store);
  const uint64_t tx = map.NextCacheTransId();
  {
    MapTransaction t(&store, tx, "bench fill", kOriginListing);
    for (int i = 0; i < kEntries; ++i) {
      auto rec = CloudList::MakeTransportRecord('F', EntryPath(i), "", "etag", 100 + i, 1700000000000);
      if (!map.JustAddFileEntry(t, *rec, nullptr, kSpCloudStat, 0, kOriginListing)) return 2;
      (void)map.LinkToParent(t, EntryPath(i), kFormAsGiven, false);
    }
    // The listing is complete and fresh for the whole run.
    SpDirRecord* parent = t.session.GetRecord(SpKey128Hash(kSpDirRecordClass, "s3://bench/dir/"));
    if (!parent) return 3;
    parent->detailLevel |= kSpDirComplete | kSpCloudStat;
    parent->SetExpiresIn(3600000);
  }
  double best = 1e9;
  uint64_t sizes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double start = Seconds();
    for (int i = 0; i < kEntries; ++i) {
      MetadataRecordHandle h = map.LookupRecord(EntryPath(i), true, 1, false);
      if (!h.record) return 4;
      sizes += CommonCacheMetadataMap::MakeTransportRecordFromRecord(h.record)->size;
    }
    best = std::min(best, (Seconds() - start) * 1e6 / kEntries);
  }
  std::printf("LookupRecord + transport record (fresh, complete parent): %.2f us per entry, goal %.0f us, "
              "ratio %.2f (%llu)\n",
              best, kGoalUs, best / kGoalUs, static_cast<unsigned long long>(sizes % 10));
  const int result = withGateway ? CompareMergeWithList(map) : 0;
  if (ownFolder) (void)!system(("rm -rf --one-file-system '" + dir + "'").c_str());
  return result;
}
