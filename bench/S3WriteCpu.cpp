// CPU per GiB of a file (256 MiB unless a size in MiB is given, a multiple
// of 32) written and read back through the S3 file system against a RADOS
// gateway started for the run, beside the curl tool putting and getting
// the same object size with UNSIGNED-PAYLOAD in the same run, on two
// roads: plain HTTP, where each part's body is signed by its SHA-256, and
// HTTPS through a TLS proxy in front of the gateway, where the file system
// signs UNSIGNED-PAYLOAD too and both sides pay for TLS.
// Over HTTPS both trust the same bundle, the one the file system picks by
// default with the proxy's certificate added, as a user of a private
// endpoint would set it: each side pays for reading it as it does.
// Only the file system's process and curl are counted, never the proxy.
// One curl PUT first warms the fresh gateway up, outside every leg.
// A second anchor has one curl process put and get the same bytes as 32
// parts (of 8 MiB in 256 MiB) side by side, each over a connection of its
// own, as the file system's parallel upload and read do: what the parallel
// connections themselves cost on this machine. Over HTTPS it trusts the
// proxy's certificate alone, since the curl tool reads its bundle again
// for every connection.
// Prints CPU seconds per GiB for every leg on each road, and the ratios
// (goal: at most 1.5 against the single curl; the ratios against the parts
// side by side are there to read them by). Beside each goal it prints the
// least this machine allows, in the same units: the parts side by side,
// plus over plain HTTP the payload's SHA-256 for a write, plus for a read
// the two copies a read through the file system makes (the HTTP client's
// buffer into the download ring, the ring into the program's buffer),
// both measured in the run. A failed leg prints no ratio and exits 1.
// What a read or a write costs once per file (the read-ahead window's
// fresh memory as a read starts) weighs less in a larger file.
//   bench_S3WriteCpu [MiB]
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/BenchSupport.h"
#include "cloud/client/CaBundle.h"
#include "cloud/http/Digest.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kRounds = 1;
constexpr int kParts = 32;
// The file's size, set once from the command line.
uint64_t g_size = 256ULL << 20;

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

// CPU seconds of the SHA-256 of data, part by part, as a plain-HTTP upload
// signs each part's body.
double PayloadHashCpu(const std::string& data) {
  const uint64_t part = data.size() / kParts;
  return BestCpu(RUSAGE_SELF, [&] {
    for (uint64_t at = 0; at < data.size(); at += part) (void)http::Sha256(std::string_view(data).substr(at, part));
    return true;
  });
}

// CPU seconds of the two copies a read of data makes: from a small receive
// buffer into the blocks of a window of rings, then, once the window has
// arrived (no longer in the CPU's cache), from those blocks into the
// program's buffer of kBlock bytes.
double ReadCopiesCpu(const std::string& data) {
  constexpr size_t kReceive = 16384;
  constexpr size_t kWindow = 128u << 20;
  std::string window(kWindow, '\0'), program(kBlock, '\0');
  volatile uint64_t sink = 0;
  return BestCpu(RUSAGE_SELF, [&] {
    for (uint64_t start = 0; start < data.size(); start += kWindow) {
      const uint64_t length = std::min<uint64_t>(kWindow, data.size() - start);
      for (size_t in = 0; in < length; in += kReceive)
        std::memcpy(window.data() + in, data.data() + in % kBlock, kReceive);
      for (size_t out = 0; out < length; out += kBlock) {
        std::memcpy(program.data(), window.data() + out, kBlock);
        sink = sink + static_cast<unsigned char>(program[kBlock - 1]);  // the copies are used
      }
    }
    return true;
  });
}

// The curl tool signing with the test keys and UNSIGNED-PAYLOAD; options:
// what it needs to trust the endpoint.
std::string Curl(const std::string& options) {
  return std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user ") + test::kTestAccessKey + ":" +
         test::kTestSecretKey + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + options;
}

// The default bundle's certificates and then the proxy's, into out.
bool WriteBundle(const std::string& defaultBundle, const std::string& certificate, const std::string& out,
                 std::string* why) {
  std::ofstream bundle(out, std::ios::binary);
  for (const std::string& part : {defaultBundle, certificate}) {
    std::ifstream in(part, std::ios::binary);
    if (part.empty() || !in) {
      *why = "cannot read the CA bundle '" + part + "'";
      return false;
    }
    bundle << in.rdbuf() << "\n";
  }
  return static_cast<bool>(bundle.flush());
}

bool CurlPut(const std::string& curl, const std::string& file, const std::string& url) {
  int rc = 0;
  (void)test::RunCommand(curl + "-T '" + file + "' -o /dev/null '" + url + "'", &rc);
  return rc == 0;
}

// The figures of one road, in CPU seconds; -1 where a leg failed.
struct Road {
  const char* name;
  double oursWrite = -1, oursRead = -1, curlWrite = -1, curlRead = -1, partsWrite = -1, partsRead = -1;
  [[nodiscard]] bool ok() const {
    return oursWrite >= 0 && oursRead >= 0 && curlWrite > 0 && curlRead > 0 && partsWrite > 0 && partsRead > 0;
  }
};

// The curl tool's options that move the parts in files (kParts of them,
// named file.N) to or from url.N side by side; put: upload them.
std::string PartsCommand(const std::string& curl, const std::string& file, const std::string& url, bool put) {
  // -s leaves the parallel progress meter on in this curl.
  std::string command = curl + "--no-progress-meter --parallel --parallel-max " + std::to_string(kParts) + " ";
  for (int i = 0; i < kParts; ++i) {
    const std::string n = "." + std::to_string(i);
    if (put) command += "-T '" + file + n + "' ";
    command += "-o /dev/null '" + url + n + "' ";
  }
  return command;
}

// Writes and reads back the data through a file system over a bucket of its
// own paired at endpoint, then has curl put and get the local file at the
// same endpoint (curlOptions: what curl needs to trust it).
// partsOptions: what the curl of the parts side by side needs.
void Measure(Road& road, s3::S3ProtocolClient& admin, const std::string& endpoint, const std::string& curlOptions,
             const std::string& partsOptions, const std::string& data, const std::string& file) {
  const std::string bucket = test::UniqueBucketName("cpu");
  if (!admin.CreateBucket(bucket).ok()) return;
  bench::GatewayBucketClient lookup("bench_S3WriteCpu", endpoint, bucket);
  if (!lookup.client) return;

  bench::StoreFileSystem own;
  S3ClientFS& fs = own.fs;
  const std::string uri = "s3://" + bucket + "/ours";
  const double start = bench::NowSeconds();
  road.oursWrite = BestCpu(RUSAGE_SELF, [&] {
    std::unique_ptr<ClientFile> f = fs.open(uri.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
    if (!f) return false;
    bool ok = true;
    for (uint64_t at = 0; at < g_size && ok; at += kBlock) ok = f->write(data.data() + at, kBlock) == static_cast<ssize_t>(kBlock);
    return f->close() == 0 && ok;
  });
  std::string buffer(kBlock, '\0');
  road.oursRead = BestCpu(RUSAGE_SELF, [&] {
    std::unique_ptr<ClientFile> f = fs.open(uri.c_str(), O_RDONLY, 0);
    if (!f) return false;
    uint64_t got = 0;
    for (ssize_t n; (n = f->read(buffer.data(), kBlock)) > 0;) got += static_cast<uint64_t>(n);
    (void)f->close();
    return got == g_size;
  });
  fs.Shutdown(false);
  // The write counts only when the server holds the whole object.
  auto head = admin.HeadObject({bucket, "ours", {}});
  if (!head.ok() || head.value().contentLength != g_size) road.oursWrite = -1;
  std::printf("%s: ours done at %.1f s\n", road.name, bench::NowSeconds() - start);
  std::fflush(stdout);

  const std::string curl = Curl(curlOptions);
  const std::string url = endpoint + "/" + bucket + "/theirs";
  road.curlWrite = BestCpu(RUSAGE_CHILDREN, [&] { return CurlPut(curl, file, url); });
  road.curlRead = BestCpu(RUSAGE_CHILDREN, [&] {
    int rc = 0;
    (void)test::RunCommand(curl + "-o /dev/null '" + url + "'", &rc);
    return rc == 0;
  });
  const std::string parts = Curl(partsOptions);
  for (bool put : {true, false}) {
    const std::string command = PartsCommand(parts, file, url, put);
    (put ? road.partsWrite : road.partsRead) = BestCpu(RUSAGE_CHILDREN, [&] {
      int rc = 0;
      (void)test::RunCommand(command, &rc);
      return rc == 0;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    char* end = nullptr;
    const unsigned long mib = std::strtoul(argv[1], &end, 10);
    if (*end || mib == 0 || mib % kParts) {
      std::fprintf(stderr, "usage: bench_S3WriteCpu [MiB, a multiple of %d]\n", kParts);
      return 2;
    }
    g_size = static_cast<uint64_t>(mib) << 20;
  }
  // Each road keeps three copies of the file on the gateway (ours, curl's
  // and the parts), beside the warm-up object.
  const uint64_t store = std::max<uint64_t>(test::RadosGateway::kDefaultStoreBytes, 8 * g_size);
  auto gateway = bench::StartGateway("bench_S3WriteCpu", store);
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ProtocolClient admin(rgw.ClientConfig());

  const std::string data = test::Pattern(g_size, 5);
  const uint64_t partSize = g_size / kParts;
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
  for (int i = 0; i < kParts; ++i) {
    std::ofstream out(file + "." + std::to_string(i), std::ios::binary);
    out.write(data.data() + i * partSize, static_cast<std::streamsize>(partSize));
    if (!out) {
      std::fprintf(stderr, "bench_S3WriteCpu: the local parts did not write\n");
      return 1;
    }
  }

  // A fresh gateway's first large write takes seconds more than the next
  // ones; whichever leg came first would pay for it.
  const std::string warm = test::UniqueBucketName("warm");
  if (!admin.CreateBucket(warm).ok() || !CurlPut(Curl(""), file, rgw.endpoint() + "/" + warm + "/warm")) {
    std::fprintf(stderr, "bench_S3WriteCpu: the gateway's warm-up write failed\n");
    return 1;
  }

  const double hashCpu = PayloadHashCpu(data);
  const double copiesCpu = ReadCopiesCpu(data);

  Road http{"http"}, https{"https"};
  Measure(http, admin, rgw.endpoint(), "", "", data, file);
  test::FaultProxy tls;
  std::string why;
  const std::string bundle = dir / "bundle.pem";
  if (tls.Start(rgw.port(), &why, true) && WriteBundle(SetupCaBundle(), tls.certificate(), bundle, &why)) {
    // The file system's clients read the bundle to trust when they are made.
    test::SetEnv("TAVO_CRT_PATH", bundle.c_str());
    Measure(https, admin, tls.endpoint(), "--cacert '" + bundle + "' ", "--cacert '" + tls.certificate() + "' ",
            data, file);
    test::UnsetEnv("TAVO_CRT_PATH");
  } else {
    std::fprintf(stderr, "bench_S3WriteCpu: %s\n", why.c_str());
  }

  const double gib = static_cast<double>(g_size) / (1024.0 * 1024 * 1024);
  for (const Road* road : {&http, &https}) {
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB written, ours", road->oursWrite / gib);
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB written, curl", road->curlWrite / gib);
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB read, ours", road->oursRead / gib);
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB read, curl", road->curlRead / gib);
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB written, curl parts", road->partsWrite / gib);
    std::printf("%-6s %-34s %8.3f\n", road->name, "CPU s per GiB read, curl parts", road->partsRead / gib);
  }
  std::printf("%-6s %-34s %8.3f\n", "", "CPU s per GiB, SHA-256 of the parts", hashCpu / gib);
  std::printf("%-6s %-34s %8.3f\n", "", "CPU s per GiB, a read's two copies", copiesCpu / gib);
  for (const Road* road : {&http, &https}) {
    if (road->ok()) continue;
    std::fprintf(stderr,
                 "bench_S3WriteCpu: a leg of the %s road failed (ours %.3f/%.3f, curl %.3f/%.3f, parts %.3f/%.3f)\n",
                 road->name, road->oursWrite, road->oursRead, road->curlWrite, road->curlRead, road->partsWrite,
                 road->partsRead);
    return 1;
  }
  for (const Road* road : {&http, &https}) {
    const double writeFloor = road->partsWrite + (road == &http ? hashCpu : 0);
    const double readFloor = road->partsRead + copiesCpu;
    std::printf("%-6s %-34s %8.2f  (goal: at most 1.5; least here %.2f)\n", road->name, "ratio written, ours / curl",
                road->oursWrite / road->curlWrite, writeFloor / road->curlWrite);
    std::printf("%-6s %-34s %8.2f  (goal: at most 1.5; least here %.2f)\n", road->name, "ratio read, ours / curl",
                road->oursRead / road->curlRead, readFloor / road->curlRead);
    std::printf("%-6s %-34s %8.2f\n", road->name, "ratio written, ours / curl parts",
                road->oursWrite / road->partsWrite);
    std::printf("%-6s %-34s %8.2f\n", road->name, "ratio read, ours / curl parts", road->oursRead / road->partsRead);
  }
  return 0;
}
