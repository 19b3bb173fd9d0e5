// Helpers shared by the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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
inline std::unique_ptr<test::RadosGateway> StartGateway(
    const char* program, uint64_t storeBytes = test::RadosGateway::kDefaultStoreBytes) {
  std::string why;
  std::printf("starting the RADOS gateway...\n");
  std::unique_ptr<test::RadosGateway> rgw = test::StartRadosGateway(&why, 3, storeBytes);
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

// Pairs bucket in store with a credential file for the test keys at
// endpoint, with extraLines (each ending in a line end) added.
inline void PairWithTestKeys(test::CredentialStoreFixture& store, const std::string& bucket,
                             const std::string& endpoint, const std::string& extraLines = "") {
  test::PairingFields fields;
  fields.credpath = store.ImportCredentialFile(
      "s3", bucket,
      std::string("aws_access_key_id = ") + test::kTestAccessKey + "\naws_secret_access_key = " +
          test::kTestSecretKey + "\nendpoint = " + endpoint + "\npathstyle\n" + extraLines);
  store.PairBucket("s3", bucket, fields);
}

// The bucket's client from manager, paired in store with a credential file
// for the test keys at endpoint; null after a line on standard error.
inline std::shared_ptr<S3Client> PairedBucketClient(const char* program, test::CredentialStoreFixture& store,
                                                    S3ClientManager& manager, const std::string& bucket,
                                                    const std::string& endpoint) {
  PairWithTestKeys(store, bucket, endpoint);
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

// An S3 file system over a metadata store of its own in a temporary folder
// on /dev/shm, as a program under preload has one: a store on a disk syncs
// every commit, which no program under preload waits for, and made a tree
// move of small files twice as slow.
struct StoreFileSystem {
  test::TempDir storeDir{"/dev/shm"};
  int status = DB_NOTSTARTED;
  SharePersist store{storeDir.path(), &status};
  S3CachedMetadata cache{"", 0, &store};
  S3ClientFS fs{&cache};
};

// The curl tool's multipart upload of data as key: the parts as files,
// `ways` curl processes at a time, our client for the create and the
// completion. Seconds from the create to the completion, or -1.
inline double CurlMultipartUpload(s3::S3ProtocolClient& client, const test::RadosGateway& rgw,
                                  const std::string& bucket, const std::string& key, const std::string& data,
                                  uint64_t part, int ways) {
  using Clock = std::chrono::steady_clock;
  const int parts = static_cast<int>(data.size() / part);
  for (int i = 0; i < parts; ++i)
    std::ofstream(rgw.folder() + "/part" + std::to_string(i + 1), std::ios::binary)
        .write(data.data() + i * part, static_cast<std::streamsize>(part));
  auto t0 = Clock::now();
  auto created = client.CreateMultipartUpload({bucket, key, {}});
  if (!created.ok()) return -1;
  const std::string uploadId = created.value().uploadId;
  std::ostringstream command;
  // A part that takes a minute means a stalled server (a nearly full
  // in-memory store stops taking writes): the leg fails instead of hanging.
  command << "seq 1 " << parts << " | xargs -P " << ways << " -I{} curl -s -f --max-time 60 --aws-sigv4 aws:amz:us-east-1:s3"
          << " --user '" << test::kTestAccessKey << ":" << test::kTestSecretKey << "'"
          << " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " << rgw.folder() << "/part{} -o /dev/null"
          << " -w '{} %header{etag}\\n' '" << rgw.endpoint() << "/" << bucket << "/" << key << "?partNumber={}&uploadId="
          << uploadId << "'";
  int status = 0;
  std::string out = test::RunCommand(command.str(), &status);
  if (status != 0) return -1;
  s3::CompleteMultipartUploadRequest complete{bucket, key, uploadId, {}, false};
  std::istringstream lines(out);
  int number = 0;
  std::string etag;
  std::map<int, std::string> etags;
  while (lines >> number >> etag) etags[number] = etag;
  for (const auto& [n, e] : etags) complete.parts.push_back({n, e});
  if (static_cast<int>(complete.parts.size()) != parts || !client.CompleteMultipartUpload(complete).ok()) return -1;
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < parts; ++i) std::remove((rgw.folder() + "/part" + std::to_string(i + 1)).c_str());
  return seconds;
}

}  // namespace tavo::bench
