// Pinning a folder of 8 objects of 128 MiB on a RADOS gateway started for
// the run: the S3 file system with the disk cache on is asked to pin the
// folder ("user.lv.isPinned"), and the pin is done once every file is
// parent pinned with its whole object in the disk cache. Against the curl
// tool fetching the same bytes as 32 parallel processes of 8 MiB ranged
// GETs in the same run: the throughput ratio (goal >= 0.90) and client CPU
// per GiB against curl's (goal <= 1.5 x). A failed leg prints no ratio and
// exits 1.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "tests/support/S3Servers.h"

using namespace tavo;

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kChunk = 8 * kMiB;
constexpr uint64_t kObject = 128 * kMiB;
constexpr int kObjects = 8;
constexpr uint64_t kTotal = kObject * kObjects;
constexpr int kCurlProcesses = 32;

struct Leg {
  double seconds = 0;
  double cpuSeconds = 0;
  bool ok = false;
};

std::string CurlBase() {
  return std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user '") + test::kTestAccessKey + ":" +
         test::kTestSecretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
}

std::string Key(int i) { return "pinned/f" + std::to_string(i); }

// curl fetching every 8 MiB range of every object, 32 processes at a time.
Leg CurlRanges(const std::string& base) {
  Leg leg;
  const double cpu0 = bench::CpuSeconds(RUSAGE_CHILDREN), t0 = bench::NowSeconds();
  std::atomic<uint64_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCurlProcesses; ++t)
    threads.emplace_back([&] {
      for (uint64_t i; (i = next++) < kTotal / kChunk;) {
        const uint64_t object = i / (kObject / kChunk), at = i % (kObject / kChunk) * kChunk;
        int status = 0;
        (void)test::RunCommand(CurlBase() + "-o /dev/null -r " + std::to_string(at) + "-" +
                                   std::to_string(at + kChunk - 1) + " " + base + "/" +
                                   Key(static_cast<int>(object)) + " 2>/dev/null",
                               &status);
        if (status != 0) ok = false;
      }
    });
  for (auto& t : threads) t.join();
  leg.seconds = bench::NowSeconds() - t0;
  leg.cpuSeconds = bench::CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  leg.ok = ok;
  return leg;
}

// The folder pinned through fs; done when every file is parent pinned
// with all its bytes local (at most 10 minutes).
Leg PinTheFolder(S3ClientFS& fs, const std::string& bucket) {
  Leg leg;
  // The instances are made and used once first: an instance asks the
  // server for the object's version on its first use, not when it is made,
  // and that question is not part of the pin.
  std::vector<std::shared_ptr<DiskCache>> files;
  for (int i = 0; i < kObjects; ++i) {
    files.push_back(DiskCacheInstanceManager::Inst()->InstanceForPath("s3://" + bucket + "/" + Key(i), kObject, false));
    if (!files.back() || files.back()->GetCachedState() == kDcInvalid) return leg;
  }
  const std::string folder = "s3://" + bucket + "/pinned/";
  const double cpu0 = bench::CpuSeconds(RUSAGE_SELF), t0 = bench::NowSeconds();
  if (!fs.setXattr(folder.c_str(), "user.lv.isPinned", "pinned", 6, 0)) return leg;
  // The states are asked as getfattr asks them. A fetch's close unloads
  // its instance, and asking the held instance would load it again, with
  // the version question timed as part of the pin (up to 1.5 s of a run
  // on a busy gateway).
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  bool pinned = false;
  // Asked every 2 ms: the timer overshoots the last state change by half
  // a pause on average, and with pauses of 20 ms that was 1 % of a run.
  // An answer from a live instance costs microseconds.
  while (!pinned && bench::NowSeconds() - t0 < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pinned = true;
    for (int i = 0; i < kObjects && pinned; ++i)
      pinned = instances->GetCachedState("s3://" + bucket + "/" + Key(i)) == kDcParentPinned;
  }
  leg.seconds = bench::NowSeconds() - t0;
  leg.cpuSeconds = bench::CpuSeconds(RUSAGE_SELF) - cpu0;
  // A fetch sets the state before it closes its file, and the close
  // drops the instance's loaded ranges until its next use loads them
  // again: the bytes are checked once every fetch has ended.
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  leg.ok = pinned && fetches && fetches->WaitUntilIdle(std::chrono::seconds(30));
  for (const auto& file : files)
    leg.ok = leg.ok && file->GetCachedState() == kDcParentPinned && file->Holds(0, kObject);
  return leg;
}

void Line(const char* what, const Leg& leg) {
  std::printf("  %-36s %8.1f MB/s  %6.3f CPU s/GiB%s\n", what, kTotal / 1e6 / leg.seconds,
              leg.cpuSeconds / (kTotal / double(1u << 30)), leg.ok ? "" : "  (FAILED)");
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_PinFolder");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient sdk(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("pin");
  if (!sdk.CreateBucket(bucket).ok()) return 1;
  const std::string base = rgw.endpoint() + "/" + bucket;

  // Each object is uploaded from a file by curl, so the process never holds it.
  test::TempDir dir;
  const std::string file = dir / "object";
  for (int i = 0; i < kObjects; ++i) {
    {
      std::ofstream out(file, std::ios::binary);
      for (uint64_t at = 0; at < kObject; at += kChunk)
        out << test::Pattern(kChunk, 200 + static_cast<unsigned>(i * 16 + at / kChunk));
    }
    int status = 0;
    (void)test::RunCommand(CurlBase() + "-T " + file + " -o /dev/null " + base + "/" + Key(i) + " 2>/dev/null",
                           &status);
    if (status != 0) return bench::LegFailed("bench_PinFolder", "upload");
  }
  unlink(file.c_str());

  const Leg curl = CurlRanges(base);
  std::printf("curl CLI, %d processes of 8 MiB ranges over %d objects of 128 MiB\n", kCurlProcesses, kObjects);
  Line("", curl);

  bench::GatewayBucketClient lookup("bench_PinFolder", rgw.endpoint(), bucket);
  if (!lookup.client) return 1;
  const std::string cacheFolder = dir / "dc";
  test::SetEnv("TAVO_DISK_CACHE", cacheFolder.c_str());
  CreateDiskCacheGlobals();
  Leg pin;
  {
    auto own = std::make_unique<bench::StoreFileSystem>();
    pin = PinTheFolder(own->fs, bucket);
    // The pinning engine stops while the file system it reads through works.
    DestroyDiskCacheFetchManager();
    own->fs.Shutdown(false);
  }
  DestroyDiskCacheGlobals();
  std::printf("folder pin through the S3 file system into the disk cache\n");
  Line("", pin);
  if (!curl.ok) return bench::LegFailed("bench_PinFolder", "curl");
  if (!pin.ok) return bench::LegFailed("bench_PinFolder", "pin");
  std::printf("  throughput ratio to curl (goal >= 0.90)     %8.2f\n", curl.seconds / pin.seconds);
  std::printf("  CPU per GiB ratio to curl (goal <= 1.5)     %8.2f\n", pin.cpuSeconds / curl.cpuSeconds);
  return 0;
}
