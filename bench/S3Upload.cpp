// The upload engine against a RADOS gateway started for the run: 1 GiB
// written in 1 MiB writes through the scheduler and the S3 handler, timed
// until HEAD shows the whole object, beside a 32-way curl multipart upload
// of the same object with the same part size in the same run. Prints both
// rates and their ratio (goal >= 0.85), CPU seconds per GiB of each (goal:
// the engine's <= 1.5 x curl's) and how far the process's peak RSS grew
// beyond the 1 GiB source while uploading (goal <= 100 MB; the upload cache
// allows 2 GiB here). Before both, dd of 1 GiB under preload into the same
// bucket with the same part size, timed until HEAD shows it, with the peak
// RSS of the dd process (goal: rate >= 0.95 x curl's, peak RSS <= 200 MB).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3Client.h"
#include "common/EnvMap.h"
#include "tests/support/S3Servers.h"
#include "upload/S3UploadFileHandler.h"
#include "upload/WriteCache.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kWarmUp = 64 * kMiB;
constexpr uint64_t kPartMiB = 8;
constexpr int kCurlWays = 32;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool HeadShows(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key, uint64_t size) {
  auto head = client.HeadObject({bucket, key, {}});
  return head.ok() && head.value().contentLength == size;
}

// The engine: write, close in the background, poll HEAD. *peakBuffers
// gets the most part-buffer bytes the pool held at once (sampled).
double EngineUpload(const std::shared_ptr<S3Client>& bucketClient, s3::S3ProtocolClient& probe,
                    const std::string& bucket, const std::string& data, uint64_t* peakBuffers) {
  UpstreamSettings settings = UpstreamSettings::FromSystem();
  settings.cacheBytes = 2048 * kMiB;
  WriteCache cache(settings);
  S3UploadFileHandler::Params params;
  params.client = bucketClient;
  params.uri.scheme = "s3";
  params.uri.bucket = bucket;
  params.uri.prefix = "/";
  params.uri.name = "engine";
  params.cacheBytes = settings.cacheBytes;
  auto handler = std::make_shared<S3UploadFileHandler>(params);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      *peakBuffers = std::max(*peakBuffers, cache.Pool().GrantedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = Clock::now();
  int id = cache.Register(handler, params.uri);
  for (uint64_t at = 0; at < data.size(); at += kMiB) {
    if (cache.Write(id, data.data() + at, at, kMiB, at, nullptr, nullptr) != static_cast<int64_t>(kMiB)) break;
  }
  double written = Seconds(Clock::now() - t0);
  if (cache.Close(id) != 0 || handler->Failed()) {
    done = true;
    sampler.join();
    return -1;
  }
  while (!HeadShows(probe, bucket, "engine", data.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double seconds = Seconds(Clock::now() - t0);
  std::printf("%-44s %9.2f s\n", "engine: the program's writes took", written);
  done = true;
  sampler.join();
  return seconds;
}

// dd of size bytes to key under preload, with the bucket paired in the
// store at storeFolder, until HEAD shows it; the seconds (-1 on failure)
// and the peak RSS of dd in KiB.
double DdUpload(s3::S3ProtocolClient& probe, const std::string& storeFolder, const std::string& bucket,
                const std::string& key, uint64_t size, long* peakKiB) {
  std::string home = "/dev/shm/tavo-bench-XXXXXX";
  if (!mkdtemp(home.data())) return -1;
  const std::string command = "TAVO_CREDENTIALS='" + storeFolder + "' TAVO_UPLOAD_CHUNK_MB=" +
                              std::to_string(kPartMiB) + " LD_PRELOAD='" + std::string(TAVO_BINARY_DIR) +
                              "/preload.so' TAVO_OPTIONS='+debugtest cachehome=" + home +
                              "/' exec dd status=none if=/dev/zero bs=1M count=" + std::to_string(size / kMiB) +
                              " of=s3://" + bucket + "/" + key;
  auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  rusage usage{};
  const bool ran = child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  (void)std::system(("rm -rf '" + home + "'").c_str());
  *peakKiB = usage.ru_maxrss;
  if (!ran) return -1;
  while (!HeadShows(probe, bucket, key, size)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  auto gateway = tavo::bench::StartGateway("bench_S3Upload");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = 32;
  s3::S3ProtocolClient client(config);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;

  bench::GatewayBucketClient lookup("bench_S3Upload", rgw.endpoint(), bucket);
  std::shared_ptr<S3Client> bucketClient = lookup.client;
  if (!bucketClient) return 1;
  SetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB", std::to_string(kPartMiB).c_str(), 1);

  // First, while this process is small: a forked child's peak RSS starts
  // at its parent's.
  // The first upload to a new gateway is several times slower than the
  // next: a small dd warms it up and is not counted (the gateway's store
  // holds little more than the three uploads of 1 GiB).
  long ddPeakKiB = 0;
  double warmUp = DdUpload(client, lookup.store.StoreFolder(), bucket, "warm-up", kWarmUp, &ddPeakKiB);
  std::printf("%-44s %9.2f s (not counted)\n", "gateway warm-up: dd of 64 MiB", warmUp);
  double dd = warmUp < 0 ? -1 : DdUpload(client, lookup.store.StoreFolder(), bucket, "dd", kSize, &ddPeakKiB);

  const std::string data = test::Pattern(kSize, 5);
  long rssBefore = PeakRssKiB();
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  uint64_t peakBuffers = 0;
  double engine = EngineUpload(bucketClient, client, bucket, data, &peakBuffers);
  double engineCpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  long rssGrowthKiB = PeakRssKiB() - rssBefore;
  double child0 = CpuSeconds(RUSAGE_CHILDREN);
  double curl = bench::CurlMultipartUpload(client, rgw, bucket, "curl", data, kPartMiB * kMiB, kCurlWays);
  double curlCpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  if (dd < 0) return bench::LegFailed("bench_S3Upload", "dd under preload");
  if (engine < 0) return bench::LegFailed("bench_S3Upload", "engine upload");
  if (curl < 0) return bench::LegFailed("bench_S3Upload", "curl multipart upload");
  double gib = static_cast<double>(kSize) / (1024.0 * kMiB);
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", "engine: 1 GiB in 1 MiB writes until HEAD", kSize / 1e6 / engine,
              engine);
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", "curl: 32-way multipart, 8 MiB parts", kSize / 1e6 / curl, curl);
  std::printf("%-44s %9.2f  (goal >= 0.85)\n", "throughput ratio engine / curl", curl / engine);
  std::printf("%-44s %9.2f s/GiB engine, %.2f s/GiB curl, ratio %.2f (goal <= 1.5)\n", "CPU", engineCpu / gib,
              curlCpu / gib, curlCpu > 0 ? engineCpu / curlCpu : 0.0);
  std::printf("%-44s %9.1f MB/s  (%.2f s), ratio to curl %.2f (goal >= 0.95)\n",
              "dd of 1 GiB under preload until HEAD", kSize / 1e6 / dd, dd, curl / dd);
  std::printf("%-44s %9.1f MB (goal <= 200 MB)\n", "dd under preload: peak RSS", ddPeakKiB * 1024 / 1e6);
  double growth = rssGrowthKiB * 1024 / 1e6;
  std::printf("%-44s %9.1f MB, of which part buffers %.1f MB: %.1f MB beside them (goal <= 100 MB)\n",
              "peak RSS growth while uploading", growth, peakBuffers / 1e6, growth - peakBuffers / 1e6);
  return 0;
}
