// A directory scan on S3 against a RADOS gateway started for the run: GNU
// tar c under preload of a cold tree of 2,000 objects of 4 KiB (20 folders),
// with the read-ahead object cache opening the next objects ahead, beside
// 64 parallel GETs of the same objects with curl (goal: at most 2 x), and
// the same tar c with "fileprefetch" off. Each tar run starts with a
// metadata store of its own, so every listing goes to the gateway. Peak
// RSS of the tar runs (goal: at most 100 MB).
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/SmallFilesTree.h"

using namespace tavo;
using namespace tavo::bench;

namespace {

// Seconds of tar c of the tree into a pipe (tar skips the reads when its
// archive is /dev/null); -1 when it failed.
double TarSeconds(Run& run, const std::string& bucket, const std::string& options) {
  const double start = bench::Now();
  if (!run.UnderPreload("sh -c 'tar -cf - -C s3://" + bucket + "/ small | cat > /dev/null'", options)) return -1;
  return bench::Now() - start;
}

// Seconds of 64 curl processes fetching every object once; -1 on failure.
double CurlGetSeconds(const test::RadosGateway& rgw, const std::string& bucket, const std::string& work) {
  const std::string keys = work + "/keys";
  {
    std::ofstream out(keys);
    for (int i = 0; i < kFiles; ++i) out << FileKey(i) << "\n";
  }
  const std::string command = "xargs -P " + std::to_string(kWays) + " -I{} curl -s -S -f --retry 3 --aws-sigv4 aws:amz:us-east-1:s3" +
                              " --user '" + test::kTestAccessKey + ":" + test::kTestSecretKey +
                              "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o /dev/null '" +
                              rgw.endpoint() + "/" + bucket + "/{}' < '" + keys + "'";
  const double start = bench::Now();
  int status = 0;
  const std::string out = test::RunCommand(command + " 2>&1", &status);
  if (status != 0) std::fprintf(stderr, "bench_DirectoryScan: curl: %.2000s\n", out.c_str());
  return status == 0 ? bench::Now() - start : -1;
}

double PeakChildMegabytes() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_DirectoryScan");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = kWays;
  s3::S3ProtocolClient client(config);

  test::TempDir work;
  test::CredentialStoreFixture store;
  Run run(client, store, rgw.endpoint(), "");
  const std::string bucket = run.Bucket("");
  if (bucket.empty()) return 1;
  if (ParallelPutSeconds(client, bucket, test::Pattern(kFileSize, 7)) < 0)
    return bench::LegFailed("bench_DirectoryScan", "parallel PUT");

  std::printf("tar c of %d objects of 4 KiB...\n", kFiles);
  const double ahead = TarSeconds(run, bucket, "");
  const double peak = PeakChildMegabytes();
  const double plain = TarSeconds(run, bucket, "-fileprefetch");
  if (ahead < 0) return bench::LegFailed("bench_DirectoryScan", "tar c");
  if (plain < 0) return bench::LegFailed("bench_DirectoryScan", "tar c without read-ahead");
  std::printf("%-56s %9.2f s\n", "tar c under preload, read-ahead on", ahead);
  std::printf("%-56s %9.2f s\n", "tar c under preload, fileprefetch off", plain);
  std::printf("%-56s %9.1f MB  (goal: at most 100)\n", "peak RSS of the read-ahead tar run", peak);
  std::fflush(stdout);
  const double gets = CurlGetSeconds(rgw, bucket, work.path());
  if (gets < 0) return bench::LegFailed("bench_DirectoryScan", "curl GETs");
  std::printf("%-56s %9.2f s\n", "64 parallel curl GETs of the same objects", gets);
  std::printf("%-56s %9.2f  (goal: at most 2)\n", "ratio tar c (read-ahead) / parallel GETs", ahead / gets);
  std::printf("%-56s %9.2f  (no goal)\n", "ratio tar c (fileprefetch off) / parallel GETs", plain / gets);
  return 0;
}
