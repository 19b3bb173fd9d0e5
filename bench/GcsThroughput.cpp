// GCS throughput of the protocol layer against the loopback GCS server,
// beside curl's command line in the same run: a 256 MiB media GET and a
// 256 MiB resumable upload in 8 MiB chunks (curl sends its upload as one
// request). Prints MB/s (10^6 bytes per second), CPU seconds per GiB and
// the ratios to curl (goals: rate >= 0.9 x curl, CPU <= 1.5 x curl). The
// server is Python, so it bounds the absolute rates; the ratios are the
// figures that matter. Each figure is the better of two runs.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "cloud/gs/protocol/GsProtocolClient.h"
#include "tests/support/GcsServer.h"
#include "tests/support/S3Servers.h"  // Pattern

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSize = 256u << 20;
constexpr size_t kChunk = 8u << 20;

struct DiscardSink : http::ResponseSink {
  bool Write(const char*, size_t) override { return true; }
};

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double mbps = 0;
  double cpuPerGiB = 0;
};

// The better of two runs of one transfer; run returns false on failure.
template <class Run>
bool Measure(int who, Run run, Figure* best) {
  for (int i = 0; i < 2; ++i) {
    double cpu0 = CpuSeconds(who);
    auto t0 = Clock::now();
    if (!run()) return false;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = (CpuSeconds(who) - cpu0) / (kSize / double(1u << 30));
    if (kSize / 1e6 / secs > best->mbps) best->mbps = kSize / 1e6 / secs;
    if (best->cpuPerGiB == 0 || cpu < best->cpuPerGiB) best->cpuPerGiB = cpu;
  }
  return true;
}

void Report(const char* what, const Figure& tavo, const Figure& curl) {
  std::printf("%-28s tavo %8.1f MB/s %6.2f CPU s/GiB | curl %8.1f MB/s %6.2f CPU s/GiB | rate x%.2f (goal >= 0.9), "
              "CPU x%.2f (goal <= 1.5)\n",
              what, tavo.mbps, tavo.cpuPerGiB, curl.mbps, curl.cpuPerGiB, tavo.mbps / curl.mbps,
              curl.cpuPerGiB > 0 ? tavo.cpuPerGiB / curl.cpuPerGiB : 0.0);
}

}  // namespace

int main() {
  std::string why;
  test::GcsServer server;
  if (!server.Start(&why) || !server.CreateBucket("bench")) {
    std::fprintf(stderr, "bench_GcsThroughput: %s\n", why.c_str());
    return 1;
  }
  auto creds = gs::ServiceAccountCredentials::FromFile(server.keyFile());
  if (!creds) return 1;
  gs::GsProtocolClient client(server.ClientConfig(creds.value()));
  auto auth = creds.value()->AuthorizationHeader(false);
  if (!auth) return 1;
  const std::string data = test::Pattern(kSize, 5);
  const std::string file = server.folder() + "/bench.bin";
  std::ofstream(file, std::ios::binary).write(data.data(), data.size());

  Figure upTavo, upCurl, getTavo, getCurl;
  int n = 0;
  bool ok = Measure(RUSAGE_SELF, [&] {
    gs::ResumableUploadRequest r;
    r.bucket = "bench";
    r.name = "big-" + std::to_string(++n);
    auto s = client.StartResumableUpload(r);
    if (!s) return false;
    for (size_t at = 0; at + kChunk < kSize; at += kChunk)
      if (!client.UploadChunk(s.value(), at, data.data() + at, kChunk)) return false;
    return client.UploadFinalChunk(s.value(), kSize - kChunk, data.data() + kSize - kChunk, kChunk, kSize).ok();
  }, &upTavo);
  const std::string header = "-H 'Authorization: " + auth.value() + "' ";
  ok = ok && Measure(RUSAGE_CHILDREN, [&] {
    int status = 0;
    std::string location = test::RunCommand(
        "curl -s -f -X POST -D - -o /dev/null " + header + "-H 'Content-Type: application/json' -d '{}' '" +
            server.endpoint() + "/upload/storage/v1/b/bench/o?uploadType=resumable&name=curl-" + std::to_string(++n) +
            "' | tr -d '\\r' | sed -n 's/^[Ll]ocation: //p'",
        &status);
    while (!location.empty() && location.back() == '\n') location.pop_back();
    if (status != 0 || location.empty()) return false;
    test::RunCommand("curl -s -f -X PUT " + header + "-H 'Content-Range: bytes 0-" + std::to_string(kSize - 1) + "/" +
                         std::to_string(kSize) + "' -T " + file + " -o /dev/null '" + location + "'",
                     &status);
    return status == 0;
  }, &upCurl);
  ok = ok && Measure(RUSAGE_SELF, [&] {
    gs::ReadObjectRequest r;
    r.bucket = "bench";
    r.name = "big-1";
    r.sink = [] { return std::make_unique<DiscardSink>(); };
    auto out = client.ReadObject(r);
    return out.ok() && out.value().bytes == kSize;
  }, &getTavo);
  ok = ok && Measure(RUSAGE_CHILDREN, [&] {
    int status = 0;
    test::RunCommand("curl -s -f " + header + "-o /dev/null '" + server.endpoint() +
                         "/storage/v1/b/bench/o/big-1?alt=media'",
                     &status);
    return status == 0;
  }, &getCurl);
  if (!ok) {
    std::fprintf(stderr, "bench_GcsThroughput: a transfer failed\n");
    return 1;
  }
  Report("media GET 256 MiB", getTavo, getCurl);
  Report("resumable upload 256 MiB", upTavo, upCurl);
  return 0;
}
