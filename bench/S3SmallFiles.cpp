// Small files on S3 against a RADOS gateway started for the run. A tar of
// 2,000 files of 4 KiB in 20 folders, made in the run, is unpacked by GNU
// tar under preload into a bucket paired with POSIX handling (tar sets
// times and modes) until all 2,000 show in a LIST, beside 64 threads
// putting the same files into another bucket (goal: at most 2 x). Then the
// number of attribute objects the unpacking wrote, tar x into a bucket
// that keeps attributes on its objects ("metadata") until every object
// carries its tavo-* metadata beside tar x into a plain bucket, and last
// (the slowest) `rm -r` of the first tree beside two DeleteObjects of
// 1,000 keys (no goals).
//
// With "gs", "az" or "both" (gs and az in one run) as its argument: tar x
// of the same tree into a POSIX bucket on the loopback GCS server or
// azurite until all list, beside 64 parallel inserts of the same files
// through the protocol client (goal: at most 2 x).
//   bench_S3SmallFiles [s3|gs|az|both (default s3)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "bench/GsAzClouds.h"
#include "bench/SmallFilesTree.h"
#include "metadata/MetadataHelpers.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using namespace tavo::bench;

namespace {

// Rounds of HEAD requests over the metadata bucket's objects.
constexpr int kMetadataRounds = 60;

bool HasPosixMetadata(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  auto info = client.HeadObject(head);
  if (!info.ok()) return false;
  for (const auto& [name, value] : info.value().metadata)
    if (name.rfind("tavo-", 0) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = bench::CloudArgument(argc, argv, "bench_S3SmallFiles");
  if (which.empty()) return 2;
  if (which != "s3") {
    test::TempDir work;
    const std::string tar = bench::MakeSmallFilesTar(work.path());
    if (tar.empty()) return 1;
    std::vector<std::unique_ptr<bench::Cloud>> clouds = bench::StartClouds("bench_S3SmallFiles", which);
    if (clouds.empty()) return 1;
    int status = 0;
    for (auto& cloud : clouds)
      if (!bench::SmallFiles("bench_S3SmallFiles", *cloud, tar, true)) status = 1;
    return status;
  }
  auto gateway = bench::StartGateway("bench_S3SmallFiles");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = kWays;
  s3::S3ProtocolClient client(config);

  test::TempDir work;
  const std::string data = test::Pattern(kFileSize, 7);
  const std::string tar = bench::MakeSmallFilesTar(work.path());
  if (tar.empty()) return 1;

  test::CredentialStoreFixture store;
  Run run(client, store, rgw.endpoint(), tar);
  const std::string posix = run.Bucket("posix = true\n"), anchor = run.Bucket("");
  if (posix.empty() || anchor.empty()) return 1;

  // The gateway's first object write takes a second or two; whichever side
  // went first would pay it.
  s3::PutObjectRequest warmUp;
  warmUp.bucket = anchor;
  warmUp.key = "warm-up";
  warmUp.body = std::make_shared<http::StringBody>(data);
  if (!client.PutObject(warmUp).ok()) return 1;

  std::printf("tar x of %d files of 4 KiB...\n", kFiles);
  const double untar = run.Untar(posix);
  const double puts = ParallelPutSeconds(client, anchor, data);
  if (untar < 0) return bench::LegFailed("bench_S3SmallFiles", "tar x");
  if (puts < 0) return bench::LegFailed("bench_S3SmallFiles", "parallel PUT");
  std::printf("%-56s %9.2f s\n", "tar x into a POSIX bucket until all list", untar);
  std::printf("%-56s %9.2f s\n", "64 parallel PUTs of the same files until all list", puts);
  std::printf("%-56s %9.2f  (goal: at most 2)\n", "ratio tar x / parallel PUTs", untar / puts);

  std::vector<std::string> keys;
  if (!ListKeys(client, posix, "", &keys)) return 1;
  int attributeObjects = 0;
  for (const std::string& key : keys) attributeObjects += IsHidden(key) ? 1 : 0;
  std::printf("%-56s %9d\n", "attribute objects written by tar x", attributeObjects);
  std::fflush(stdout);

  // Only the bucket's tags choose attributes in object metadata: the
  // credentials file's "posix" is a yes/no switch.
  const std::string metadata = run.Bucket("", {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}});
  const std::string plain = run.Bucket("");
  if (metadata.empty() || plain.empty()) return 1;
  double t0 = bench::Now();
  if (run.Untar(metadata) < 0) return 1;
  // One byte per file: the threads each write their own.
  std::vector<char> carries(kFiles, 0);
  int missing = kFiles;
  // Each round asks every object still without it once.
  for (int rounds = 0; missing > 0 && rounds < kMetadataRounds; ++rounds) {
    (void)OnAllFiles([&](int i) {
      if (!carries[static_cast<size_t>(i)] && HasPosixMetadata(client, metadata, FileKey(i)))
        carries[static_cast<size_t>(i)] = 1;
      return true;
    });
    missing = static_cast<int>(std::count(carries.begin(), carries.end(), 0));
  }
  const double withMetadata = bench::Now() - t0;
  const double plainUntar = run.Untar(plain, "", true);
  if (plainUntar < 0) return 1;
  if (missing > 0)
    std::printf("%-56s %9d of %d\n", "objects without tavo-* metadata after tar x", missing, kFiles);
  else
    std::printf("%-56s %9.2f s\n", "tar x into a metadata bucket until all carry tavo-*", withMetadata);
  std::printf("%-56s %9.2f s\n", "tar x into a plain bucket until all list", plainUntar);
  if (missing == 0) std::printf("%-56s %9.2f  (no goal)\n", "ratio metadata / plain", withMetadata / plainUntar);
  std::fflush(stdout);

  t0 = bench::Now();
  if (!run.UnderPreload("rm -r s3://" + posix + "/small") || !ListUntil(client, posix, 0)) return 1;
  const double rm = bench::Now() - t0;
  t0 = bench::Now();
  for (int batch = 0; batch < 2; ++batch) {
    s3::DeleteObjectsRequest request;
    request.bucket = anchor;
    request.quiet = true;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) request.keys.push_back(FileKey(i));
    auto deleted = client.DeleteObjects(request);
    if (!deleted.ok() || !deleted.value().errors.empty()) return 1;
  }
  const double deletes = bench::Now() - t0;
  std::printf("%-56s %9.2f s\n", "rm -r of the tree until none lists", rm);
  std::printf("%-56s %9.2f s\n", "two DeleteObjects of 1,000 keys", deletes);
  std::printf("%-56s %9.2f  (no goal yet)\n", "ratio rm -r / DeleteObjects", rm / deletes);
  return 0;
}
