// Reads through the read front end (RemoteObjectStreamer<S3Client>) from a
// RADOS gateway started for the run, beside curl in the same run:
//   - a cold sequential read of a 1 GiB object in 1 MiB reads against 32
//     parallel curl processes fetching its 8 MiB ranges (goal >= 0.90), and
//     client CPU per GiB against curl's (goal <= 1.5 x);
//   - 1 GiB read as 1 MiB preads at random offsets;
//   - beside the rate of each, the peak RSS of that leg alone, against the
//     caches the reader is configured to hold (main cache budget
//     TAVO_CLR_CACHE_SZ chunks, plus a cold cache where there is one):
//     goal <= 100 MB above them;
//   - 2,000 random 4 KiB preads from 1 and from 16 threads, median and p99
//     latency against one 4 KiB ranged GET (goal: close to 1).
// For the default reader and type 259 (skip-aware first): also a program
// reading 1 MiB and skipping 3 MiB, against curl fetching the same ranges
// 32-way. For the default reader, type 259, the DIRECT profile, and a
// cluster reader with TAVO_CLR_PREFETCH=1 and a cold cache of its own.
// Then the interleaved
// reader (TAVO_READER=2): the cold sequential read, and 4 interleaved
// streams each reading its quarter front to back in 1 MiB preads, each
// against curl (goals as above) with its peak RSS against what its
// download tokens may hold (TAVO_DL_TOKENS chunks; run again with
// TAVO_DL_TOKENS=12 to see the smaller setting). The object is uploaded
// from a file by curl, so the process never holds it.
//
// Beside one 4 KiB GET, one chunk fetch of the reader's kind (the download
// chunk size, and 1 MiB) timed to its first 4 KiB and to its end: what a
// cluster reader's miss costs before any queueing.
//
// Arguments: the legs to run, any of "default", "259", "direct",
// "prefetch", "interleaved" (all when none is given). With TAVO_LOG set
// the readers' log lines go where it says.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "common/CloudLog.h"
#include "common/ReaderSettings.h"
#include "readers/RemoteObjectStreamer.h"
#include "readers/S3ReaderCloud.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;
using Streamer = RemoteObjectStreamer<S3Client>;

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kChunk = 8 * kMiB;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr int kCurlProcesses = 32;
constexpr int kRandomReads = 2000;

// A field of /proc/self/status in MB (its value is in kB); -1 without it.
double StatusMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  double kb = 0;
  while (status >> name)
    if (name == field && status >> kb) return kb / 1024.0;
  return -1;
}

// The peak resident set starts again from the current one, so each leg
// shows its own peak. False where the kernel does not allow it: the peak
// then is the whole run's so far.
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

double PeakRssMb() {
  double peak = StatusMb("VmHWM:");
  if (peak >= 0) return peak;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

struct Figure {
  double seconds = 0;
  double cpuSeconds = 0;
  double peakRssMb = 0;
  bool peakResetOk = true;
  bool ok = true;
};

Figure Measure(int who, const std::function<bool()>& body) {
  double cpu0 = bench::CpuSeconds(who);
  auto t0 = Clock::now();
  Figure f;
  f.peakResetOk = ResetPeakRss();
  f.ok = body();
  f.peakRssMb = PeakRssMb();
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuSeconds = bench::CpuSeconds(who) - cpu0;
  return f;
}

// Median and 99th percentile in microseconds.
std::pair<double, double> Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// kRandomReads 4 KiB reads at random offsets spread over threads; their latencies.
std::vector<double> RandomReads(int threads, const std::function<bool(uint64_t, char*)>& read, bool* ok) {
  std::vector<std::vector<double>> per(threads);
  std::atomic<int> next{0};
  std::atomic<bool> good{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::mt19937_64 random(t + 1);
      char buffer[4096];
      while (next++ < kRandomReads) {
        uint64_t offset = random() % (kSize - sizeof buffer);
        auto t0 = Clock::now();
        if (!read(offset, buffer)) good = false;
        per[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  for (auto& t : pool) t.join();
  *ok = good;
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

struct Bench {
  std::string endpoint, bucket;
  std::shared_ptr<S3Client> client;
  std::shared_ptr<s3::S3ProtocolClient> sdk;
  RemoteObjectInfo info;
  Figure curl;
  double getMedianUs = 0;

  std::string CurlBase() const {
    return std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user '") + test::kTestAccessKey + ":" +
           test::kTestSecretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  }

  // curl fetching [i * step, i * step + length) for every i, 32 processes.
  Figure CurlRanges(const std::string& url, uint64_t length, uint64_t step) const {
    return Measure(RUSAGE_CHILDREN, [&] {
      std::atomic<uint64_t> next{0};
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < kCurlProcesses; ++t)
        threads.emplace_back([&] {
          for (uint64_t i; (i = next++) < kSize / step;) {
            int s = 0;
            (void)test::RunCommand(CurlBase() + "-o /dev/null -r " + std::to_string(i * step) + "-" +
                                       std::to_string(i * step + length - 1) + " " + url + " 2>/dev/null",
                                   &s);  // the status says it all
            if (s != 0) ok = false;
          }
        });
      for (auto& t : threads) t.join();
      return ok.load();
    });
  }

  void Line(const char* what, const Figure& f) const {
    std::printf("  %-44s %8.1f MB/s  %6.3f CPU s/GiB%s\n", what, kSize / 1e6 / f.seconds,
                f.cpuSeconds / (kSize / double(1u << 30)), f.ok ? "" : "  (FAILURES)");
  }

  // The rate line, then the leg's peak RSS against the configured caches.
  void ReaderLine(const char* what, const Figure& f, double cachesMb) const {
    Line(what, f);
    std::printf("    peak RSS %7.1f MB: %+7.1f MB above the configured caches (goal <= +100)%s\n", f.peakRssMb,
                f.peakRssMb - cachesMb, f.peakResetOk ? "" : "  (whole run's peak)");
  }

  // One run of a reader kind: sequential, 1 GiB at random offsets, then
  // random 4 KiB reads from 1 and 16 threads. cachesMb: what the reader is
  // configured to hold.
  void Run(const char* title, double cachesMb, const std::function<int64_t(char*, uint64_t, uint64_t)>& pread,
           const std::function<int64_t(char*, uint64_t)>& read) {
    std::printf("%s\n  configured caches %.1f MB; RSS before %.1f MB\n", title, cachesMb, StatusMb("VmRSS:"));
    std::vector<char> buffer(kMiB);
    Figure seq = Measure(RUSAGE_SELF, [&] {
      for (uint64_t done = 0; done < kSize;) {
        int64_t n = read(buffer.data(), kMiB);
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
      }
      return true;
    });
    ReaderLine("sequential 1 MiB reads", seq, cachesMb);
    std::printf("  throughput ratio to curl (goal >= 0.90)     %8.2f\n", curl.seconds / seq.seconds);
    std::printf("  CPU per GiB ratio to curl (goal <= 1.5)     %8.2f\n", seq.cpuSeconds / curl.cpuSeconds);
    Figure scattered = Measure(RUSAGE_SELF, [&] {
      std::mt19937_64 random(5);
      for (uint64_t done = 0; done < kSize; done += kMiB)
        if (pread(buffer.data(), kMiB, random() % (kSize - kMiB + 1)) != static_cast<int64_t>(kMiB)) return false;
      return true;
    });
    ReaderLine("1 MiB preads at random offsets", scattered, cachesMb);
    for (int threads : {1, 16}) {
      bool ok = true;
      auto [median, p99] = Percentiles(RandomReads(
          threads, [&](uint64_t offset, char* out) { return pread(out, 4096, offset) == 4096; }, &ok));
      std::printf("  random 4 KiB, %2d threads: median %8.0f us (x%.2f of one GET), p99 %8.0f us%s\n", threads,
                  median, median / getMedianUs, p99, ok ? "" : "  (FAILURES)");
    }
  }
};

// One fetch of [offset, offset + length) into a chunk of the reader's
// kind on a thread of its own: microseconds to its first 4 KiB (as a
// cluster reader's miss waits) and to its end.
std::pair<double, double> TimeChunkFetch(const RemoteObjectInfo& info, std::shared_ptr<S3Client> client,
                                         uint64_t offset, uint64_t length) {
  std::shared_ptr<Chunk> chunk =
      ReaderCloud<S3Client>::MakeChunk(0, offset, length, std::make_shared<QKStreamErrorHandler>());
  auto t0 = Clock::now();
  std::thread fetch([&] { ReaderCloud<S3Client>::Fetch(chunk, info, client); });
  char head[4096];
  (void)chunk->BlockingRead(head, offset, sizeof head);  // latency only
  auto first = Clock::now();
  fetch.join();
  auto us = [&](Clock::time_point t) { return std::chrono::duration<double, std::micro>(t - t0).count(); };
  return {us(first), us(Clock::now())};
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> legs(argv + 1, argv + argc);
  auto wanted = [&](const char* leg) { return legs.empty() || legs.count(leg) != 0; };
  if (GetEnv("TAVO_LOG")) CreateCloudLog();
  auto gateway = tavo::bench::StartGateway("bench_ClusterRead");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  Bench b;
  b.endpoint = rgw.endpoint();
  b.bucket = test::UniqueBucketName("bench");
  s3::S3ClientConfig cfg = rgw.ClientConfig();
  cfg.transport.maxConnections = kCurlProcesses;
  b.sdk = std::make_shared<s3::S3ProtocolClient>(cfg);
  if (!b.sdk->CreateBucket(b.bucket).ok()) return 1;

  test::TempDir dir;
  const std::string file = dir / "object";
  {
    std::ofstream out(file, std::ios::binary);
    for (uint64_t i = 0; i < kSize / kChunk; ++i) out << test::Pattern(kChunk, 100 + static_cast<unsigned>(i));
  }
  const std::string url = b.endpoint + "/" + b.bucket + "/big";
  int status = 0;
  (void)test::RunCommand(b.CurlBase() + "-T " + file + " -o /dev/null " + url + " 2>/dev/null", &status);
  if (status != 0) {
    std::fprintf(stderr, "upload failed\n");
    return 1;
  }
  unlink(file.c_str());

  bench::GatewayBucketClient lookup("bench_ClusterRead", b.endpoint, b.bucket);
  b.client = lookup.client;
  if (!b.client) return 1;
  b.info = tavo::test::ObjectInfo(b.bucket, "big", kSize, 0, "s3", "s3://" + b.bucket + "/big");

  // curl: 32 processes over the 8 MiB ranges.
  b.curl = b.CurlRanges(url, kChunk, kChunk);
  std::printf("curl CLI, 32 processes of 8 MiB ranges\n");
  b.Line("", b.curl);

  // One 4 KiB ranged GET, in process.
  {
    std::vector<double> us;
    std::mt19937_64 random(99);
    for (int i = 0; i < 200; ++i) {
      uint64_t offset = random() % (kSize - 4096);
      s3::GetObjectRequest get;
      get.bucket = b.bucket;
      get.key = "big";
      get.range = s3::ByteRangeHeader(offset, offset + 4095);
      auto t0 = Clock::now();
      (void)b.sdk->GetObject(get);  // latency only
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    b.getMedianUs = Percentiles(us).first;
    std::printf("one 4 KiB ranged GET: median %.0f us\n", b.getMedianUs);
  }
  for (uint64_t length : {GetDownloadChunkSize(), kMiB}) {
    std::vector<double> first, whole;
    std::mt19937_64 random(7);
    for (int i = 0; i < 50; ++i) {
      auto [f, w] = TimeChunkFetch(b.info, b.client, random() % (kSize / length) * length, length);
      first.push_back(f);
      whole.push_back(w);
    }
    std::printf("one %llu MiB chunk fetch: median first 4 KiB %.0f us (x%.2f of one GET), whole %.0f us\n",
                static_cast<unsigned long long>(length / kMiB), Percentiles(first).first,
                Percentiles(first).first / b.getMedianUs, Percentiles(whole).first);
  }

  const double mainCacheMb = GetClusterCacheSize() * GetDownloadChunkSize() / 1e6;
  auto viaStreamer = [&](const char* title, double cachesMb) {
    Streamer streamer("p", b.info, b.client);
    b.Run(
        title, cachesMb, [&](char* out, uint64_t n, uint64_t at) { return streamer.Pread(out, n, at, false); },
        [&](char* out, uint64_t n) { return streamer.Read(out, n, true); });
    streamer.Close();
  };
  // A program reading 1 MiB and skipping 3 MiB, against curl fetching the
  // same ranges.
  Figure curlSkips;
  if (wanted("default") || wanted("259")) {
    curlSkips = b.CurlRanges(url, kMiB, 4 * kMiB);
    std::printf("curl CLI, 32 processes of the 1 MiB ranges 4 MiB apart\n");
    std::printf("  %-44s %8.1f MB/s  %6.3f CPU s/GiB\n", "", kSize / 4 / 1e6 / curlSkips.seconds,
                curlSkips.cpuSeconds / (kSize / 4 / double(1u << 30)));
  }
  auto skipping = [&](const char* title, double cachesMb) {
    Streamer streamer("p", b.info, b.client);
    std::vector<char> buffer(kMiB);
    Figure f = Measure(RUSAGE_SELF, [&] {
      for (uint64_t at = 0; at < kSize; at += 4 * kMiB) {
        (void)streamer.Seek(static_cast<int64_t>(at), SEEK_SET);
        for (uint64_t done = 0; done < kMiB;) {
          int64_t n = streamer.Read(buffer.data() + done, kMiB - done, true);
          if (n <= 0) return false;
          done += static_cast<uint64_t>(n);
        }
      }
      return true;
    });
    std::printf("%s\n  1 MiB read, 3 MiB skipped:                  %8.1f MB/s%s\n", title, kSize / 4 / 1e6 / f.seconds,
                f.ok ? "" : "  (FAILURES)");
    std::printf("  throughput ratio to curl (goal >= 0.90)     %8.2f\n", curlSkips.seconds / f.seconds);
    std::printf("  CPU per GiB ratio to curl (goal <= 1.5)     %8.2f\n", f.cpuSeconds / curlSkips.cpuSeconds);
    std::printf("    peak RSS %7.1f MB: %+7.1f MB above the configured caches (goal <= +100)\n", f.peakRssMb,
                f.peakRssMb - cachesMb);
    streamer.Close();
  };
  const double tokensMb = GetDownloadTokens() * GetDownloadChunkSize() / 1e6;
  if (wanted("default")) {
    viaStreamer("default reader (hybrid, cluster first, skip-aware once reads cover its chunks)", mainCacheMb);
    skipping("default reader", mainCacheMb);
  }
  if (wanted("259")) {
    test::SetEnv("TAVO_READER", "7");
    viaStreamer("type 259 (hybrid, skip-aware first, as a prefetching open)", tokensMb);
    skipping("type 259", tokensMb);
    test::UnsetEnv("TAVO_READER");
  }
  if (wanted("direct")) {
    test::SetEnv("TAVO_PROFILE", "DIRECT");
    viaStreamer("DIRECT profile (one ranged GET per read)", 0);
    test::UnsetEnv("TAVO_PROFILE");
  }

  if (wanted("prefetch")) {
    test::SetEnv("TAVO_CLR_PREFETCH", "1");
    auto cold = std::make_shared<ColdCache>(GetDownloadChunkSize(), 64, b.info.GetName());
    auto pool = std::make_shared<ThreadPoolWrapper>(32);
    ClusterReader<S3Client> reader(32, b.client, b.info, cold, false, pool);
    uint64_t position = 0;
    b.Run(
        "cluster reader, TAVO_CLR_PREFETCH=1, cold cache of 64 chunks",
        mainCacheMb + 64 * GetDownloadChunkSize() / 1e6, [&](char* out, uint64_t n, uint64_t at) {
          uint64_t done = 0;
          while (done < n) {
            int64_t got = reader.Read(out + done, at + done, n - done, false);
            if (got <= 0) return got;
            done += static_cast<uint64_t>(got);
          }
          return static_cast<int64_t>(done);
        },
        [&](char* out, uint64_t n) {
          int64_t got = reader.Read(out, position, std::min(n, kSize - position), true);
          if (got > 0) position += static_cast<uint64_t>(got);
          return got;
        });
    reader.SetError();
    test::UnsetEnv("TAVO_CLR_PREFETCH");
  }

  if (!wanted("interleaved")) return 0;
  test::SetEnv("TAVO_READER", "2");
  std::printf("interleaved reader (TAVO_READER=2), %llu download tokens: up to %.1f MB unread\n",
              static_cast<unsigned long long>(GetDownloadTokens()), tokensMb);
  auto ratios = [&](const Figure& f) {
    std::printf("  throughput ratio to curl (goal >= 0.90)     %8.2f\n", b.curl.seconds / f.seconds);
    std::printf("  CPU per GiB ratio to curl (goal <= 1.5)     %8.2f\n", f.cpuSeconds / b.curl.cpuSeconds);
  };
  {
    Streamer streamer("p", b.info, b.client);
    std::vector<char> buffer(kMiB);
    Figure seq = Measure(RUSAGE_SELF, [&] {
      for (uint64_t done = 0; done < kSize;) {
        int64_t n = streamer.Read(buffer.data(), kMiB, true);
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
      }
      return true;
    });
    b.ReaderLine("sequential 1 MiB reads", seq, tokensMb);
    ratios(seq);
    streamer.Close();
  }
  {
    Streamer streamer("p", b.info, b.client);
    constexpr uint64_t kQuarter = kSize / 4;
    // The reader starts where the first read lands and reads nothing ahead
    // below it; a program's first look at a file is at its start.
    std::vector<char> head(4096);
    (void)streamer.Pread(head.data(), head.size(), 0, false);
    Figure streams = Measure(RUSAGE_SELF, [&] {
      std::atomic<bool> ok{true};
      std::vector<std::thread> readers;
      for (uint64_t q = 0; q < 4; ++q)
        readers.emplace_back([&, q] {
          std::vector<char> buffer(kMiB);
          for (uint64_t at = q * kQuarter; at < (q + 1) * kQuarter; at += kMiB)
            if (streamer.Pread(buffer.data(), kMiB, at, false) != static_cast<int64_t>(kMiB)) ok = false;
        });
      for (auto& t : readers) t.join();
      return ok.load();
    });
    b.ReaderLine("4 interleaved streams, 1 MiB preads", streams, tokensMb);
    ratios(streams);
    streamer.Close();
  }
  test::UnsetEnv("TAVO_READER");
  return 0;
}
