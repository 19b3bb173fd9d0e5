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
#include "cloud/s3/protocol/S3Signer.h"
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

// A part copy as one curl command line. curl 7.88 sorts the headers it
// signs as whole "name:value" lines, which puts x-amz-copy-source-range
// before x-amz-copy-source, and the gateway refuses the signature: the
// request is signed here and curl only carries it.
std::string SignedPartCopy(const test::RadosGateway& rgw, const std::string& bucket, const std::string& uploadId,
                           uint64_t number) {
  const std::string host = rgw.endpoint().substr(rgw.endpoint().find("://") + 3);
  http::HeaderList headers{{"host", host},
                           {"x-amz-copy-source", "/" + bucket + "/source"},
                           {"x-amz-copy-source-range", "bytes=" + std::to_string((number - 1) * kPart) + "-" +
                                                           std::to_string(number * kPart - 1)}};
  s3::SigningRequest request;
  request.method = http::Method::Put;
  request.encodedPath = "/" + bucket + "/curl-parts";
  request.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
  request.headers = &headers;
  request.payloadHash = s3::kUnsignedPayload;
  request.region = "us-east-1";
  (void)s3::SignV4(request, {test::kTestAccessKey, test::kTestSecretKey, ""});
  std::string line = "curl -sS -f -X PUT -H 'Content-Length: 0'";
  for (const auto& [name, value] : headers) {
    if (name != "host") line += " -H '" + name + ": " + value + "'";
  }
  return line + " -o /dev/null '" + rgw.endpoint() + request.encodedPath + "?" + s3::UrlQuery(request.query) + "'";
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
    for (uint64_t n = 1; n <= parts; ++n) lines << SignedPartCopy(rgw, bucket, uploadId, n) << "\n";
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
  auto gateway = tavo::bench::StartGateway("bench_ServerCopy");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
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
  auto leg = [](const char* what, double seconds) {
    if (seconds < 0) {
      std::printf("%-48s %9s\n", what, "failed");
    } else {
      std::printf("%-48s %9.2f s\n", what, seconds);
    }
  };
  leg("handler: 1 GiB copy (one CopyObject)", handler);
  leg("curl: CopyObject + DeleteObject", anchor);
  leg("curl: 16-way UploadPartCopy, 64 MiB parts", curlParts);
  if (handler < 0) return bench::LegFailed("bench_ServerCopy", "handler copy");
  if (anchor < 0) return bench::LegFailed("bench_ServerCopy", "curl CopyObject + DeleteObject");
  if (curlParts < 0) return bench::LegFailed("bench_ServerCopy", "curl part copy");
  std::printf("%-48s %9.2f  (goal: a rename within 1.25)\n", "ratio handler / (curl copy + delete)",
              handler / anchor);
  std::printf("%-48s %9.2f\n", "ratio handler / curl 16-way part copy", handler / curlParts);
  return 0;
}
