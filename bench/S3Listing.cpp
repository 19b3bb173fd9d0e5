// S3 directory listing against a RADOS gateway started for the run: a
// directory of 10,000 objects whose names start with 60 different
// characters, then one of 10,000 names that all start with "f" (one key
// range holds everything). Prints S3ParallelList and S3SequentialList as
// the ratio of one paged LIST's time (the protocol client's own page loop
// over the same directory) to theirs: the best of fifteen rounds, each round
// running the three in turn so that a busy machine slows them alike.
// Above 1.0 is faster than the paged LIST. Then `ls -l` of the spread
// directory under preload: cold (a new process over a new metadata store,
// best of three, goal at least 0.6 of the paged LIST) and warm (a second
// process over the store the first one filled, goal under 0.1 s), and a
// cold `find` of it. The gateway's own request counter (its "req" perf
// counter, read through its admin socket) gives the requests of every
// run; with background refreshes off, a cold `find` must send what a cold
// `ls -l` sends: one listing of the folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchCommands.h"
#include "bench/BenchSupport.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kObjects = 10000;
constexpr int kRounds = 15;

bool Populate(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& prefix,
              const std::function<std::string(int)>& name) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 32;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kObjects; i += kThreads) {
        s3::PutObjectRequest r;
        r.bucket = bucket;
        r.key = prefix + name(i);
        r.body = std::make_shared<http::StringBody>("");
        if (!client.PutObject(r).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures) std::fprintf(stderr, "bench_S3Listing: %d uploads failed\n", failures.load());
  return failures == 0;
}

// One timed listing, in seconds; the listing returns how many entries it
// saw.
double Time(const char* what, const std::function<size_t()>& list) {
  auto t0 = Clock::now();
  size_t entries = list();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (entries < kObjects) std::fprintf(stderr, "bench_S3Listing: %s saw %zu entries\n", what, entries);
  return seconds;
}

// The requests the gateway has served so far (its "req" perf counter);
// -1 when its admin socket does not answer.
long GatewayRequests(const test::RadosGateway& rgw) {
  int status = 0;
  const std::string dump = test::RunCommand("timeout 20 ceph --admin-daemon '" + rgw.folder() +
                                                "/run/client.rgw.a.asok' perf dump 2>/dev/null",
                                            &status);
  if (status != 0) return -1;
  const nlohmann::json counters = nlohmann::json::parse(dump, nullptr, false);
  if (counters.is_discarded() || !counters.contains("rgw")) return -1;
  return counters["rgw"].value("req", -1L);
}

// Returns the best time of one paged LIST.
double Compare(const std::shared_ptr<S3Client>& client, s3::S3ProtocolClient& raw, const std::string& bucket,
             const std::string& prefix, const char* label, size_t* pagesOut = nullptr) {
  CLOUDURI at;
  at.bucket = bucket;
  at.prefix = prefix;
  at.scheme = "s3";
  ListInfo info;
  info.prefix = prefix;
  info.schemePrefix = "s3://";
  info.uri = at;

  size_t pages = 0;
  auto paged = [&] {
    size_t entries = 0;
    pages = 0;
    s3::ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.delimiter = "/";
    do {
      auto page = raw.ListObjectsV2(request);
      if (!page.ok()) return entries;
      ++pages;
      entries += page.value().objects.size() + page.value().commonPrefixes.size();
      request.continuationToken = page.value().nextContinuationToken;
    } while (!request.continuationToken.empty());
    return entries;
  };
  auto parallel = [&] {
    std::atomic<uint32_t> state{0};
    CloudList::RecordList records;
    S3ClientListing::S3ParallelList(state, client, at, records, 0);
    return records.size() - 1;
  };
  auto sequential = [&] {
    std::atomic<uint32_t> state{0};
    CloudList::RecordList records;
    S3ClientListing::S3SequentialList(state, client, records, info, "");
    return records.size() - 1;
  };
  double bestPaged = 1e9, bestParallel = 1e9, bestSequential = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    bestPaged = std::min(bestPaged, Time("paged LIST", paged));
    bestParallel = std::min(bestParallel, Time("S3ParallelList", parallel));
    bestSequential = std::min(bestSequential, Time("S3SequentialList", sequential));
  }
  std::printf("%s\n", label);
  std::printf("  one paged LIST      %8.3f s   %zu pages\n", bestPaged, pages);
  std::printf("  S3ParallelList      %8.3f s   ratio %.2f (goal >= 1.0)\n", bestParallel, bestPaged / bestParallel);
  std::printf("  S3SequentialList    %8.3f s   ratio %.2f (goal >= 0.95)\n", bestSequential,
              bestPaged / bestSequential);
  if (pagesOut) *pagesOut = pages;
  return bestPaged;
}

// One run of a command under preload with its metadata store in
// storeFolder: its seconds (negative when it fails) and the requests the
// gateway served meanwhile (-1 when unknown).
struct Run {
  double seconds = -1;
  long requests = -1;
};

Run RunUnderPreload(const test::RadosGateway& rgw, const std::string& credentials, const std::string& storeFolder,
                    const std::string& command, const std::string& environment = "") {
  const std::string line = environment + " TAVO_CREDENTIALS='" + credentials + "' LD_PRELOAD='" + TAVO_BINARY_DIR +
                           "/preload.so' TAVO_OPTIONS='+debugtest cachehome=" + storeFolder + "/' " + command +
                           " > /dev/null";
  Run run;
  const long before = GatewayRequests(rgw);
  const double t0 = bench::Now();
  if (std::system(line.c_str()) != 0) return run;
  run.seconds = bench::Now() - t0;
  const long after = GatewayRequests(rgw);
  if (before >= 0 && after >= 0) run.requests = after - before;
  return run;
}

// A fresh folder for a metadata store; empty when none could be made. It
// lies in /dev/shm, where preload keeps its store by default: on a disk
// every commit of the store is synced, which a default store never waits
// for.
std::string NewStoreFolder() {
  std::string folder = "/dev/shm/tavo-bench-XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
}

void RemoveFolder(const std::string& folder) { (void)std::system(("rm -rf --one-file-system '" + folder + "'").c_str()); }

// The cold and warm `ls -l` figures against the paged LIST of the same
// directory, a cold `find`, and the requests of each.
bool CompareLongListing(const test::RadosGateway& rgw, const std::string& credentials, const std::string& uri,
                        double paged, size_t pages) {
  Run cold{1e9, -1}, warm{1e9, -1}, find{1e9, -1};
  for (int round = 0; round < 3; ++round) {
    const std::string folder = NewStoreFolder();
    if (folder.empty()) return false;
    const Run first = RunUnderPreload(rgw, credentials, folder, "ls -l " + uri);
    const Run second = RunUnderPreload(rgw, credentials, folder, "ls -l " + uri);
    RemoveFolder(folder);
    const std::string other = NewStoreFolder();
    if (other.empty()) return false;
    const Run walk = RunUnderPreload(rgw, credentials, other, "find " + uri);
    RemoveFolder(other);
    if (first.seconds < 0 || second.seconds < 0 || walk.seconds < 0) {
      std::fprintf(stderr, "bench_S3Listing: ls -l or find of %s failed under preload\n", uri.c_str());
      return false;
    }
    if (first.seconds < cold.seconds) cold = first;
    if (second.seconds < warm.seconds) warm = second;
    if (walk.seconds < find.seconds) find = walk;
  }
  // The listing's own requests: no background refresh adds its pages.
  Run lsPages, findPages;
  for (const char* program : {"ls -l ", "find "}) {
    const std::string folder = NewStoreFolder();
    if (folder.empty()) return false;
    (program[0] == 'l' ? lsPages : findPages) =
        RunUnderPreload(rgw, credentials, folder, program + uri, "TAVO_CLOUD_SPEEDUP=off");
    RemoveFolder(folder);
  }
  std::printf("ls -l of the 10,000 objects under preload (%s; the paged LIST sends %zu requests)\n", uri.c_str(),
              pages);
  std::printf("  cold (new store)    %8.3f s   ratio %.2f (goal >= 0.6)   %ld requests\n", cold.seconds,
              paged / cold.seconds, cold.requests);
  std::printf("  warm (second run)   %8.3f s   (goal < 0.1 s)        %ld requests\n", warm.seconds, warm.requests);
  std::printf("  find (new store)    %8.3f s   ratio %.2f              %ld requests\n", find.seconds,
              paged / find.seconds, find.requests);
  std::printf("  without background refreshes: ls -l %ld requests, find %ld (goal: equal)\n", lsPages.requests,
              findPages.requests);
  return true;
}

}  // namespace

int main() {
  auto gateway = tavo::bench::StartGateway("bench_S3Listing");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig cfg = rgw.ClientConfig();
  cfg.transport.maxConnections = 32;
  s3::S3ProtocolClient raw(cfg);
  const std::string bucket = test::UniqueBucketName("bench");
  if (!raw.CreateBucket(bucket).ok()) return 1;

  const std::string firsts = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";  // 60
  std::printf("uploading %d + %d objects...\n", kObjects, kObjects);
  if (!Populate(raw, bucket, "spread/", [&](int i) { return firsts[i % firsts.size()] + std::to_string(i); }))
    return 1;
  if (!Populate(raw, bucket, "f/", [](int i) { return "f" + std::to_string(i); })) return 1;

  // The bucket's client as the core builds it, from a paired credential file.
  bench::GatewayBucketClient lookup("bench_S3Listing", rgw.endpoint(), bucket);
  std::shared_ptr<S3Client> client = lookup.client;
  if (!client) return 1;

  size_t pages = 0;
  double paged = Compare(client, raw, bucket, "spread/", "10,000 objects over 60 first characters", &pages);
  Compare(client, raw, bucket, "f/", "10,000 objects all starting with \"f\"");
  // The folder as a program names it, without the trailing "/": its first
  // stat lists it as a folder and probes it as a file.
  return CompareLongListing(rgw, lookup.store.StoreFolder(), "s3://" + bucket + "/spread", paged, pages) ? 0 : 1;
}
