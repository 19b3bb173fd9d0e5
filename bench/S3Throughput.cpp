// S3 throughput of the protocol layer against a RADOS gateway started for
// the run: single-stream PUT and GET of a 256 MiB object, 8- and 16-way
// ranged GETs, and curl's command-line figure for the single stream beside
// them. Prints MB/s (10^6 bytes per second).
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

// 268,435,456 bytes. RangedGets also takes it as the length of the object it reads, so the "big"
// object must be exactly this long.
constexpr size_t kSize = 256u << 20;

// Accepts each chunk and keeps none of it, so the GET figures carry no cost of storing the data.
struct DiscardSink : http::ResponseSink {
  bool Write(const char*, size_t) override { return true; }
};

// Decimal megabytes, the same scale as CurlFigure: 268,435,456 bytes in 2 s give 134.2 MB/s.
double MBps(size_t bytes, Clock::duration d) {
  return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

void Report(const char* what, size_t bytes, Clock::duration d) {
  std::printf("%-36s %9.1f MB/s  (%.2f s)\n", what, MBps(bytes, d), std::chrono::duration<double>(d).count());
}

bool Put(s3::S3ProtocolClient& c, const std::string& bucket, const std::string& key, const std::string& data) {
  s3::PutObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  // The body is given a pointer and a length, so data has to stay alive until PutObject returns;
  // even the temporary passed for the warm-up does.
  r.body = std::make_shared<http::BufferBody>(data.data(), data.size());
  auto out = c.PutObject(r);
  if (!out.ok()) std::fprintf(stderr, "PUT failed: %s\n", out.error().Describe().c_str());
  return out.ok();
}

bool RangedGets(s3::S3ProtocolClient& c, const std::string& bucket, const std::string& key, int ways) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const size_t slice = kSize / ways;
  for (int i = 0; i < ways; ++i) {
    // i is captured by value because the loop goes on changing it; the references stay valid
    // because the threads are joined before the function returns.
    threads.emplace_back([&, i] {
      s3::GetObjectRequest r;
      r.bucket = bucket;
      r.key = key;
      // Both ends of the range are inclusive. With 8 ways a slice is 33,554,432 bytes and the
      // first range is 0 to 33,554,431; the last one runs to the object's end, which also covers a
      // remainder when ways does not divide kSize.
      r.range = s3::ByteRangeHeader(i * slice, i == ways - 1 ? kSize - 1 : (i + 1) * slice - 1);
      r.sink = [] { return std::make_unique<DiscardSink>(); };
      if (!c.GetObject(r).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  return failures == 0;
}

// Expects args to make curl print only a speed in bytes per second: "250000000" becomes 250.0.
// With -f an HTTP error gives a non-zero exit status, returned here as -1.
double CurlFigure(const std::string& args) {
  int status = 0;
  std::string out = test::RunCommand("curl -s -f " + args + " 2>/dev/null", &status);
  return status == 0 ? std::atof(out.c_str()) / 1e6 : -1;
}

}  // namespace

int main() {
  auto gateway = tavo::bench::StartGateway("bench_S3Throughput");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig cfg = rgw.ClientConfig();
  cfg.transport.maxConnections = 32;
  s3::S3ProtocolClient signedClient(cfg);
  // Changed between the two constructions, so that signed and unsigned PUTs differ in this setting
  // alone.
  cfg.signPayload = false;
  s3::S3ProtocolClient client(cfg);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;
  const std::string data = test::Pattern(kSize, 3);
  // Untimed, so that the cost of a first write does not fall on the first figure.
  if (!Put(client, bucket, "warm-up", data.substr(0, 1 << 20))) return 1;

  auto t0 = Clock::now();
  if (!Put(client, bucket, "big", data)) return 1;
  Report("PUT 256 MiB, unsigned payload", kSize, Clock::now() - t0);
  t0 = Clock::now();
  if (!Put(signedClient, bucket, "big-signed", data)) return 1;
  Report("PUT 256 MiB, signed payload", kSize, Clock::now() - t0);

  s3::GetObjectRequest get;
  get.bucket = bucket;
  get.key = "big";
  get.sink = [] { return std::make_unique<DiscardSink>(); };
  t0 = Clock::now();
  auto g = client.GetObject(get);
  if (!g.ok()) return 1;
  Report("GET 256 MiB, one stream", kSize, Clock::now() - t0);
  for (int ways : {8, 16}) {
    t0 = Clock::now();
    if (!RangedGets(client, bucket, "big", ways)) return 1;
    char label[64];
    std::snprintf(label, sizeof label, "GET 256 MiB, %d ranged streams", ways);
    Report(label, kSize, Clock::now() - t0);
  }

  const std::string file = rgw.folder() + "/bench.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // curl uploads it.
  std::ofstream(file, std::ios::binary).write(data.data(), data.size());
  const std::string auth = std::string("--aws-sigv4 aws:amz:us-east-1:s3 --user '") + test::kTestAccessKey + ":" +
                           test::kTestSecretKey + "' ";
  const std::string url = rgw.endpoint() + "/" + bucket + "/";
  // Sends curl's requests with an unsigned payload too, like those of the client they are compared
  // with.
  const std::string unsignedBody = "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  double curlGet = CurlFigure(auth + unsignedBody + "-o /dev/null -w '%{speed_download}' " + url + "big");
  double curlPut =
      CurlFigure(auth + unsignedBody + "-T " + file + " -o /dev/null -w '%{speed_upload}' " + url + "curl-put");
  // The first pair names its type so that the list's element type can be deduced. A failed curl
  // leg prints n/a and leaves the exit status at 0.
  for (auto [what, figure] : {std::pair{"curl CLI GET, one stream", curlGet}, {"curl CLI PUT, one stream", curlPut}}) {
    if (figure >= 0) std::printf("%-36s %9.1f MB/s\n", what, figure);
    else std::printf("%-36s       n/a (curl failed)\n", what);
  }
  return 0;
}
