// CPU per GiB of a 256 MiB file written and read back through the S3 file
// system against a RADOS gateway started for the run (plain HTTP, so each
// part's body is signed by its SHA-256), beside the curl tool putting and
// getting the same object size with UNSIGNED-PAYLOAD in the same run.
// Prints CPU seconds per GiB for both legs of both, and the ratios
// (goal: at most 1.5 each). A failed leg prints no ratio and exits 1.
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/BenchSupport.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;

namespace {

constexpr uint64_t kSize = 256ULL << 20;
constexpr size_t kBlock = 1 << 20;
constexpr int kRounds = 1;

// CPU seconds of the best round of body, or -1 when a round failed.
template <class Body>
double BestCpu(int who, Body body) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const double cpu0 = bench::CpuSeconds(who);
    if (!body()) return -1;
    best = std::min(best, bench::CpuSeconds(who) - cpu0);
  }
  return best;
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_S3WriteCpu");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("cpu");
  if (!client.CreateBucket(bucket).ok()) return 1;
  bench::GatewayBucketClient lookup("bench_S3WriteCpu", rgw.endpoint(), bucket);
  if (!lookup.client) return 1;

  const std::string data = test::Pattern(kSize, 5);
  test::TempDir dir;
  const std::string file = dir / "object";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) {
      std::fprintf(stderr, "bench_S3WriteCpu: the local copy did not write\n");
      return 1;
    }
  }

  bench::StoreFileSystem own;
  S3ClientFS& fs = own.fs;
  const std::string uri = "s3://" + bucket + "/ours";
  const double start = bench::NowSeconds();
  const double oursWrite = BestCpu(RUSAGE_SELF, [&] {
    std::unique_ptr<ClientFile> f = fs.open(uri.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
    if (!f) return false;
    bool ok = true;
    for (uint64_t at = 0; at < kSize && ok; at += kBlock) ok = f->write(data.data() + at, kBlock) == static_cast<ssize_t>(kBlock);
    return f->close() == 0 && ok;
  });
  std::string buffer(kBlock, '\0');
  const double oursRead = BestCpu(RUSAGE_SELF, [&] {
    std::unique_ptr<ClientFile> f = fs.open(uri.c_str(), O_RDONLY, 0);
    if (!f) return false;
    uint64_t got = 0;
    for (ssize_t n; (n = f->read(buffer.data(), kBlock)) > 0;) got += static_cast<uint64_t>(n);
    (void)f->close();
    return got == kSize;
  });
  fs.Shutdown(false);
  std::printf("ours done at %.1f s\n", bench::NowSeconds() - start);
  std::fflush(stdout);

  const std::string curl = std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user ") + test::kTestAccessKey +
                           ":" + test::kTestSecretKey + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  const std::string url = rgw.endpoint() + "/" + bucket + "/theirs";
  const double curlWrite = BestCpu(RUSAGE_CHILDREN, [&] {
    int rc = 0;
    (void)test::RunCommand(curl + "-T '" + file + "' -o /dev/null '" + url + "'", &rc);
    return rc == 0;
  });
  const double curlRead = BestCpu(RUSAGE_CHILDREN, [&] {
    int rc = 0;
    (void)test::RunCommand(curl + "-o /dev/null '" + url + "'", &rc);
    return rc == 0;
  });

  const double gib = static_cast<double>(kSize) / (1024.0 * 1024 * 1024);
  std::printf("%-40s %8.3f\n", "CPU s per GiB written, ours", oursWrite / gib);
  std::printf("%-40s %8.3f\n", "CPU s per GiB written, curl", curlWrite / gib);
  std::printf("%-40s %8.3f\n", "CPU s per GiB read, ours", oursRead / gib);
  std::printf("%-40s %8.3f\n", "CPU s per GiB read, curl", curlRead / gib);
  if (oursWrite < 0 || oursRead < 0 || curlWrite <= 0 || curlRead <= 0) {
    std::fprintf(stderr, "bench_S3WriteCpu: a leg failed (ours %.3f/%.3f, curl %.3f/%.3f)\n", oursWrite, oursRead,
                 curlWrite, curlRead);
    return 1;
  }
  std::printf("%-40s %8.2f  (goal: at most 1.5)\n", "ratio written, ours / curl", oursWrite / curlWrite);
  std::printf("%-40s %8.2f  (goal: at most 1.5)\n", "ratio read, ours / curl", oursRead / curlRead);
  return 0;
}
