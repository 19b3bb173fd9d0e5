// The upload engine, 1 GiB written in 1 MiB writes through the scheduler
// and a cloud's handler, timed until the object shows its whole size,
// beside curl sending the same object the same way in the same run. Each
// leg prints its rate and the ratio to curl's (goal >= 0.85), CPU seconds
// per GiB of each (goal: the engine's <= 1.5 x curl's) and how far the
// process's peak RSS grew beyond the 1 GiB source, part buffers apart
// (goal <= 100 MB beside them; the upload cache allows 2 GiB here). The
// engine's CPU includes writing the copy it keeps on disk until the
// object lands (PendingUpload), which curl's legs have no part of.
//
// s3 (the default), against a RADOS gateway started for the run: the S3
// handler beside a 32-way curl multipart upload with the same 8 MiB parts.
// Before both, dd of 1 GiB under preload into the same bucket with the
// same part size, timed until the object became visible (HEAD, asked
// while dd still runs), with the peak RSS of the dd process (goal: rate
// >= 0.95 x curl's, peak RSS <= 200 MB), and until HEAD shows it after
// dd ended: the rest is dd's close and exit, where the kernel removes the
// 1 GiB copy kept on disk until the object landed, at the speed of the
// disk under the cache home. Then dd's CPU per GiB beside curl's and the
// machine's load as dd started: dd's process needs more CPU than the curl
// processes (it signs each part's SHA-256 over plain http and keeps a
// copy of the bytes on disk), so a machine busy with other work slows it
// more.
//
// gs, on the loopback GCS server: the parallel handler (GS_SPEEDUP) with
// 32 MiB parts beside 32 curl inserts of 32 MiB parts and one compose; the
// resumable handler with its own chunk sizes beside one curl resumable
// upload of the same chunks, one after another, and its rate beside the
// 32-way curl figure (printed, no goal: one ordered stream by design).
// az, on azurite: the block-blob handler with 32 MiB parts beside 32 curl
// Put Blocks and one Put Block List, and the share of the engine's CPU the
// blocks' Content-MD5 takes, which it sends over plain http and curl does
// not (printed, no goal); then the same legs against an azurite over
// https, where neither side sends an MD5: the CPU goal is judged there.
// "both": gs and az in one run.
//   bench_S3Upload [s3|gs|az|both (default s3)]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/GsAzClouds.h"
#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/http/Digest.h"
#include "cloud/http/PercentEncode.h"
#include "cloud/s3/client/S3Client.h"
#include "common/EnvMap.h"
#include "tests/support/S3Servers.h"
#include "upload/AZUploadFileHandler.h"
#include "upload/GSFlatUploadFileHandler.h"
#include "upload/GSParallelUploadFileHandler.h"
#include "upload/S3UploadFileHandler.h"
#include "upload/WriteCache.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kWarmUp = 64 * kMiB;
constexpr uint64_t kPartMiB = 8;        // S3's parts
constexpr uint64_t kGsAzPartMiB = 32;   // 32 parts make the object: one compose, one block list
constexpr uint64_t kCacheBytes = 2048 * kMiB;
constexpr int kCurlWays = 32;
constexpr const char* kProgram = "bench_S3Upload";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// A "Name:   123 kB" line of /proc/self/status, in KiB (0 when missing).
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// Sets the kernel's peak RSS of the process back to its RSS now, so that
// each leg measures its own peak; the RSS now in KiB.
long ResetPeakRssKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS:");
}

// What one engine leg measured.
struct EngineFigures {
  double seconds = -1;   // until the object shows its whole size; -1: the upload failed
  double cpu = 0;        // CPU seconds of this process
  double rssGrowthMB = 0;
  double buffersMB = 0;  // the most part-buffer bytes the pool held at once (sampled)
};

// The engine: a handler made for the upload cache, the data written in
// 1 MiB writes, the close in the background, then visible() polled.
EngineFigures EngineUpload(const std::function<std::shared_ptr<CloudUploadFileHandler>(uint64_t)>& make,
                           const std::string& data, const std::function<bool()>& visible) {
  EngineFigures figures;
  const long rssBefore = ResetPeakRssKiB();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  UpstreamSettings settings = UpstreamSettings::FromSystem();
  settings.cacheBytes = kCacheBytes;
  uint64_t peakBuffers = 0;
  {
    WriteCache cache(settings);
    auto handler = make(settings.cacheBytes);
    std::atomic<bool> done{false};
    // Every 10 ms: the sampler's wake-ups are this process's CPU too (each
    // 1 ms cost about 13 ms a second here), and a granted buffer stays far
    // longer than that.
    std::thread sampler([&] {
      while (!done) {
        peakBuffers = std::max(peakBuffers, cache.Pool().GrantedBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto t0 = Clock::now();
    int id = cache.Register(handler, handler->Uri());
    for (uint64_t at = 0; at < data.size(); at += kMiB) {
      if (cache.Write(id, data.data() + at, at, kMiB, at, nullptr, nullptr) != static_cast<int64_t>(kMiB)) break;
    }
    const double written = Seconds(Clock::now() - t0);
    const bool closed = cache.Close(id) == 0 && !handler->Failed();
    // Polled every 20 ms: the polls are this process's CPU too, and curl's
    // leg asks once.
    while (closed && !visible()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (closed) figures.seconds = Seconds(Clock::now() - t0);
    done = true;
    sampler.join();
    std::printf("  %-52s %9.2f s\n", "engine: the program's writes took", written);
  }
  figures.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  figures.rssGrowthMB = (StatusKiB("VmHWM:") - rssBefore) * 1024 / 1e6;
  figures.buffersMB = peakBuffers / 1e6;
  return figures;
}

// The seconds of a curl leg (-1 on failure) and the CPU its processes took.
struct CurlFigures {
  double seconds = -1;
  double cpu = 0;
};

// Runs leg, timing it and counting the CPU of the processes it waited for.
CurlFigures CurlLeg(const std::function<bool()>& leg) {
  CurlFigures figures;
  const double child0 = CpuSeconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  if (leg()) figures.seconds = Seconds(Clock::now() - t0);
  figures.cpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  return figures;
}

// Sends each file to its address with one curl each, `ways` at a time;
// false when one failed.
bool CurlSendAll(const std::string& options, const std::vector<std::pair<std::string, std::string>>& fileAndUrl,
                 int ways, const std::string& folder) {
  const std::string list = folder + "/curl-list";
  {
    std::ofstream out(list);
    for (const auto& [file, url] : fileAndUrl) out << file << " " << url << "\n";
  }
  int status = 0;
  (void)test::RunCommand("xargs -P " + std::to_string(ways) + " -L 1 curl -s -f -o /dev/null -H 'Expect:' " +
                             options + " -T < '" + list + "'",
                         &status);
  return status == 0;
}

// The data cut at the given sizes into files part1, part2, ... of folder.
std::vector<std::string> WriteParts(const std::string& folder, const std::string& data,
                                    const std::vector<uint64_t>& sizes) {
  std::vector<std::string> files;
  uint64_t at = 0;
  for (uint64_t size : sizes) {
    files.push_back(folder + "/part" + std::to_string(files.size() + 1));
    std::ofstream(files.back(), std::ios::binary).write(data.data() + at, static_cast<std::streamsize>(size));
    at += size;
  }
  return files;
}

std::vector<uint64_t> EqualParts(uint64_t size, int parts) { return std::vector<uint64_t>(parts, size / parts); }

void PrintLeg(const char* engineWhat, const EngineFigures& engine, const char* curlWhat, const CurlFigures& curl) {
  const double gib = static_cast<double>(kSize) / (1024.0 * kMiB);
  std::printf("  %-52s %9.1f MB/s  (%.2f s)\n", engineWhat, kSize / 1e6 / engine.seconds, engine.seconds);
  std::printf("  %-52s %9.1f MB/s  (%.2f s)\n", curlWhat, kSize / 1e6 / curl.seconds, curl.seconds);
  std::printf("  %-52s %9.2f  (goal >= 0.85)\n", "throughput ratio engine / curl", curl.seconds / engine.seconds);
  std::printf("  %-52s %9.2f s/GiB engine, %.2f s/GiB curl, ratio %.2f (goal <= 1.5)\n", "CPU", engine.cpu / gib,
              curl.cpu / gib, curl.cpu > 0 ? engine.cpu / curl.cpu : 0.0);
  // Buffers are granted whole before they fill: the grants may pass the growth.
  std::printf("  %-52s %9.1f MB, part buffers granted %.1f MB: %.1f MB beside them (goal <= 100 MB)\n",
              "peak RSS growth while uploading", engine.rssGrowthMB, engine.buffersMB,
              std::max(0.0, engine.rssGrowthMB - engine.buffersMB));
  std::fflush(stdout);
}

// ---- S3 ---------------------------------------------------------------------

bool HeadShows(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key, uint64_t size) {
  auto head = client.HeadObject({bucket, key, {}});
  return head.ok() && head.value().contentLength == size;
}

// dd of size bytes to key under preload, with the bucket paired in the
// store at storeFolder, until HEAD shows it after dd ended; the seconds
// (-1 on failure), the peak RSS of dd in KiB and the CPU seconds dd's
// process took (*cpuSeconds). *visibleSeconds gets
// when HEAD, asked every 10 ms while dd runs, first showed the object:
// the upload has landed by then, and the rest of dd's time is its close
// and exit.
double DdUpload(s3::S3ProtocolClient& probe, const std::string& storeFolder, const std::string& bucket,
                const std::string& key, uint64_t size, long* peakKiB, double* visibleSeconds, double* cpuSeconds) {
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
  std::atomic<bool> ended{false};
  double visibleAt = -1;
  std::thread poller([&] {
    while (child > 0 && !ended && visibleAt < 0) {
      if (HeadShows(probe, bucket, key, size))
        visibleAt = Seconds(Clock::now() - t0);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int status = -1;
  rusage usage{};
  const bool ran = child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  ended = true;
  poller.join();
  (void)std::system(("rm -rf --one-file-system '" + home + "'").c_str());
  *peakKiB = usage.ru_maxrss;
  *cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  if (!ran) return -1;
  while (!HeadShows(probe, bucket, key, size)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = Seconds(Clock::now() - t0);
  *visibleSeconds = visibleAt < 0 ? seconds : visibleAt;
  return seconds;
}

int RunS3() {
  auto gateway = tavo::bench::StartGateway(kProgram);
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = 32;
  s3::S3ProtocolClient client(config);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;

  bench::GatewayBucketClient lookup(kProgram, rgw.endpoint(), bucket);
  std::shared_ptr<S3Client> bucketClient = lookup.client;
  if (!bucketClient) return 1;
  SetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB", std::to_string(kPartMiB).c_str(), 1);

  // First, while this process is small: a forked child's peak RSS starts
  // at its parent's.
  // The first upload to a new gateway is several times slower than the
  // next: a small dd warms it up and is not counted (the gateway's store
  // holds little more than the three uploads of 1 GiB).
  long ddPeakKiB = 0;
  double ddVisible = 0;
  double ddCpu = 0;
  double warmUp =
      DdUpload(client, lookup.store.StoreFolder(), bucket, "warm-up", kWarmUp, &ddPeakKiB, &ddVisible, &ddCpu);
  std::printf("%-44s %9.2f s (not counted)\n", "gateway warm-up: dd of 64 MiB", warmUp);
  // The machine's load as dd starts: other work on it takes CPU from dd,
  // its threads and the gateway alike.
  double load = -1;
  (void)getloadavg(&load, 1);
  double dd = warmUp < 0 ? -1
                         : DdUpload(client, lookup.store.StoreFolder(), bucket, "dd", kSize, &ddPeakKiB, &ddVisible,
                                    &ddCpu);
  // The gateway keeps its objects in memory and holds little more than
  // three of them: removing the measured ones lets its collector free them
  // while the next legs run.
  (void)client.DeleteObject(bucket, "warm-up");
  (void)client.DeleteObject(bucket, "dd");

  const std::string data = test::Pattern(kSize, 5);
  EngineFigures engine = EngineUpload(
      [&](uint64_t cacheBytes) {
        S3UploadFileHandler::Params params;
        params.client = bucketClient;
        params.uri.scheme = "s3";
        params.uri.bucket = bucket;
        params.uri.prefix = "/";
        params.uri.name = "engine";
        params.cacheBytes = cacheBytes;
        return std::make_shared<S3UploadFileHandler>(params);
      },
      data, [&] { return HeadShows(client, bucket, "engine", data.size()); });
  (void)client.DeleteObject(bucket, "engine");
  // Timed by the call itself, which writes the part files first.
  CurlFigures curl;
  const double child0 = CpuSeconds(RUSAGE_CHILDREN);
  curl.seconds = bench::CurlMultipartUpload(client, rgw, bucket, "curl", data, kPartMiB * kMiB, kCurlWays);
  curl.cpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  if (dd < 0) return bench::LegFailed(kProgram, "dd under preload");
  if (engine.seconds < 0) return bench::LegFailed(kProgram, "engine upload");
  if (curl.seconds < 0) return bench::LegFailed(kProgram, "curl multipart upload");
  PrintLeg("engine: 1 GiB in 1 MiB writes until HEAD", engine, "curl: 32-way multipart, 8 MiB parts", curl);
  std::printf("  %-52s %9.1f MB/s  (%.2f s), ratio to curl %.2f (goal >= 0.95)\n",
              "dd of 1 GiB under preload until visible", kSize / 1e6 / ddVisible, ddVisible,
              curl.seconds / ddVisible);
  std::printf("  %-52s %9.2f s, ratio to curl %.2f; dd ended %.2f s after the object was visible\n",
              "dd: until HEAD after dd ended", dd, curl.seconds / dd, std::max(0.0, dd - ddVisible));
  std::printf("  %-52s %9.1f MB (goal <= 200 MB)\n", "dd under preload: peak RSS", ddPeakKiB * 1024 / 1e6);
  const double gib = static_cast<double>(kSize) / (1024.0 * kMiB);
  std::printf("  %-52s %9.2f s/GiB, curl %.2f s/GiB; load average %.1f as dd started\n",
              "dd under preload: CPU of its process", ddCpu / gib, curl.cpu / gib, load);
  return 0;
}

// ---- GCS --------------------------------------------------------------------

bool GsShows(gs::GsProtocolClient& client, const std::string& bucket, const std::string& name, uint64_t size) {
  auto object = client.GetObjectMetadata(bucket, name);
  return object.ok() && object.value().size == size;
}

void GsDelete(gs::GsProtocolClient& client, const std::string& bucket, const std::string& name) {
  gs::DeleteObjectRequest remove;
  remove.bucket = bucket;
  remove.name = name;
  (void)client.DeleteObject(remove);
}

// The rules a process's GCS writes follow, parallel or resumable.
GSUploadFileHandler::Params GsRules(const std::shared_ptr<GSClient>& client, const std::string& bucket,
                                    const std::string& name, bool parallel, uint64_t cacheBytes) {
  GSUploadFileHandler::Params params;
  params.client = client;
  params.uri.scheme = "gs";
  params.uri.bucket = bucket;
  params.uri.prefix = "/";
  params.uri.name = name;
  params.cacheBytes = cacheBytes;
  if (parallel) {
    params.bounds = {1, 2000, 8, 256, 1000};
    params.doublingParts = {30, 80};
  } else {
    params.bounds = {1, 2000, 4, 512, 1};
  }
  return params;
}

// The chunk sizes the resumable handler sends kSize bytes in.
std::vector<uint64_t> ResumableChunks(const GSUploadFileHandler::Params& params) {
  UploadChunkSizer sizer(params.client->credentials, params.bounds, params.doublingParts, params.cacheBytes);
  std::vector<uint64_t> sizes;
  uint64_t size = sizer.StartSize(), left = kSize;
  for (int part = 1; left > 0; ++part) {
    if (part > 1) size = sizer.NextChunkSize(size, part, params.cacheBytes);
    sizes.push_back(std::min(size, left));
    left -= sizes.back();
  }
  return sizes;
}

// 32 curl inserts of equal parts, then one compose of them into name.
bool GsCurlParallel(bench::GsCloud& cloud, const std::string& bucket, const std::string& name,
                    const std::vector<std::string>& files, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> sends;
  gs::ComposeRequest compose;
  compose.bucket = bucket;
  compose.destination = name;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string part = name + "-parts/" + std::to_string(i + 1);
    sends.emplace_back(files[i], cloud.Endpoint() + "/upload/storage/v1/b/" + bucket +
                                     "/o?uploadType=media&name=" + http::PercentEncode(part));
    compose.sources.push_back({part, 0, std::nullopt});
  }
  if (!CurlSendAll("-X POST -H 'Content-Type: application/octet-stream' " + cloud.CurlAuthorization(), sends,
                   kCurlWays, folder))
    return false;
  return cloud.Protocol().ComposeObject(compose).ok();
}

// One resumable session, its chunks sent by curl one after another.
bool GsCurlResumable(bench::GsCloud& cloud, const std::string& bucket, const std::string& name,
                     const std::vector<std::string>& files, const std::vector<uint64_t>& sizes) {
  gs::ResumableUploadRequest start;
  start.bucket = bucket;
  start.name = name;
  auto session = cloud.Protocol().StartResumableUpload(start);
  if (!session.ok()) return false;
  std::string command;
  uint64_t at = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const bool last = i + 1 == files.size();
    const std::string range = "bytes " + std::to_string(at) + "-" + std::to_string(at + sizes[i] - 1) + "/" +
                              (last ? std::to_string(kSize) : std::string("*"));
    command += (i ? " && " : "") + std::string("curl -s -f -o /dev/null -H 'Expect:' -X PUT ") +
               cloud.CurlAuthorization() + " -H 'Content-Range: " + range + "' -T '" + files[i] + "' '" +
               session.value().url + "'";
    at += sizes[i];
  }
  int status = 0;
  (void)test::RunCommand(command, &status);
  return status == 0;
}

int RunGs(bench::GsCloud& cloud, const std::string& data, const std::string& folder) {
  const std::string bucket = cloud.NewBucket(false);
  if (bucket.empty()) return bench::LegFailed(kProgram, "gs bucket");
  cloud.UseInProcess();
  std::shared_ptr<GSClient> client = GetClient<GSClient>(GSClientManager::Inst(), "gs://" + bucket + "/", false);
  if (!client) return bench::LegFailed(kProgram, "gs bucket client");
  gs::GsProtocolClient& probe = cloud.Protocol();

  std::printf("gs: GS_SPEEDUP, 32 MiB parts...\n");
  std::fflush(stdout);
  SetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB", std::to_string(kGsAzPartMiB).c_str(), 1);
  EngineFigures parallel = EngineUpload(
      [&](uint64_t cacheBytes) {
        return std::make_shared<GSParallelUploadFileHandler>(GsRules(client, bucket, "engine", true, cacheBytes));
      },
      data, [&] { return GsShows(probe, bucket, "engine", kSize); });
  GsDelete(probe, bucket, "engine");
  std::vector<std::string> files = WriteParts(folder, data, EqualParts(kSize, kCurlWays));
  CurlFigures curlParallel = CurlLeg([&] {
    return GsCurlParallel(cloud, bucket, "curl", files, folder) && GsShows(probe, bucket, "curl", kSize);
  });
  GsDelete(probe, bucket, "curl");
  for (size_t i = 0; i < files.size(); ++i) GsDelete(probe, bucket, "curl-parts/" + std::to_string(i + 1));
  if (parallel.seconds < 0) return bench::LegFailed(kProgram, "gs parallel engine upload");
  if (curlParallel.seconds < 0) return bench::LegFailed(kProgram, "gs curl part inserts and compose");
  PrintLeg("engine, GS_SPEEDUP: 1 GiB in 1 MiB writes until shown", parallel,
           "curl: 32 part inserts of 32 MiB and one compose", curlParallel);

  UnsetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB");
  const std::vector<uint64_t> chunks = ResumableChunks(GsRules(client, bucket, "", false, kCacheBytes));
  std::printf("gs: resumable, %zu chunks of %llu MiB up to %llu MiB...\n", chunks.size(),
              static_cast<unsigned long long>(chunks.front() / kMiB),
              static_cast<unsigned long long>(*std::max_element(chunks.begin(), chunks.end()) / kMiB));
  std::fflush(stdout);
  EngineFigures resumable = EngineUpload(
      [&](uint64_t cacheBytes) {
        return std::make_shared<GSFlatUploadFileHandler>(GsRules(client, bucket, "engine", false, cacheBytes));
      },
      data, [&] { return GsShows(probe, bucket, "engine", kSize); });
  GsDelete(probe, bucket, "engine");
  for (const std::string& file : files) std::remove(file.c_str());
  files = WriteParts(folder, data, chunks);
  CurlFigures curlResumable = CurlLeg([&] {
    return GsCurlResumable(cloud, bucket, "curl", files, chunks) && GsShows(probe, bucket, "curl", kSize);
  });
  GsDelete(probe, bucket, "curl");
  for (const std::string& file : files) std::remove(file.c_str());
  if (resumable.seconds < 0) return bench::LegFailed(kProgram, "gs resumable engine upload");
  if (curlResumable.seconds < 0) return bench::LegFailed(kProgram, "gs curl resumable upload");
  PrintLeg("engine, resumable: 1 GiB in 1 MiB writes until shown", resumable,
           "curl: one resumable upload of the same chunks", curlResumable);
  std::printf("  %-52s %9.2f  (one ordered stream: no goal)\n", "resumable engine / 32-way curl",
              curlParallel.seconds / resumable.seconds);
  return 0;
}

// ---- Azure ------------------------------------------------------------------

bool AzShows(az::AzBlobClient& client, const std::string& container, const std::string& blob, uint64_t size) {
  auto properties = client.GetBlobProperties(container, blob);
  return properties.ok() && properties.value().size == size;
}

// 32 curl Put Blocks of equal parts, then one Put Block List of them.
bool AzCurlBlocks(bench::AzCloud& cloud, const std::string& container, const std::string& blob,
                  const std::vector<std::string>& files, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> sends;
  az::PutBlockListRequest commit;
  commit.container = container;
  commit.blob = blob;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string id = az::BlockIdFor(i);
    sends.emplace_back(files[i], cloud.BlobUrl(container, blob, "comp=block&blockid=" + http::PercentEncode(id) + "&"));
    commit.blocks.push_back({az::BlockListType::Latest, id});
  }
  if (!CurlSendAll(cloud.CurlTrust() + "-H 'x-ms-version: " + std::string(az::kApiVersion) + "'", sends, kCurlWays,
                   folder))
    return false;
  return cloud.Protocol().PutBlockList(commit).ok();
}

int RunAz(bench::AzCloud& cloud, const std::string& data, const std::string& folder) {
  const std::string container = cloud.NewBucket(false);
  if (container.empty()) return bench::LegFailed(kProgram, "az container");
  cloud.UseInProcess();
  std::shared_ptr<AZClient> client =
      GetClient<AZClient>(AZClientManager::Inst(), cloud.Root(container) + "/", true);
  if (!client) return bench::LegFailed(kProgram, "az container client");
  az::AzBlobClient& probe = cloud.Protocol();

  std::printf(cloud.Tls() ? "az over https: 32 MiB blocks...\n" : "az: 32 MiB blocks...\n");
  std::fflush(stdout);
  SetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB", std::to_string(kGsAzPartMiB).c_str(), 1);
  EngineFigures engine = EngineUpload(
      [&](uint64_t cacheBytes) {
        AZUploadFileHandler::Params params;
        params.client = client;
        params.uri.scheme = "az";
        params.uri.account = test::kAzuriteAccount;
        params.uri.bucket = container;
        params.uri.prefix = "/";
        params.uri.name = "engine";
        params.cacheBytes = cacheBytes;
        return std::make_shared<AZUploadFileHandler>(params);
      },
      data, [&] { return AzShows(probe, container, "engine", kSize); });
  (void)probe.DeleteBlob(container, "engine");
  const std::vector<std::string> files = WriteParts(folder, data, EqualParts(kSize, kCurlWays));
  CurlFigures curl = CurlLeg([&] {
    return AzCurlBlocks(cloud, container, "curl", files, folder) && AzShows(probe, container, "curl", kSize);
  });
  (void)probe.DeleteBlob(container, "curl");
  for (const std::string& file : files) std::remove(file.c_str());
  if (engine.seconds < 0) return bench::LegFailed(kProgram, "az engine upload");
  if (curl.seconds < 0) return bench::LegFailed(kProgram, "az curl Put Blocks and Put Block List");
  PrintLeg("engine: 1 GiB in 1 MiB writes until shown", engine, "curl: 32 Put Blocks of 32 MiB, one Put Block List",
           curl);
  // Over https neither side sends an MD5: the CPU goal is judged there.
  if (cloud.Tls()) return 0;
  // Over plain http each of the engine's Put Blocks carries the MD5 of its
  // block, which curl's do not: the digest's share of the engine's CPU,
  // worked out again here over the same blocks.
  const double md5Cpu0 = CpuSeconds(RUSAGE_THREAD);
  for (uint64_t at = 0; at < data.size(); at += kGsAzPartMiB * kMiB)
    (void)http::Md5(std::string_view(data).substr(at, kGsAzPartMiB * kMiB));
  const double md5Cpu = CpuSeconds(RUSAGE_THREAD) - md5Cpu0;
  const double gib = static_cast<double>(kSize) / (1024.0 * kMiB);
  std::printf("  %-52s %9.2f s/GiB, the engine's CPU without it %.2f s/GiB: %.2f x curl's (no goal)\n",
              "CPU of the blocks' Content-MD5 (plain http)", md5Cpu / gib, (engine.cpu - md5Cpu) / gib,
              curl.cpu > 0 ? (engine.cpu - md5Cpu) / curl.cpu : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = bench::CloudArgument(argc, argv, kProgram);
  if (which.empty()) return 2;
  if (which == "s3") return RunS3();
  std::vector<std::unique_ptr<bench::Cloud>> clouds = bench::StartClouds(kProgram, which);
  if (clouds.empty()) return 1;
  const std::string folder = bench::NewStoreFolder();  // the curl legs' part files
  if (folder.empty()) return 1;
  const std::string data = test::Pattern(kSize, 5);
  int rc = 0;
  for (auto& cloud : clouds) {
    if (auto* gcs = dynamic_cast<bench::GsCloud*>(cloud.get())) rc |= RunGs(*gcs, data, folder);
    if (auto* azurite = dynamic_cast<bench::AzCloud*>(cloud.get())) rc |= RunAz(*azurite, data, folder);
  }
  if (which != "gs") {
    bench::AzCloud overTls;
    rc |= overTls.Start(kProgram, true) ? RunAz(overTls, data, folder) : bench::LegFailed(kProgram, "az over https");
  }
  (void)std::system(("rm -rf --one-file-system '" + folder + "'").c_str());
  return rc;
}
