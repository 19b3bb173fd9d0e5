// Helpers shared by the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "common/SharePersist/SharePersist.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3Servers.h"

namespace tavo::bench {

// Starts the benchmark's own RADOS gateway as the tests start theirs
// (a fresh cluster for each failed try); null after a line on standard
// error naming the program and the reason.
inline std::unique_ptr<test::RadosGateway> StartGateway(const char* program) {
  std::string why;
  std::printf("starting the RADOS gateway...\n");
  std::unique_ptr<test::RadosGateway> rgw = test::StartRadosGateway(&why);
  if (!rgw) std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  return rgw;
}

// A leg of the measurement failed: a ratio against it would mean nothing.
// Names the leg on standard error; the bench returns the answer (1) from
// main, before it prints any ratio.
[[nodiscard]] inline int LegFailed(const char* program, const std::string& leg) {
  std::fprintf(stderr, "%s: the %s leg failed; no ratio is given\n", program, leg.c_str());
  std::fflush(stdout);
  return 1;
}

inline double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN so far.
inline double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Seconds of the best of `rounds` complete paged listings of `prefix`
// ("/" as delimiter); -1 when a page failed or the count is not `expected`.
inline double BestPagedListSeconds(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& prefix,
                                   int rounds, size_t expected) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    s3::ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.delimiter = "/";
    size_t seen = 0;
    const double start = NowSeconds();
    for (;;) {
      auto page = client.ListObjectsV2(request);
      if (!page.ok()) return -1;
      seen += page.value().objects.size();
      if (!page.value().isTruncated) break;
      request.continuationToken = page.value().nextContinuationToken;
    }
    best = std::min(best, NowSeconds() - start);
    if (seen != expected) return -1;
  }
  return best;
}

// The bucket's client from manager, paired in store with a credential file
// for the test keys at endpoint; null after a line on standard error.
inline std::shared_ptr<S3Client> PairedBucketClient(const char* program, test::CredentialStoreFixture& store,
                                                    S3ClientManager& manager, const std::string& bucket,
                                                    const std::string& endpoint) {
  test::PairingFields fields;
  fields.credpath = store.ImportCredentialFile(
      "s3", bucket,
      std::string("aws_access_key_id = ") + test::kTestAccessKey + "\naws_secret_access_key = " +
          test::kTestSecretKey + "\nendpoint = " + endpoint + "\npathstyle\n");
  store.PairBucket("s3", bucket, fields);
  auto client = GetClient<S3Client>(manager, "s3://" + bucket + "/k", true);
  if (client && client->GetTransferSdkClient()) return client;
  std::fprintf(stderr, "%s: no client for the bucket\n", program);
  return nullptr;
}

// The S3Client of a bucket at endpoint as the file systems get it, with the
// private store, manager and transport it lives in; client is null (after
// a line on standard error) when none could be made.
struct GatewayBucketClient {
  GatewayBucketClient(const char* program, const std::string& endpoint, const std::string& bucket) {
    sandbox.UseTransport(nullptr);
    client = PairedBucketClient(program, store, manager, bucket, endpoint);
  }
  test::S3ClientSandbox sandbox;
  test::CredentialStoreFixture store;
  S3ClientManager manager;
  std::shared_ptr<S3Client> client;
};

// An S3 file system over a metadata store of its own in a temporary folder,
// as a program under preload has one.
struct StoreFileSystem {
  test::TempDir storeDir;
  int status = DB_NOTSTARTED;
  SharePersist store{storeDir.path(), &status};
  S3CachedMetadata cache{"", 0, &store};
  S3ClientFS fs{&cache};
};

}  // namespace tavo::bench
