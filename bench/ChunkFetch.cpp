// A cloud's chunk fetcher against a server started for the run: 128 chunks
// of 8 MiB of a 1 GiB object fetched by 32 threads, beside 32 parallel curl
// processes fetching the same 128 ranges, in the same run (two rounds each,
// the better one counts). Prints MB/s, the throughput ratio and CPU seconds
// per GiB against curl's (goal <= 1.5 x).
//   bench_ChunkFetch [s3]  a RADOS gateway, fetchChunk<S3Client> (goal >= 0.95)
//   bench_ChunkFetch gs    the loopback GCS server, fetchChunk<GSClient>
//                          (goal >= 0.90; the one-process Python server
//                          bounds the absolute rates), and the peak RSS
//                          of the run (goal <= 100 MB)
//   bench_ChunkFetch az    azurite: the 128 fetches queued on one Azure
//                          cluster reader's pool, whose one worker starts
//                          every download and waits for none (goal >= 0.90),
//                          and the peak RSS of the run (goal <= 100 MB)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/GsAzClouds.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "cloud/gs/read/GSChunkFetcher.h"
#include "cloud/s3/read/S3ChunkFetcher.h"
#include "readers/AZReaderCloud.h"
#include "tests/support/GcsServer.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kChunk = 8u << 20;
constexpr int kChunks = 128;
constexpr uint64_t kSize = kChunk * kChunks;
constexpr int kThreads = 32;

struct Figure {
  double seconds = 0;
  double cpuSeconds = 0;
  bool ok = true;
};

// Runs body(i) for every chunk index on kThreads threads.
Figure Run(int who, const std::function<bool(int)>& body) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  double cpu0 = bench::CpuSeconds(who);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < kChunks;)
        if (!body(i)) ok = false;
    });
  for (auto& t : threads) t.join();
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuSeconds = bench::CpuSeconds(who) - cpu0;
  f.ok = ok;
  return f;
}

Figure Better(const Figure& a, const Figure& b) { return a.seconds <= b.seconds ? a : b; }

void Report(const char* what, const Figure& f) {
  double gib = kSize / double(1u << 30);
  std::printf("%-34s %8.1f MB/s  %6.3f CPU s/GiB%s\n", what, kSize / 1e6 / f.seconds, f.cpuSeconds / gib,
              f.ok ? "" : "  (FAILURES)");
}

// Both legs, two rounds each; the ratios printed against the goals.
int CompareLegs(const char* program, const char* what, const std::function<Figure()>& fetch,
                const std::function<bool(int)>& curl, const char* throughputGoal) {
  Figure ours, theirs;
  for (int round = 0; round < 2; ++round) {
    Figure c = Run(RUSAGE_CHILDREN, curl);
    Figure f = fetch();
    theirs = round ? Better(theirs, c) : c;
    ours = round ? Better(ours, f) : f;
  }
  Report(what, ours);
  Report("curl CLI, 32 processes", theirs);
  if (!ours.ok) return bench::LegFailed(program, "fetchChunk");
  if (!theirs.ok) return bench::LegFailed(program, "curl");
  std::printf("throughput ratio (goal %s)    %8.2f\n", throughputGoal, theirs.seconds / ours.seconds);
  std::printf("CPU per GiB ratio (goal <= 1.5)    %8.2f\n", ours.cpuSeconds / theirs.cpuSeconds);
  return 0;
}

int Compare(const char* program, const std::function<bool(int)>& fetch, const std::function<bool(int)>& curl,
            const char* throughputGoal) {
  return CompareLegs(program, "fetchChunk, 32 threads", [&] { return Run(RUSAGE_SELF, fetch); }, curl,
                     throughputGoal);
}

void ReportPeakRss() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS, MB (goal <= 100)         %8.1f\n", usage.ru_maxrss / 1024.0);
}

bool CurlRange(const std::string& base, int i) {
  int status = 0;
  std::string range = std::to_string(i * kChunk) + "-" + std::to_string((i + 1) * kChunk - 1);
  (void)test::RunCommand(base + range + " 2>/dev/null", &status);  // the status says it all
  return status == 0;
}

// The GCS leg: the object is composed of 128 parts so that this process
// never holds more than one part of it.
int RunGs() {
  test::GcsServer server;
  std::string why;
  if (!server.Start(&why)) {
    std::fprintf(stderr, "bench_ChunkFetch: the GCS server did not start: %s\n", why.c_str());
    return 1;
  }
  gs::GsClientConfig cfg = server.ClientConfig();
  cfg.transport.maxConnections = kThreads;
  auto client = std::make_shared<gs::GsProtocolClient>(cfg);
  const std::string bucket = "bench";
  if (!server.CreateBucket(bucket)) return 1;
  gs::ComposeManyRequest compose;
  compose.bucket = bucket;
  compose.prefix = "parts/tmp-";
  compose.destination = "big";
  for (int i = 0; i < kChunks; ++i) {
    gs::InsertObjectRequest put;
    put.bucket = bucket;
    put.name = "parts/" + std::to_string(1000 + i);
    put.body = std::make_shared<http::StringBody>(test::Pattern(kChunk, i));
    if (!client->InsertObject(put).ok()) return bench::LegFailed("bench_ChunkFetch", "upload");
    gs::ComposeSource source;
    source.name = put.name;
    compose.sources.push_back(source);
  }
  if (!gs::ComposeMany(*client, compose).ok()) return bench::LegFailed("bench_ChunkFetch", "compose");

  RemoteObjectInfo info = tavo::test::ObjectInfo(bucket, "big", kSize, 0, "gs");
  QKDOWNSTREAM::GsChunkFetch how;
  how.storage = client;
  auto fetch = [&](int i) {
    auto chunk = std::make_shared<GSChunk>(i, i * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
    QKDOWNSTREAM::FetchGsChunk(chunk, info, how);
    return chunk->IsComplete() && chunk->GetAvailableBytes() == kChunk;
  };
  const std::string curlBase =
      "curl -s -f -o /dev/null '" + server.endpoint() + "/download/storage/v1/b/" + bucket + "/o/big?alt=media' -r ";
  int rc = Compare("bench_ChunkFetch", fetch, [&](int i) { return CurlRange(curlBase, i); }, ">= 0.90");
  ReportPeakRss();
  return rc;
}

// Every chunk queued at once on a new cluster pool of the Azure reader,
// each dropped as soon as its download has ended.
Figure RunAzPool(const RemoteObjectInfo& info, const std::shared_ptr<AZClient>& client) {
  ClusterPool cluster = ReaderCloud<AZClient>::MakeClusterPool();
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  std::atomic<bool> ok{true};
  double cpu0 = bench::CpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  for (int i = 0; i < kChunks; ++i)
    (void)cluster.pool->enqueueWithStartTime(ThreadPool::TimePoint{}, [&, i] {
      auto chunk = std::make_shared<AZChunk>(i, i * kChunk, kChunk, std::make_shared<AZErrorHandler>());
      QKDOWNSTREAM::StartFetchChunk(chunk, info, client, [&, chunk] {
        if (!chunk->IsComplete() || chunk->GetAvailableBytes() != kChunk) ok = false;
        cluster.taskEnded();
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        changed.notify_all();
      });
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ended == kChunks; });
  }
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuSeconds = bench::CpuSeconds(RUSAGE_SELF) - cpu0;
  f.ok = ok;
  cluster.pool->Stop(false);
  return f;
}

// The Azure leg: the object is sent in 8 MiB blocks; the reader's client
// is the one the container's pairing gives.
int RunAz() {
  bench::AzCloud cloud;
  if (!cloud.Start("bench_ChunkFetch")) return 1;
  const std::string container = cloud.NewBucket(false);
  if (container.empty() || !cloud.PutLarge(container, "big", kSize))
    return bench::LegFailed("bench_ChunkFetch", "upload");
  cloud.UseInProcess();
  std::shared_ptr<AZClient> client = GetClient<AZClient>(AZClientManager::Inst(), cloud.Root(container) + "/", false);
  if (!client) return bench::LegFailed("bench_ChunkFetch", "client");
  const RemoteObjectInfo info = tavo::test::ObjectInfo(container, "big", kSize, 0, "az");
  int rc = CompareLegs(
      "bench_ChunkFetch", "az_clst_rder, 1 worker", [&] { return RunAzPool(info, client); },
      [&](int i) {
        int status = 0;
        (void)test::RunCommand(cloud.CurlRange(container, "big", i * kChunk, (i + 1) * kChunk - 1) + " 2>/dev/null",
                               &status);  // the status says it all
        return status == 0;
      },
      ">= 0.90");
  ReportPeakRss();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "gs") return RunGs();
  if (argc > 1 && std::string(argv[1]) == "az") return RunAz();
  auto gateway = tavo::bench::StartGateway("bench_ChunkFetch");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig cfg = rgw.ClientConfig();
  cfg.transport.maxConnections = kThreads;
  cfg.signPayload = false;
  auto client = std::make_shared<s3::S3ProtocolClient>(cfg);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client->CreateBucket(bucket).ok()) return 1;
  {
    std::string data = test::Pattern(kSize, 3);
    s3::PutObjectRequest put;
    put.bucket = bucket;
    put.key = "big";
    put.body = std::make_shared<http::BufferBody>(data.data(), data.size());
    auto out = client->PutObject(put);
    if (!out.ok()) {
      std::fprintf(stderr, "PUT failed: %s\n", out.error().Describe().c_str());
      return 1;
    }
  }

  const RemoteObjectInfo info = tavo::test::ObjectInfo(bucket, "big", kSize);
  QKDOWNSTREAM::S3ChunkFetch how;
  how.sdk = client;
  auto fetch = [&](int i) {
    auto chunk = std::make_shared<S3Chunk>(i, i * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
    QKDOWNSTREAM::FetchS3Chunk(chunk, info, how);
    return chunk->IsComplete() && chunk->GetAvailableBytes() == kChunk;
  };
  const std::string curlBase = std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user '") +
                               test::kTestAccessKey + ":" + test::kTestSecretKey +
                               // curl signs no payload hash of its own; the gateway refuses a
                               // request without one.
                               "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o /dev/null " +
                               rgw.endpoint() + "/" + bucket + "/big -r ";
  return Compare("bench_ChunkFetch", fetch, [&](int i) { return CurlRange(curlBase, i); }, ">= 0.95");
}
