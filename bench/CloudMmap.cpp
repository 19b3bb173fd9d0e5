// One thread touching every page of a mapped cloud file in order, against
// cat reading the same file, both under preload (goal: throughput ratio at
// least 0.7), first on the test cloud, then on an object of a RADOS
// gateway started for the run. The pages load on demand after the first
// 32 chunks, the in-order faults reading ahead in 8 MiB windows. Last, on
// the gateway through the fault proxy, what one touch of a page fetches
// (the map's prefetch and its chunk) and what 100 random touches fetch
// (goal: at most that plus one 512 KiB chunk per other touch).
//   bench_CloudMmap [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/BenchCommands.h"
#include "bench/BenchSupport.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"

using tavo::bench::TimePair;

namespace {

constexpr uint64_t kChunk = 512 * 1024;
// Debian's interpreter by its path: a python3 found first on PATH may be a
// version manager's shim, a shell script whose own start under preload
// (about 0.2 s) would be timed as part of the mapped read.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kTouches = 100;

// Prints the in-order figure for the file at uri; false when a command
// failed.
bool InOrderFigure(const std::string& under, const std::string& uri, long mib, const char* where) {
  const std::string touch =
      std::string(kPython) + " -c 'import mmap, sys\n"
      "f = open(sys.argv[1], \"rb\")\n"
      "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
      "s = 0\n"
      "for i in range(0, len(m), 4096): s += m[i]\n' '" +
      uri + "'";
  double cat, mapped;
  TimePair(under + "cat '" + uri + "' > /dev/null", under + touch, &cat, &mapped);
  if (cat < 0 || mapped < 0) {
    (void)tavo::bench::LegFailed("bench_CloudMmap", std::string(cat < 0 ? "cat" : "mapped read") + " on " + where);
    return false;
  }
  printf("%ld MiB on %s: cat %.0f MiB/s, mapped pages touched in order %.0f MiB/s\n", mib, where,
         mib / cat, mib / mapped);
  printf("ratio mapped/cat %.2f (goal >= 0.7)\n", cat / mapped);
  return true;
}

// Bytes and requests of the GETs of path the proxy saw since its log was
// cleared; ranges past the end count to the end.
void Fetched(tavo::test::FaultProxy& proxy, const std::string& path, uint64_t size, uint64_t* bytes,
             int* gets) {
  *bytes = 0;
  *gets = 0;
  for (const auto& r : nlohmann::json::parse(proxy.RequestLog())) {
    if (r["method"] != "GET" || r["path"] != path) continue;
    ++*gets;
    uint64_t first = 0, last = size - 1;
    std::string range = r["headers"].value("range", "");
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2) first = 0;
    *bytes += std::min(last, size - 1) - first + 1;
  }
}

// The gateway's figures for a copy of the file at local; false after a
// message when a step failed.
bool GatewayFigures(const std::string& local, long mib, const std::string& dir) {
  auto gateway = tavo::bench::StartGateway("bench_CloudMmap");
  if (!gateway) return false;
  tavo::test::RadosGateway& rgw = *gateway;
  tavo::test::FaultProxy proxy;
  std::string why;
  if (!proxy.Start(rgw.port(), &why)) {
    fprintf(stderr, "bench_CloudMmap: %s\n", why.c_str());
    return false;
  }
  tavo::s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = tavo::test::UniqueBucketName("mmap");
  if (!client.CreateBucket(bucket).ok()) {
    fprintf(stderr, "bench_CloudMmap: no bucket\n");
    return false;
  }
  // One store pairs the bucket with the gateway itself (the timings), the
  // other with the proxy in front of it (what the touches fetch).
  auto pairing = [&](tavo::test::CredentialStoreFixture& store, const std::string& endpoint) {
    tavo::bench::PairWithTestKeys(store, bucket, endpoint);
    return "TAVO_CREDENTIALS='" + store.StoreFolder() + "' ";
  };
  // Each run's own cache folder: no run finds what another fetched.
  auto under = [&](const std::string& credentials, const std::string& cache) {
    return credentials + "XDG_CACHE_HOME='" + dir + "/" + cache + "' " + tavo::bench::UnderPreload();
  };
  tavo::test::CredentialStoreFixture directStore, proxiedStore;
  const std::string direct = pairing(directStore, rgw.endpoint());
  const std::string proxied = pairing(proxiedStore, proxy.endpoint());
  const std::string uri = "s3://" + bucket + "/source";
  if (std::system((under(direct, "copy") + "cp '" + local + "' '" + uri + "'").c_str()) != 0) {
    fprintf(stderr, "bench_CloudMmap: could not copy the file to the gateway\n");
    return false;
  }
  if (!InOrderFigure(under(direct, "in-order"), uri, mib, "the gateway")) return false;

  const uint64_t size = static_cast<uint64_t>(mib) << 20;
  const std::string touches =
      std::string(kPython) + " -c 'import mmap, random, sys\n"
      "f = open(sys.argv[1], \"rb\")\n"
      "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
      "random.seed(7)\n"
      "s = 0\n"
      "for i in range(int(sys.argv[2])): s += m[random.randrange(len(m) // 4096) * 4096]\n' '" +
      uri + "' ";
  uint64_t one = 0, hundred = 0;
  int oneGets = 0, hundredGets = 0;
  for (int n : {1, kTouches}) {
    proxy.ClearRequestLog();
    if (std::system((under(proxied, "touch-" + std::to_string(n)) + touches + std::to_string(n)).c_str()) != 0) {
      fprintf(stderr, "bench_CloudMmap: the touches failed\n");
      return false;
    }
    Fetched(proxy, "/" + bucket + "/source", size, n == 1 ? &one : &hundred, n == 1 ? &oneGets : &hundredGets);
  }
  printf("one touch fetched %.1f MiB in %d GETs; %d random touches fetched %.1f MiB in %d GETs\n",
         one / 1048576.0, oneGets, kTouches, hundred / 1048576.0, hundredGets);
  const uint64_t bound = one + (kTouches - 1) * kChunk;
  printf("goal: at most %.1f MiB (one touch's plus %d chunks of %lu KiB): %s\n", bound / 1048576.0,
         kTouches - 1, static_cast<unsigned long>(kChunk >> 10), hundred <= bound ? "met" : "missed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 0;
  std::string dir;
  if (!tavo::bench::BenchSetup(argc, argv, &mib, &dir)) return 1;
  const std::string local = dir + "/source";
  if (!tavo::bench::WriteRandomFile(local, mib)) return 1;
  bool ok = InOrderFigure(tavo::bench::UnderPreload(), "testLocal://?" + local, mib, "the test cloud") &&
            GatewayFigures(local, mib, dir);
  std::system(("rm -rf --one-file-system '" + dir + "'").c_str());
  return ok ? 0 : 1;
}
