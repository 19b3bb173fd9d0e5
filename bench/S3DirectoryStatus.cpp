// The cost of a directory-status question against a RADOS gateway started
// for the run: a folder of 12 objects beside one of 2,000, each asked 200
// times through a bucket's S3Client (the small folder holds more than the
// 10 keys a question asks for, so both answers are the same size). Prints
// the time and the requests per question of each (goal: one request in
// both, whatever the folder's size) and the ratio of the two times, which
// is the server's own cost of listing a larger folder.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQuestions = 200;
constexpr int kLargeFolder = 2000;

bool Seed(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& folder, int objects) {
  for (int i = 0; i < objects; ++i) {
    s3::PutObjectRequest put;
    put.bucket = bucket;
    put.key = folder + "/obj" + std::to_string(i);
    put.body = std::make_shared<http::StringBody>("x");
    if (!client.PutObject(put).ok()) return false;
  }
  return true;
}

// Seconds per question and requests per question.
struct Figure {
  double seconds = 0;
  double requests = 0;
};

Figure Ask(S3Client& client, test::FaultProxy& proxy, const std::string& bucket, const std::string& folder) {
  CLOUDURI uri;
  uri.bucket = bucket;
  uri.prefix = "/";
  uri.name = folder;
  uri.scheme = "s3";
  proxy.Clear();
  auto start = Clock::now();
  for (int i = 0; i < kQuestions; ++i)
    if (client.RequestDirectoryStatus(uri, 0, -1) != kDirStatusEntries) std::fprintf(stderr, "wrong status\n");
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count() / kQuestions;
  f.requests = static_cast<double>(proxy.Requests()) / kQuestions;
  return f;
}

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_S3DirectoryStatus");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  std::string why;
  test::FaultProxy proxy;
  if (!proxy.Start(rgw.port(), &why)) {
    std::fprintf(stderr, "bench_S3DirectoryStatus: %s\n", why.c_str());
    return 1;
  }
  auto direct = std::make_shared<s3::S3ProtocolClient>(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("bench");
  if (!direct->CreateBucket(bucket).ok() || !Seed(*direct, bucket, "small", 12) ||
      !Seed(*direct, bucket, "large", kLargeFolder)) {
    std::fprintf(stderr, "bench_S3DirectoryStatus: seeding failed\n");
    return 1;
  }

  bench::GatewayBucketClient lookup("bench_S3DirectoryStatus", proxy.endpoint(), bucket);
  std::shared_ptr<S3Client> client = lookup.client;
  if (!client) return 1;

  (void)Ask(*client, proxy, bucket, "small");  // warm the connections
  Figure small = Ask(*client, proxy, bucket, "small");
  Figure large = Ask(*client, proxy, bucket, "large");
  std::printf("%-28s %8.3f ms  %5.2f requests per question\n", "folder of 12 objects", small.seconds * 1e3,
              small.requests);
  std::printf("%-28s %8.3f ms  %5.2f requests per question\n", "folder of 2,000 objects", large.seconds * 1e3,
              large.requests);
  std::printf("requests ratio large/small: %.2f (goal: 1)\n", large.requests / small.requests);
  std::printf("time ratio large/small: %.2f (the server's listing cost)\n", large.seconds / small.seconds);
  return 0;
}
