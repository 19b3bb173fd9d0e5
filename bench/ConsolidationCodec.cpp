// Reading a directory's merged attribute table from the names of its
// objects (group the hidden-folder listing, join the parts, decode, restore
// the full hashes from the directory listing) for 10,000 entries, against
// one paged LIST of the same 10,000 objects on a RADOS gateway started for
// the run. The goal is at most 0.1 of the LIST. Also prints the payload's
// bytes per row and its part count at max_path_size 1024 (goal: at most
// 1000 names, one LIST page). A figure to keep, not a test.
#include <cstdio>

#include "bench/BenchSupport.h"
#include "cloud/client/BucketStore.h"
#include "tests/support/UriKeyParser.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/ConsolidationTable.h"
#include "consolidation/PayloadParts.h"
#include "tests/support/S3Servers.h"

using namespace consolidation;

namespace {

constexpr int kEntries = 10000;
constexpr int kRounds = 5;
constexpr int kMaxPath = 1024;
constexpr double kGoal = 0.1;
const std::string kUriRoot = "s3://bench/";


}  // namespace

int main() {
  std::vector<std::string> keys;
  CloudList::RecordList directory;
  std::vector<AttributeCacheEntry> entries;
  std::vector<HashPrefix> full;
  for (int i = 0; i < kEntries; ++i) {
    keys.push_back("dir/file-" + std::to_string(i));
    directory.push_back(CloudList::MakeTransportRecord('F', kUriRoot + keys.back(), "", "", 0, 1700000000000));
    AttributeCacheEntry e;
    e.key = Hash128ToBytes(EntryPathHash(keys.back()));
    e.presence = kAttrMode | kAttrUid | kAttrGid | kAttrMtime | kAttrCtime;
    e.mode = 0644;
    e.uid = 1000 + i % 3;
    e.gid = 100;
    e.ctimeSec = 1700000000 + i;
    e.mtimeSec = e.ctimeSec - 3;
    entries.push_back(e);
    full.push_back({EntryPathHash(keys.back()), 128});
  }
  TablePtr table = BuildConsolidatedAttributes(entries);
  table->prefixes = ComputeHashPrefixes(full, 12);
  table->tableTime = 1700000000;
  std::string payload;
  std::vector<std::string> names;
  const std::string folder = "dir/" + std::string(kHiddenMetadataFolder) + "/M/";
  if (!EncodeConsolidationPayload(*table, payload) || !WriteConsolidation(folder, *table, names, 20, kMaxPath)) {
    std::fprintf(stderr, "cannot write the table\n");
    return 1;
  }
  CloudList::RecordList hidden;
  for (const auto& name : names) hidden.push_back(CloudList::MakeTransportRecord('F', kUriRoot + name, "", "", 0, 1700000000000));

  tavo::test::UriKeyParser parser(kUriRoot);
  double read = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double start = tavo::bench::NowSeconds();
    std::string dir = kUriRoot + "dir/";
    TablePtr back = ReadNewestMergedConsolidation(hidden, dir, "dir", 3600, 0, nullptr);
    (void)back->RestoreHashesFromListing(parser, directory, true);
    read = std::min(read, tavo::bench::NowSeconds() - start);
    if (back->rows() != static_cast<size_t>(kEntries)) {
      std::fprintf(stderr, "the table did not read back\n");
      return 2;
    }
  }

  auto gateway = tavo::bench::StartGateway("bench_ConsolidationCodec");
  if (!gateway) return 3;
  tavo::test::RadosGateway& rgw = *gateway;
  tavo::s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = 32;
  tavo::s3::S3ProtocolClient client(config);
  const std::string bucket = tavo::test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok() || !tavo::test::PutObjects(client, bucket, keys, 32)) {
    std::fprintf(stderr, "cannot fill the bucket\n");
    return 4;
  }
  const double list = tavo::bench::BestPagedListSeconds(client, bucket, "dir/", kRounds, kEntries);
  if (list < 0) {
    std::fprintf(stderr, "the listing failed\n");
    return 5;
  }
  std::printf("payload: %zu bytes, %.2f bytes per row, %zu part names at max_path_size %d (goal <= 1000)\n",
              payload.size(), static_cast<double>(payload.size()) / kEntries, names.size(), kMaxPath);
  std::printf("one paged LIST of %d objects: %.3f s\n", kEntries, list);
  std::printf("group, join, decode and restore: %.4f s, ratio %.3f (goal <= %.1f)\n", read, read / list, kGoal);
  return 0;
}
