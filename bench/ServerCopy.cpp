// The server-side copy against a RADOS gateway started for the run: a
// 1 GiB object copied by the copy handler (one CopyObject: the whole
// object is below the single-copy limit), beside, in the same run, a
// 16-way curl UploadPartCopy with 64 MiB parts and curl's one CopyObject
// followed by DeleteObject (what a rename costs at least). Prints the
// times and both ratios. The gateway's UploadPartCopy copies the data
// itself, so the multipart form cannot beat one CopyObject there the way it
// does on a sharded store.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3Client.h"
#include "tests/support/S3Servers.h"
#include "upload/S3CopyFileHandler.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSize = 1024 * kMiB;
constexpr uint64_t kPart = 64 * kMiB;
constexpr int kCurlWays = 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

CLOUDURI At(const std::string& bucket, const std::string& key) {
  CLOUDURI uri;
  uri.scheme = "s3";
  uri.bucket = bucket;
  uri.prefix = "/";
  uri.name = key;
  return uri;
}

std::string CurlPrefix() {
  return std::string("curl -sS -f --aws-sigv4 aws:amz:us-east-1:s3 --user '") + test::kTestAccessKey + ":" +
         test::kTestSecretKey + "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'";
}

// The source, uploaded in 64 MiB parts.
bool PutSource(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& data) {
  auto created = client.CreateMultipartUpload({bucket, "source", {}});
  if (!created.ok()) return false;
  s3::CompleteMultipartUploadRequest complete{bucket, "source", created.value().uploadId, {}, false};
  for (uint64_t at = 0, n = 1; at < data.size(); at += kPart, ++n) {
    s3::UploadPartRequest part{bucket, "source", created.value().uploadId, static_cast<int>(n),
                               std::make_shared<http::StringBody>(data.substr(at, kPart)), {}};
    auto sent = client.UploadPart(part);
    if (!sent.ok()) return false;
    complete.parts.push_back({static_cast<int>(n), sent.value().etag});
  }
  return client.CompleteMultipartUpload(complete).ok();
}

double HandlerCopy(const std::shared_ptr<S3Client>& bucketClient, const std::string& bucket) {
  auto t0 = Clock::now();
  S3CopyFileHandler handler(nullptr, bucketClient, At(bucket, "source"), At(bucket, "engine"), kSize, 0, {}, false,
                            false, false);
  if (handler.Failed() || !handler.FlatCopy() || handler.Start(bucketClient) != 0) return -1;
  return Seconds(Clock::now() - t0);
}

// 16 curl processes at a time copy the parts; our client creates, lists
// and completes.
double CurlPartCopy(s3::S3ProtocolClient& client, const test::RadosGateway& rgw, const std::string& bucket) {
  auto t0 = Clock::now();
  auto created = client.CreateMultipartUpload({bucket, "curl-parts", {}});
  if (!created.ok()) return -1;
  const std::string uploadId = created.value().uploadId;
  const uint64_t parts = kSize / kPart;
  // One complete curl command line per part; xargs hands each to a shell.
  const std::string list = rgw.folder() + "/part-copies";
  {
    std::ofstream lines(list);
    for (uint64_t n = 1; n <= parts; ++n)
      lines << CurlPrefix() << " -X PUT -H 'x-amz-copy-source: /" << bucket << "/source'"
            << " -H 'x-amz-copy-source-range: bytes=" << (n - 1) * kPart << "-" << n * kPart - 1 << "'"
            << " -o /dev/null '" << rgw.endpoint() << "/" << bucket << "/curl-parts?partNumber=" << n
            << "&uploadId=" << uploadId << "'\n";
  }
  std::ostringstream command;
  command << "xargs -P " << kCurlWays << " -d '\\n' -I{} sh -c {} < " << list;
  int status = 0;
  (void)test::RunCommand(command.str(), &status);
  if (status != 0) {
    std::fprintf(stderr, "bench_ServerCopy: a curl part copy failed (status %d)\n", status);
    return -1;
  }
  auto listed = client.ListParts({bucket, "curl-parts", uploadId, 0, 0});
  if (!listed.ok() || listed.value().parts.size() != parts) {
    std::fprintf(stderr, "bench_ServerCopy: %zu parts listed\n", listed.ok() ? listed.value().parts.size() : 0);
    return -1;
  }
  s3::CompleteMultipartUploadRequest complete{bucket, "curl-parts", uploadId, {}, false};
  for (const s3::PartInfo& part : listed.value().parts) complete.parts.push_back({part.partNumber, part.etag});
  if (!client.CompleteMultipartUpload(complete).ok()) return -1;
  return Seconds(Clock::now() - t0);
}

// One CopyObject of the whole object, then the source's DeleteObject.
double CurlCopyAndDelete(const test::RadosGateway& rgw, const std::string& bucket) {
  auto t0 = Clock::now();
  int status = 0;
  (void)test::RunCommand(CurlPrefix() + " -X PUT -H 'x-amz-copy-source: /" + bucket + "/source' -o /dev/null '" +
                             rgw.endpoint() + "/" + bucket + "/anchor'",
                         &status);
  if (status != 0) return -1;
  (void)test::RunCommand(CurlPrefix() + " -X DELETE -o /dev/null '" + rgw.endpoint() + "/" + bucket + "/source'",
                         &status);
  if (status != 0) return -1;
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  test::RadosGateway rgw;
  if (!tavo::bench::StartGateway("bench_ServerCopy", rgw)) return 1;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = 32;
  s3::S3ProtocolClient client(config);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!client.CreateBucket(bucket).ok()) return 1;

  bench::GatewayBucketClient lookup("bench_ServerCopy", rgw.endpoint(), bucket);
  std::shared_ptr<S3Client> bucketClient = lookup.client;
  if (!bucketClient) return 1;
  if (!PutSource(client, bucket, test::Pattern(kSize, 7))) {
    std::fprintf(stderr, "bench_ServerCopy: the source did not upload\n");
    return 1;
  }

  double handler = HandlerCopy(bucketClient, bucket);
  double curlParts = CurlPartCopy(client, rgw, bucket);
  double anchor = CurlCopyAndDelete(rgw, bucket);  // last: it deletes the source
  if (handler < 0 || anchor < 0) {
    std::fprintf(stderr, "bench_ServerCopy: a copy failed (handler %.2f, curl copy %.2f)\n", handler, anchor);
    return 1;
  }
  std::printf("%-48s %9.2f s\n", "handler: 1 GiB copy (one CopyObject)", handler);
  std::printf("%-48s %9.2f s\n", "curl: CopyObject + DeleteObject", anchor);
  std::printf("%-48s %9.2f  (goal: a rename within 1.25)\n", "ratio handler / (curl copy + delete)",
              handler / anchor);
  if (curlParts < 0) {
    std::printf("%-48s %9s\n", "curl: 16-way UploadPartCopy, 64 MiB parts", "failed");
    return 1;
  }
  std::printf("%-48s %9.2f s\n", "curl: 16-way UploadPartCopy, 64 MiB parts", curlParts);
  std::printf("%-48s %9.2f\n", "ratio handler / curl 16-way part copy", handler / curlParts);
  return 0;
}
