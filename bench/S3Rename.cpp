// Rename on S3 against a RADOS gateway started for the run: mv of a 1 GiB
// object through the S3 file system beside, in the same run, one
// CopyObject plus DeleteObject of an object of the same size (what a
// rename costs at least); then mv of a folder of 1,000 files of 4 KiB
// beside 50 threads each doing CopyObject + DeleteObject of their share.
// Prints the times and the ratios; the copy beside the mv of the file
// waits until the mv's source is deleted. Both renames ask for no-replace,
// as coreutils' mv does, on a bucket paired with the credential file the
// import writes (write conditions on). The 1 GiB file goes in one
// CopyObject (a multipart copy, whose UploadPartCopy this gateway carries
// out by copying the data, took six to ten times as long).
//
// With "gs", "az" or "both" (gs and az in one run) as its argument: mv of
// a 1 GiB object under preload on the loopback GCS server or azurite
// beside the server's own move through the protocol client, one rewrite
// (Copy Blob, waited for) plus the delete (goal: at most 1.25). Both
// Azure copies are authorised by the container's SAS, as its pairing is;
// azurite answers such a copy of 512 MiB or more with 500, so the az leg
// is run at 256 MiB.
//   bench_S3Rename [s3|gs|az|both (default s3)] [MiB on gs and az (default 1024)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/GsAzClouds.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBig = 1024ULL << 20;
constexpr int kFiles = 1000;
constexpr int kWays = 50;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool PutObject(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key,
               const std::string& data) {
  s3::PutObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  r.body = std::make_shared<http::StringBody>(data);
  return client.PutObject(r).ok();
}

// Waits until the bucket no longer has the key (at most 30 s): seconds, or -1.
double WaitUntilGone(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  const auto t0 = Clock::now();
  while (Seconds(Clock::now() - t0) < 30) {
    auto found = client.HeadObject(head);
    if (!found.ok() && found.error().httpStatus == 404) return Seconds(Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

bool CopyAndDelete(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& from,
                   const std::string& to) {
  s3::CopyObjectRequest copy;
  copy.sourceBucket = bucket;
  copy.sourceKey = from;
  copy.bucket = bucket;
  copy.key = to;
  return client.CopyObject(copy).ok() && client.DeleteObject(bucket, from).ok();
}

// 50 threads share the keys "plain/f<i>" and move each to "plain-moved/".
double ParallelCopyAndDelete(s3::S3ProtocolClient& client, const std::string& bucket) {
  std::atomic<int> next{0}, failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kWays; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kFiles; i = next++) {
        const std::string name = "f" + std::to_string(i);
        if (!CopyAndDelete(client, bucket, "plain/" + name, "plain-moved/" + name)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failures.load() == 0 ? Seconds(Clock::now() - t0) : -1;
}

// mv of 1 GiB under preload beside the server's rewrite (Copy Blob) and
// delete of another 1 GiB object; false when a leg failed.
bool RenameOnCloud(bench::Cloud& cloud, uint64_t size) {
  constexpr const char* kProgram = "bench_S3Rename";
  const std::string bucket = cloud.NewBucket();
  if (bucket.empty()) return bench::Failed(kProgram, cloud, "bucket");
  std::printf("%s: putting two objects of %llu MiB...\n", cloud.Name(), static_cast<unsigned long long>(size >> 20));
  std::fflush(stdout);
  if (!cloud.PutLarge(bucket, "big", size) || !cloud.PutLarge(bucket, "anchor-big", size))
    return bench::Failed(kProgram, cloud, "upload");
  const std::string root = cloud.Root(bucket) + "/";
  const double start = bench::Now();
  if (!cloud.CopyAndDelete(bucket, "anchor-big", "anchor-moved")) return bench::Failed(kProgram, cloud, "copy");
  const double anchor = bench::Now() - start;
  const double mv = bench::Timed(cloud, "mv " + root + "big " + root + "big-moved");
  if (mv < 0) return bench::Failed(kProgram, cloud, "mv");
  const std::string mib = std::to_string(size >> 20) + " MiB";
  std::printf("%s: %-48s %9.2f s\n", cloud.Name(), ("mv of a file of " + mib).c_str(), mv);
  std::printf("%s: %-48s %9.2f s\n", cloud.Name(),
              ((cloud.Name() == std::string("gs") ? "rewrite + delete of " : "Copy Blob + delete of ") + mib).c_str(),
              anchor);
  std::printf("%s: %-48s %9.2f  (goal: at most 1.25)\n", cloud.Name(), "ratio mv / (copy + delete)", mv / anchor);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = bench::CloudArgument(argc, argv, "bench_S3Rename", " [MiB on gs and az]");
  if (which.empty()) return 2;
  if (which != "s3") {
    const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    if (size < bench::kRange || size % bench::kRange != 0) {
      std::fprintf(stderr, "bench_S3Rename: the size is a multiple of 8 MiB\n");
      return 2;
    }
    std::vector<std::unique_ptr<bench::Cloud>> clouds = bench::StartClouds("bench_S3Rename", which);
    if (clouds.empty()) return 1;
    int status = 0;
    for (auto& cloud : clouds)
      if (!RenameOnCloud(*cloud, size)) status = 1;
    return status;
  }
  auto gateway = bench::StartGateway("bench_S3Rename");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = 64;
  s3::S3ProtocolClient client(config);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;
  bench::GatewayBucketClient lookup("bench_S3Rename", rgw.endpoint(), bucket);
  if (!lookup.client) return 1;

  const std::string big = test::Pattern(kBig, 11);
  if (!PutObject(client, bucket, "big", big) || !PutObject(client, bucket, "anchor-big", big)) {
    std::fprintf(stderr, "bench_S3Rename: the 1 GiB objects did not upload\n");
    return 1;
  }
  const std::string small(4096, 's');
  for (int i = 0; i < kFiles; ++i) {
    if (!PutObject(client, bucket, "tree/f" + std::to_string(i), small) ||
        !PutObject(client, bucket, "plain/f" + std::to_string(i), small)) {
      std::fprintf(stderr, "bench_S3Rename: the small objects did not upload\n");
      return 1;
    }
  }

  bench::StoreFileSystem own;
  S3ClientFS& fs = own.fs;
  const std::string root = "s3://" + bucket + "/";
  struct stat st;
  if (fs.stat((root + "big").c_str(), &st, false, nullptr) != 0 ||
      fs.stat((root + "tree").c_str(), &st, false, nullptr) != 0) {
    std::fprintf(stderr, "bench_S3Rename: the file system does not see the objects\n");
    return 1;
  }

  auto t0 = Clock::now();
  const bool moved = fs.rename((root + "big").c_str(), (root + "big-moved").c_str(), true) == 0;
  const double mvBig = Seconds(Clock::now() - t0);
  // The mv returns before its source is deleted: the copy beside it starts
  // once that delete is done, so that the two do not share the gateway.
  const double sourceGone = moved ? WaitUntilGone(client, bucket, "big") : -1;
  t0 = Clock::now();
  const bool anchored = CopyAndDelete(client, bucket, "anchor-big", "anchor-moved");
  const double anchorBig = Seconds(Clock::now() - t0);

  if (!moved || !anchored) {
    std::fprintf(stderr, "bench_S3Rename: a 1 GiB move failed (mv %d, copy %d)\n", moved, anchored);
    return 1;
  }
  // Printed at once: the folder's figures take much longer.
  std::printf("%-52s %9.2f s\n", "mv of a 1 GiB file", mvBig);
  std::printf("%-52s %9.2f s\n", "  its source deleted after it returned, within", sourceGone);
  std::printf("%-52s %9.2f s\n", "CopyObject + DeleteObject of 1 GiB", anchorBig);
  std::printf("%-52s %9.2f  (goal: at most 1.25)\n", "ratio mv / (copy + delete)", mvBig / anchorBig);
  std::fflush(stdout);

  t0 = Clock::now();
  const bool movedTree = fs.rename((root + "tree").c_str(), (root + "tree-moved").c_str(), true) == 0;
  const double mvTree = Seconds(Clock::now() - t0);
  const double anchorTree = ParallelCopyAndDelete(client, bucket);
  fs.Shutdown(false);
  if (!movedTree || anchorTree < 0) {
    std::fprintf(stderr, "bench_S3Rename: a folder move failed (mv %d, copies %.2f)\n", movedTree, anchorTree);
    return 1;
  }
  std::printf("%-52s %9.2f s\n", "mv of a folder of 1,000 files of 4 KiB", mvTree);
  std::printf("%-52s %9.2f s\n", "50 threads: CopyObject + DeleteObject of 1,000", anchorTree);
  std::printf("%-52s %9.2f  (goal: at most 2)\n", "ratio mv folder / parallel copies", mvTree / anchorTree);
  return 0;
}
