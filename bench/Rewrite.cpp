// A 1-byte rewrite in the middle of a 1 GiB object on a RADOS gateway
// started for the run, through the S3 write file opened without O_TRUNC.
// The fault proxy in front of the gateway counts the request-body bytes the
// rewrite sends; the figure is their ratio to 1 GiB (goal: only the changed
// chunk goes up, the rest is copied on the server, so well below 0.01).
#include <fcntl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/BenchSupport.h"
#include "clientfs/S3WriteFile.h"
#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3Servers.h"
#include "upload/WriteCache.h"

using namespace tavo;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;

// The given size is what the file takes as the object's present length: 0 for the first upload,
// kSize for the rewrite. Only O_TRUNC adds kStartEmpty, so a call without it keeps the existing
// content. The cache is passed by address and must outlive the returned file.
std::unique_ptr<CloudClientWriteFile> Open(const std::shared_ptr<S3Client>& client, WriteCache& cache,
                                           const std::string& path, uint64_t size, int flags) {
  uint32_t options = CloudClientWriteFile::kSynchronous;
  if (flags & O_TRUNC) options |= CloudClientWriteFile::kStartEmpty;
  return std::make_unique<CloudClientWriteFile>(path, size, std::make_unique<S3WriteFileCloud>(client, &cache),
                                                flags | O_SYNC, nullptr, options, nullptr, 0, &cache);
}

// Adds up the declared content-length of each logged PUT, so a PUT that declares 0 or has no such
// header adds nothing. Bodies of other methods, such as POST, are not counted.
uint64_t BodyBytesSent(test::FaultProxy& proxy) {
  uint64_t total = 0;
  for (const auto& r : nlohmann::json::parse(proxy.RequestLog()))
    if (r["method"] == "PUT" && r["headers"].contains("content-length"))
      total += std::stoull(r["headers"]["content-length"].get<std::string>());
  return total;
}

}  // namespace

int main() {
  auto gateway = tavo::bench::StartGateway("bench_Rewrite");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  test::FaultProxy proxy;
  std::string why;
  if (!proxy.Start(rgw.port(), &why)) {
    std::fprintf(stderr, "bench_Rewrite: %s\n", why.c_str());
    return 1;
  }
  s3::S3ProtocolClient client(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;

  // This client goes through the proxy and is therefore counted, while the one above talks to the
  // gateway directly and leaves no trace in the log.
  tavo::bench::GatewayBucketClient lookup("bench_Rewrite", proxy.endpoint(), bucket);
  std::shared_ptr<S3Client> bucketClient = lookup.client;
  if (!bucketClient) return 1;

  UpstreamSettings settings = UpstreamSettings::FromSystem();
  settings.cacheBytes = 1024 * kMiB;
  WriteCache cache(settings);
  const std::string path = bucket + "/object";
  std::string data = test::Pattern(kSize, 3);
  auto writer = Open(bucketClient, cache, path, 0, O_WRONLY | O_CREAT | O_TRUNC);
  // 128 writes of 8 MiB fill the object in order.
  for (uint64_t at = 0; at < kSize; at += 8 * kMiB)
    if (writer->write(data.data() + at, 8 * kMiB) != static_cast<ssize_t>(8 * kMiB)) return 1;
  if (writer->close() != 0) return 1;

  // Cleared only after the upload has closed; otherwise its 1 GiB of bodies would be counted as
  // the rewrite's.
  proxy.ClearRequestLog();
  double t0 = tavo::bench::NowSeconds();
  auto file = Open(bucketClient, cache, path, kSize, O_RDWR);
  // The close is inside the timed span and its result counts as part of the rewrite.
  if (file->pwrite("!", 1, static_cast<int64_t>(kSize / 2)) != 1 || file->close() != 0) {
    std::fprintf(stderr, "bench_Rewrite: the rewrite failed\n");
    return 1;
  }
  double seconds = tavo::bench::NowSeconds() - t0;
  uint64_t sent = BodyBytesSent(proxy);

  s3::GetObjectRequest check;
  check.bucket = bucket;
  check.key = "object";
  // Three bytes, offsets 536870911 to 536870913, both ends included: the changed byte and a
  // neighbour on each side, which shows that the old content around it survived.
  check.range = s3::ByteRangeHeader(kSize / 2 - 1, kSize / 2 + 1);
  auto got = client.GetObject(check);
  std::string want = data.substr(kSize / 2 - 1, 3);
  want[1] = '!';
  if (!got.ok() || got.value().body != want) {
    std::fprintf(stderr, "bench_Rewrite: the object does not hold the change\n");
    return 1;
  }
  std::printf("%-44s %9.2f s\n", "1-byte rewrite of 1 GiB, close waited", seconds);
  std::printf("%-44s %9.2f MiB\n", "request-body bytes sent", static_cast<double>(sent) / kMiB);
  // For example, 8 MiB sent gives 8 / 1024 = 0.00781, within the goal, while 16 MiB gives 0.01563
  // and misses it.
  std::printf("%-44s %9.5f  (goal < 0.01)\n", "bytes sent / 1 GiB", static_cast<double>(sent) / kSize);
  return 0;
}
