// Azure Blob throughput of the protocol layer against azurite (in memory)
// started for the run, with the curl tool's figures beside it: a 256 MiB
// Get Blob in one stream, 8 MiB Put Blocks one by one and 32 in flight, and
// 300 ranged 1 MiB reads in flight (curl: in parallel mode). Prints
// MB/s (10^6 bytes per second), CPU seconds per GiB against curl's, and the
// peak resident memory beyond the benchmark's own buffers.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "cloud/az/protocol/AzBlobClient.h"
#include "tests/support/AzuriteServer.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

// The sizes must divide evenly: 256 MiB / 8 MiB gives 32 blocks with no remainder, so the blocks
// cover the whole buffer and the committed blob is exactly kSize bytes long.
constexpr size_t kSize = 256u << 20;
constexpr size_t kBlock = 8u << 20;
constexpr int kBlocks = kSize / kBlock;
constexpr int kRangedReads = 300;
constexpr size_t kRange = 1u << 20;

// Returns true for every piece so that the transfer runs to its end; nothing is stored, which
// keeps disk and buffer costs out of the download figures.
struct DiscardSink : http::ResponseSink {
  bool Write(const char*, size_t) override { return true; }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MBps(size_t bytes, Clock::duration d) { return bytes / 1e6 / Seconds(d); }

// The counters run from the start of the process, so callers take a difference of two readings.
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of statm counts resident pages: 1000 pages of 4096 bytes give 4000 KiB.
long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// On Linux ru_maxrss is in KiB and is the highest value of the process so far; it never falls
// again.
long PeakResidentKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Report(const char* what, size_t bytes, Clock::duration d) {
  std::printf("%-40s %9.1f MB/s  (%.2f s)\n", what, MBps(bytes, d), Seconds(d));
}

// Waits for n asynchronous completions; counts failures.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, failed = 0;
  // Notifies with the mutex held, so Wait cannot return between the count and the notification.
  void Add(bool ok) {
    std::lock_guard lock(mu);
    ++done;
    failed += !ok;
    cv.notify_all();
  }
  // The predicate also covers completions that came in before this call, and spurious wakeups.
  void Wait(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
};

// data must hold at least (i + 1) * kBlock bytes; the last block, i = 31, ends exactly at kSize.
az::PutBlockRequest Block(const std::string& blob, const std::string& data, int i) {
  az::PutBlockRequest r;
  r.container = "bench";
  r.blob = blob;
  r.blockId = az::BlockIdFor(i);
  r.body = std::make_shared<http::BufferBody>(data.data() + i * kBlock, kBlock);
  return r;
}

// The blocks become the blob's content only with this list, in its order, so the ids must come
// from the same BlockIdFor that Block uses.
bool Commit(az::AzBlobClient& c, const std::string& blob) {
  az::PutBlockListRequest r;
  r.container = "bench";
  r.blob = blob;
  for (int i = 0; i < kBlocks; ++i) r.blocks.push_back({az::BlockListType::Latest, az::BlockIdFor(i)});
  auto out = c.PutBlockList(r);
  if (!out.ok()) std::fprintf(stderr, "PutBlockList: %s\n", out.error().Describe().c_str());
  return out.ok();
}

}  // namespace

int main() {
  std::string why;
  test::AzuriteServer azurite;
  std::printf("starting azurite...\n");
  if (!azurite.Start(&why)) {
    std::fprintf(stderr, "bench_AzureThroughput: %s\n", why.c_str());
    return 1;
  }
  az::AzClientConfig cfg = azurite.ClientConfig();
  // Both limits match the largest batch started at once, so the 300 reads need not queue for a
  // connection.
  cfg.asyncConnections = kRangedReads;
  cfg.downloadConnections = kRangedReads;
  az::AzBlobClient client(cfg);
  if (!client.CreateContainer("bench").ok()) return 1;
  const std::string data = test::Pattern(kSize, 3);
  // Read after the 256 MiB pattern is built, so that subtracting it from the peak leaves that
  // buffer out.
  const long baselineKb = ResidentKb();

  auto t0 = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    auto out = client.PutBlock(Block("one-by-one", data, i));
    if (!out.ok()) {
      std::fprintf(stderr, "PutBlock: %s\n", out.error().Describe().c_str());
      return 1;
    }
  }
  // The clock is read before Commit, so the figure covers the block uploads alone.
  Report("Put Block 8 MiB, one by one", kSize, Clock::now() - t0);
  if (!Commit(client, "one-by-one")) return 1;

  t0 = Clock::now();
  Waiter puts;
  for (int i = 0; i < kBlocks; ++i)
    client.PutBlockAsync(Block("in-flight", data, i), {}, [&](az::AzOutcome<az::AzDone> r) { puts.Add(r.ok()); });
  // The callbacks hold puts by reference, so all of them must have run before it goes out of
  // scope. After this, failed can be read without the lock.
  puts.Wait(kBlocks);
  Report("Put Block 8 MiB, 32 in flight", kSize, Clock::now() - t0);
  if (puts.failed || !Commit(client, "in-flight")) return 1;

  az::GetBlobRequest get;
  get.container = "bench";
  get.blob = "in-flight";
  // A factory rather than a sink, so the copies of this request made for the ranged reads can each
  // get a sink of their own.
  get.sink = [] { return std::make_unique<DiscardSink>(); };
  const std::string sas = test::AccountSas(test::kAzuriteAccount, test::kAzuriteKey,
                                           std::chrono::system_clock::now() + std::chrono::hours(1));
  // The body goes to /dev/null, which leaves the average speed in bytes per second as the only
  // output; -f turns an HTTP error into a non-zero exit status.
  const std::string curl = "curl -s -f -o /dev/null -H 'x-ms-version: 2021-12-02' -w '%{speed_download}' '" +
                           azurite.endpoint() + "/bench/in-flight?" + sas + "' 2>/dev/null";
  // Alternating rounds, best of each: the server warms up over the first,
  // and other work on the machine comes and goes.
  double oursMBps = 0, oursCpu = 1e9, curlMBps = -1, curlCpu = 1e9;
  for (int round = 0; round < 5; ++round) {
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    t0 = Clock::now();
    auto whole = client.GetBlob(get);
    const Clock::duration took = Clock::now() - t0;
    // A short body counts as a failure too. Our failure ends the run, while a failed curl round is
    // merely skipped.
    if (!whole.ok() || whole.value().bytesReceived != kSize) return 1;
    oursMBps = std::max(oursMBps, MBps(kSize, took));
    oursCpu = std::min(oursCpu, CpuSeconds(RUSAGE_SELF) - cpu0);

    double childCpu0 = CpuSeconds(RUSAGE_CHILDREN);
    int status = 0;
    std::string out = test::RunCommand(curl, &status);
    if (status != 0) continue;
    curlMBps = std::max(curlMBps, std::atof(out.c_str()) / 1e6);
    curlCpu = std::min(curlCpu, CpuSeconds(RUSAGE_CHILDREN) - childCpu0);
  }
  std::printf("%-40s %9.1f MB/s  (best of 5)\n", "Get Blob 256 MiB, one stream", oursMBps);

  t0 = Clock::now();
  Waiter reads;
  for (int i = 0; i < kRangedReads; ++i) {
    az::GetBlobRequest r = get;
    // Steps of 7 MiB wrap at 255 MiB: read 36 starts at 252 MiB, read 37 at 4 MiB. The modulus
    // keeps each range inside the blob, and offsets repeat only from read 255 on.
    r.offset = (static_cast<uint64_t>(i) * kRange * 7) % (kSize - kRange);
    r.length = kRange;
    client.GetBlobAsync(r, {}, [&](az::AzOutcome<az::GetBlobResult> out) {
      reads.Add(out.ok() && out.value().bytesReceived == kRange);
    });
  }
  reads.Wait(kRangedReads);
  Report("Get Blob 1 MiB ranges, 300 in flight", kRangedReads * kRange, Clock::now() - t0);
  if (reads.failed) return 1;
  // This peak spans the uploads, the single stream and the ranged reads, not just the last leg.
  const long peakBeyondKb = PeakResidentKb() - baselineKb;

  // The same 300 ranges through the curl tool's parallel mode, for scale.
  test::TempDir dir;
  {
    // The enclosing block closes the file, and so flushes it, before curl reads it.
    std::ofstream config(dir / "ranges.curlrc");
    for (int i = 0; i < kRangedReads; ++i) {
      // Must stay the same formula as in our ranged reads, or the two legs fetch different ranges.
      const uint64_t offset = (static_cast<uint64_t>(i) * kRange * 7) % (kSize - kRange);
      if (i > 0) config << "next\n";  // each transfer its own options
      // The end of a byte range is inclusive, hence the - 1: transfer 1 asks for
      // bytes=7340032-8388607.
      config << "fail\nurl = \"" << azurite.endpoint() << "/bench/in-flight?" << sas << "\"\nheader = \"x-ms-version: "
             << az::kApiVersion << "\"\nheader = \"x-ms-range: bytes=" << offset << "-" << offset + kRange - 1
             << "\"\noutput = \"/dev/null\"\n";
    }
  }
  t0 = Clock::now();
  int parallelStatus = 0;
  test::RunCommand("curl -s -f -Z --parallel-max 300 -K " + (dir / "ranges.curlrc") + " 2>/dev/null", &parallelStatus);
  if (parallelStatus == 0) Report("curl CLI 1 MiB ranges, 300 in parallel", kRangedReads * kRange, Clock::now() - t0);
  else std::printf("%-40s       n/a (curl failed)\n", "curl CLI 1 MiB ranges, 300 in parallel");

  // Still -1 only when no curl round succeeded; the ratios below would then mean nothing.
  if (curlMBps < 0) {
    std::printf("%-40s       n/a (curl failed)\n", "curl CLI Get Blob, one stream");
    return 0;
  }
  std::printf("%-40s %9.1f MB/s  (best of 5)\n", "curl CLI Get Blob, one stream", curlMBps);
  // 256 MiB is 0.25 GiB, so 0.5 CPU seconds are shown as 2.0 per GiB.
  const double gib = kSize / double(1u << 30);
  std::printf("single stream, ours / curl:              %6.2f  (goal >= 0.90)\n", oursMBps / curlMBps);
  // curl's CPU figure includes the shell that starts it: a little against curl.
  std::printf("CPU s per GiB: ours %.3f, curl %.3f:     %6.2f  (goal <= 1.50)\n", oursCpu / gib, curlCpu / gib,
              curlCpu > 0 ? oursCpu / curlCpu : 0.0);
  std::printf("peak RSS beyond the benchmark's buffers: %6.1f MB (goal <= 100)\n", peakBeyondKb / 1024.0);
  return 0;
}
