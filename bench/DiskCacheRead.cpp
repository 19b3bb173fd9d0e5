// The disk cache's warm path: a 1 GiB object on a RADOS gateway started for
// the run is read once through the read front end with the disk cache on
// (and once with it off, for the cold figures), then read again in a second
// process, whose reads the cache serves from local disk. Against dd of a
// local 1 GiB file, both from the page cache (goal: warm re-read >= 0.8 of
// dd's rate).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "readers/RemoteObjectStreamer.h"
#include "readers/S3ReaderCloud.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;
using Streamer = RemoteObjectStreamer<S3Client>;

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kSize = 1024 * kMiB;

// Seconds to read the whole object in 1 MiB reads; negative on a failure.
double ReadAll(const RemoteObjectInfo& info, std::shared_ptr<S3Client> client) {
  Streamer streamer("p", info, client);
  std::vector<char> buffer(kMiB);
  auto t0 = Clock::now();
  for (uint64_t done = 0; done < kSize;) {
    int64_t n = streamer.Read(buffer.data(), kMiB, true);
    if (n <= 0) return -1;
    done += static_cast<uint64_t>(n);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  streamer.Close();
  return seconds;
}

double Rate(double seconds) { return seconds > 0 ? kSize / 1e6 / seconds : 0; }

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_DiskCacheRead");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig cfg = rgw.ClientConfig();
  auto sdk = std::make_shared<s3::S3ProtocolClient>(cfg);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!sdk->CreateBucket(bucket).ok()) return 1;

  test::TempDir dir;
  const std::string file = dir / "object";
  {
    std::ofstream out(file, std::ios::binary);
    for (uint64_t i = 0; i < kSize / (8 * kMiB); ++i) out << test::Pattern(8 * kMiB, 7 + static_cast<unsigned>(i));
  }
  int status = 0;
  (void)test::RunCommand(std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user '") + test::kTestAccessKey +
                             ":" + test::kTestSecretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + file +
                             " -o /dev/null " + rgw.endpoint() + "/" + bucket + "/big 2>/dev/null",
                         &status);
  if (status != 0) return 1;

  bench::GatewayBucketClient lookup("bench_DiskCacheRead", rgw.endpoint(), bucket);
  if (!lookup.client) return 1;
  RemoteObjectInfo info = tavo::test::ObjectInfo(bucket, "big", kSize, 0, "s3", "s3://" + bucket + "/big");
  // What the S3 file system tells the cache: the object's ETag, asked of
  // the server.
  DiskCacheInstanceManager::RegisterEtagFetcher("s3", [&](const std::string&) {
    s3::HeadObjectRequest head;
    head.bucket = bucket;
    head.key = "big";
    auto answer = s3::S3ProtocolClient(cfg).HeadObject(head);
    return answer.ok() ? DiskCacheIdentity{answer.value().etag, answer.value().etag} : DiskCacheIdentity{};
  });

  double off = ReadAll(info, lookup.client);  // no globals yet: the cache is off
  const std::string cacheFolder = dir / "dc";
  test::SetEnv("TAVO_DISK_CACHE", cacheFolder.c_str());
  CreateDiskCacheGlobals();
  double cold = ReadAll(info, lookup.client);
  DestroyDiskCacheGlobals();

  // The second process: its own globals, the store and files of the first.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    CreateDiskCacheGlobals();
    double warm = ReadAll(info, lookup.client);
    (void)ReadAll(info, lookup.client);
    warm = std::min(warm, ReadAll(info, lookup.client));
    DestroyDiskCacheGlobals();
    ssize_t sent = write(pipeFds[1], &warm, sizeof warm);
    _exit(sent == sizeof warm ? 0 : 1);
  }
  double warm = -1;
  if (read(pipeFds[0], &warm, sizeof warm) != sizeof warm) warm = -1;
  waitpid(child, &status, 0);

  // dd of a local file of the same size, warm in the page cache.
  (void)test::RunCommand("dd if=" + file + " of=/dev/null bs=1M 2>/dev/null");
  double dd = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    (void)test::RunCommand("dd if=" + file + " of=/dev/null bs=1M 2>/dev/null");
    dd = std::min(dd, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  std::printf("cold read, disk cache off            %8.1f MB/s\n", Rate(off));
  std::printf("cold read, disk cache on             %8.1f MB/s\n", Rate(cold));
  std::printf("warm re-read in a second process     %8.1f MB/s%s\n", Rate(warm), warm > 0 ? "" : "  (FAILED)");
  std::printf("dd of a local file (page cache)      %8.1f MB/s\n", Rate(dd));
  std::printf("warm re-read ratio to dd (goal >= 0.8) %6.2f\n", warm > 0 ? dd / warm : 0.0);
  return 0;
}
