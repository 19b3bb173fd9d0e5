// Bringing a 1 GiB migrated Twine file back from its object on a RADOS
// gateway started for the run, against the curl tool reading the same
// object as 32 parallel ranged GETs in the same run. Prints MB/s (10^6
// bytes per second) and the ratio, whose goal is >= 0.90. curl writes to
// /dev/null, while the copy-back must put the whole file on the local disk
// and sync it before the object goes; so the run also times 1 GiB written
// and synced in the same folder, and gives the copy-back's ratio to the
// slower of the two.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/BenchSupport.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"
#include "twine/ShadowCreation.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSize = 1024ULL << 20;
constexpr int kWays = 32;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// curl's parallel mode over kWays ranges of the object; seconds, or -1.
double CurlRangedSeconds(test::RadosGateway& rgw, const std::string& bucket, const std::string& key,
                         const test::TempDir& dir) {
  {
    std::ofstream config(dir / "ranges.curlrc");
    const uint64_t slice = kSize / kWays;
    for (int i = 0; i < kWays; ++i) {
      if (i > 0) config << "next\n";
      config << "fail\nurl = \"" << rgw.endpoint() << "/" << bucket << "/" << key << "\"\n"
             << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\nuser = \"" << test::kTestAccessKey << ":"
             << test::kTestSecretKey << "\"\nheader = \"x-amz-content-sha256: UNSIGNED-PAYLOAD\"\nrange = \"" << i * slice << "-" << (i + 1) * slice - 1
             << "\"\noutput = \"/dev/null\"\n";
    }
  }
  auto t0 = Clock::now();
  int status = 0;
  test::RunCommand("curl -s -f -Z --parallel-max " + std::to_string(kWays) + " -K " + (dir / "ranges.curlrc") +
                       " 2>/dev/null",
                   &status);
  return status == 0 ? Seconds(Clock::now() - t0) : -1;
}

// 1 GiB written in 1 MiB blocks into a new file at path and synced: the
// local disk's share of a copy-back. Seconds, or -1.
double DiskWriteSeconds(const std::string& path) {
  const std::string block = test::Pattern(1 << 20, 7);
  auto t0 = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  for (uint64_t done = 0; ok && done < kSize; done += block.size())
    ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ok = ok && fsync(fd) == 0;
  close(fd);
  double seconds = Seconds(Clock::now() - t0);
  (void)unlink(path.c_str());
  return ok ? seconds : -1;
}

}  // namespace

int main() {
  if (GetEnv("TAVO_LOG")) CreateCloudLog();  // TAVO_LOG=trace,/path logs the copy-back's reads
  auto gateway = bench::StartGateway("bench_TwineMigrateBack");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("twine");
  if (!client.CreateBucket(bucket).ok()) return 1;
  bench::GatewayBucketClient paired("bench_TwineMigrateBack", rgw.endpoint(), bucket);
  if (!paired.client) return 1;
  bench::StoreFileSystem own;

  test::TempDir dir;
  const std::string root = dir / "local/";
  (void)mkdir(root.c_str(), 0755);
  const std::string path = root + "big";
  {
    const std::string block = test::Pattern(1 << 20, 5);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t done = 0; done < kSize; done += block.size()) out.write(block.data(), block.size());
  }
  const std::string cloudRoot = "s3://" + bucket + "/twine/";
  const std::string uri = cloudRoot + "1700000000.big";
  auto t0 = Clock::now();
  if (!twine::MigrateFileToObject(path, uri, own.fs)) {
    std::fprintf(stderr, "bench_TwineMigrateBack: the migration failed (errno %d)\n", errno);
    return 1;
  }
  std::printf("%-44s %9.1f MB/s\n", "migration of 1 GiB to its object", kSize / 1e6 / Seconds(Clock::now() - t0));

  double curlSeconds = CurlRangedSeconds(rgw, bucket, "twine/1700000000.big", dir);
  double diskSeconds = DiskWriteSeconds(root + "disk");

  twine::TTFSSynchronizerManager manager;
  manager.Configure(root, "", cloudRoot, &own.fs, false, 0, 0);
  manager.ResolveDirectAccessPath();
  manager.Start();
  auto s = manager.GetOrAddSynchronizer(path, true);
  t0 = Clock::now();
  bool local = s->ForceMigrateToFile(0, false);
  double ours = Seconds(Clock::now() - t0);
  manager.Stop();
  struct stat st;
  if (!local || stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kSize) {
    std::fprintf(stderr, "bench_TwineMigrateBack: the copy-back failed\n");
    return 1;
  }
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", "copy-back of 1 GiB", kSize / 1e6 / ours, ours);
  if (curlSeconds < 0) {
    std::printf("%-44s       n/a (curl failed)\n", "curl CLI, 32 ranged GETs in parallel");
    return 0;
  }
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", "curl CLI, 32 ranged GETs in parallel", kSize / 1e6 / curlSeconds,
              curlSeconds);
  std::printf("copy-back / curl:                            %6.2f  (goal >= 0.90)\n", curlSeconds / ours);
  if (diskSeconds < 0) return 0;
  std::printf("%-44s %9.1f MB/s  (%.2f s)\n", "local disk, 1 GiB written and synced", kSize / 1e6 / diskSeconds,
              diskSeconds);
  std::printf("copy-back / slower of curl and the disk:     %6.2f\n", std::max(curlSeconds, diskSeconds) / ours);
  return 0;
}
