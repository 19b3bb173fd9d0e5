// The attribute side of `tar x` of 2,000 files into a POSIX bucket: 2,000
// attribute changes filed in the metadata cache (mode, owner and times, as
// tar sets them) plus the one writer pass that hands them out, against 64
// parallel PUTs of the same 2,000 files of 4 KiB on a RADOS gateway started
// for the run. Prints both times and their ratio (goal: at most 0.01).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;

namespace {

constexpr int kFiles = 2000;

std::vector<std::string> FileKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kFiles; ++i) keys.push_back("tree/d" + std::to_string(i % 20) + "/f" + std::to_string(i));
  return keys;
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_MetadataAttributes");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient direct(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("bench");
  if (!direct.CreateBucket(bucket).ok()) return 1;
  const std::vector<std::string> keys = FileKeys();
  double start = bench::NowSeconds();
  if (!test::PutObjects(direct, bucket, keys, 64, std::string(4096, 'a'))) {
    std::fprintf(stderr, "bench_MetadataAttributes: a PUT failed\n");
    return 1;
  }
  const double putSeconds = bench::NowSeconds() - start;

  test::TempDir storeDir;
  int status = DB_NOTSTARTED;
  SharePersist store(storeDir.path(), &status);
  S3CachedMetadata cache("", 0, &store);
  start = bench::NowSeconds();
  for (const std::string& key : keys) {
    const std::string path = "s3://" + bucket + "/" + key;
    AttributeChange change;
    change.mode = 0100644;
    change.uid = 1000;
    change.gid = 1000;
    change.mtimeSec = change.atimeSec = 1700000000;
    cache.InsertAttributeEntry(path, S3ClientManager::Inst().ParseUri(path), change, "", "", "");
  }
  const size_t handedOut = cache.GetAttributesToWrite(0).size();
  const double attributeSeconds = bench::NowSeconds() - start;
  if (handedOut != keys.size()) {
    std::fprintf(stderr, "bench_MetadataAttributes: the writer pass handed out %zu of %zu\n", handedOut, keys.size());
    return 1;
  }
  std::printf("%-56s %8.3f s\n", "64 parallel PUTs of 2,000 x 4 KiB", putSeconds);
  std::printf("%-56s %8.4f s  ratio %.4f (goal <= 0.01)\n", "2,000 InsertAttributeEntry + one GetAttributesToWrite",
              attributeSeconds, attributeSeconds / putSeconds);
  return 0;
}
