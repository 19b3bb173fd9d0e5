// `ls -l` of a 10,000-file folder of a POSIX bucket on a RADOS gateway
// started for the run, before and after a consolidation pass has merged
// its attribute objects: every file has been chmod'ed, so each holds an
// attribute object until the pass. The listing is the file system's own,
// called in process: readDir, then a stat of each name, by a file system
// over an empty store (cold) and again by the same one (warm).
//
// Prints, for each state, the cold and warm times and the requests the
// proxy saw (HEAD, GET of an object, LIST pages, LIST pages of the hidden
// folder); the pass's time and requests; and the ratio of one complete
// paged LIST of the folder to the consolidated cold listing (goal: at
// least 0.6), the warm time (goal: under 0.1 s) and the consolidated
// requests (goal: no HEAD, no GET, one LIST page of the hidden folder).
// The chmods, in a folder that nothing listed before, are timed with the
// CPU and the requests they take. The attribute worker writes them as
// partial consolidations, so the hidden folder holds few objects before
// the pass too; both counts are printed.
//
// With "gs", "az" or "both" (gs and az in one run) as its argument: the
// same folder in a POSIX bucket on the loopback GCS server or azurite, its
// files chmod'ed and the pass run by the cloud's file system in process,
// then the cold and warm listings beside one paged LIST through the
// protocol client (goals as above; no request counts).
//   bench_S3PosixListing [s3|gs|az|both (default s3)]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "bench/GsAzClouds.h"
#include "cloud/az/fs/AZClientFS.h"
#include "cloud/gs/fs/GSClientFS.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/SharePersist/SharePersist.h"
#include "consolidation/ConsolidationClock.h"
#include "metacache/AZCachedMetadata.h"
#include "metacache/GSCachedMetadata.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/TestEnv.h"
#include "upload/WriteCache.h"

using namespace tavo;

namespace {

constexpr const char* kProgram = "bench_S3PosixListing";
constexpr int kFiles = 10000;
constexpr uint64_t kPeriod = 3600;
constexpr uint64_t kOffset = 300;

// A file system over a store of its own, in a fresh folder.
template <class Cache = S3CachedMetadata, class Fs = S3ClientFS>
struct FileSystem {
  explicit FileSystem(const std::string& folder)
      : store(folder, &opened), cache("", 0, &store), fs(&cache) {}
  ~FileSystem() { fs.Shutdown(false); }
  int opened = DB_NOTSTARTED;
  SharePersist store;
  Cache cache;
  Fs fs;
};

bool Seed(s3::S3ProtocolClient& client, const std::string& bucket, const std::vector<std::string>& keys) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < keys.size(); i += 16) {
        s3::PutObjectRequest put;
        put.bucket = bucket;
        put.key = keys[i];
        put.body = std::make_shared<http::StringBody>("");
        if (!client.PutObject(put).ok()) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  return failures.load() == 0;
}

// readDir and a stat of each name; the names that answered.
int LongListing(RemoteClientFS& fs, const std::string& dir) {
  DirEntryList entries;
  if (fs.readDir(dir.c_str(), &entries, 0) != 0) return -1;
  int seen = 0;
  for (const auto& entry : entries) {
    if (entry->name == "." || entry->name == "..") continue;
    struct stat st;
    if (fs.stat((dir + "/" + entry->name).c_str(), &st, false, nullptr) == 0) ++seen;
  }
  return seen;
}

struct Requests {
  int heads = 0, gets = 0, lists = 0, hiddenLists = 0, puts = 0, deletes = 0, total = 0;
};

Requests CountRequests(test::FaultProxy& proxy) {
  Requests r;
  for (const auto& request : nlohmann::json::parse(proxy.RequestLog())) {
    const std::string method = request["method"];
    std::string query = request["query"];
    for (char& c : query) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++r.total;
    if (method == "HEAD") ++r.heads;
    if (method == "PUT") ++r.puts;
    if (method == "POST" && query.find("delete") != std::string::npos) ++r.deletes;
    if (method != "GET") continue;
    if (query.find("list-type") == std::string::npos) {
      ++r.gets;
      continue;
    }
    ++r.lists;
    if (query.find("prefix=big%2f.%f3%bb%be%80") != std::string::npos) ++r.hiddenLists;
  }
  return r;
}

struct Listing {
  double cold = 0, warm = 0;
  Requests coldRequests;
};

// A cold and a warm listing by a file system over an empty store.
bool ListFresh(test::FaultProxy& proxy, const std::string& dir, Listing& out) {
  test::TempDir folder;
  FileSystem<> reader(folder.path());
  proxy.ClearRequestLog();
  double start = bench::NowSeconds();
  const int cold = LongListing(reader.fs, dir);
  out.cold = bench::NowSeconds() - start;
  out.coldRequests = CountRequests(proxy);
  start = bench::NowSeconds();
  const int warm = LongListing(reader.fs, dir);
  out.warm = bench::NowSeconds() - start;
  if (cold == kFiles && warm == kFiles) return true;
  std::fprintf(stderr, "%s: listed %d then %d names, not %d\n", kProgram, cold, warm, kFiles);
  return false;
}

// The objects in the folder's hidden folder.
size_t HiddenObjects(s3::S3ProtocolClient& client, const std::string& bucket) {
  s3::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = "big/\x2E\xF3\xBB\xBE\x80/";
  size_t seen = 0;
  for (;;) {
    auto page = client.ListObjectsV2(request);
    if (!page.ok()) return 0;
    seen += page.value().objects.size();
    if (!page.value().isTruncated) return seen;
    request.continuationToken = page.value().nextContinuationToken;
  }
}

void Print(const char* what, const Listing& l) {
  const Requests& r = l.coldRequests;
  std::printf("%-16s cold %7.3f s  warm %7.3f s  requests: %d HEAD, %d GET, %d LIST pages (%d of its hidden folder)\n",
              what, l.cold, l.warm, r.heads, r.gets, r.lists, r.hiddenLists);
}

uint64_t WallSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The folder of kFiles chmod'ed files in a POSIX bucket of the cloud,
// consolidated by the file system Fs in process, listed cold and warm by
// fresh ones; false when a step failed.
template <class Cache, class Fs>
bool PosixListingOn(bench::Cloud& cloud) {
  const std::string bucket = cloud.NewBucket(true);
  if (bucket.empty()) return bench::Failed(kProgram, cloud, "bucket");
  std::printf("%s: putting %d objects...\n", cloud.Name(), kFiles);
  std::fflush(stdout);
  if (!cloud.Put(bucket, "big/", "") ||
      !bench::OnThreads(32, kFiles, [&](int i) { return cloud.Put(bucket, "big/f" + std::to_string(100000 + i), ""); }))
    return bench::Failed(kProgram, cloud, "put");
  cloud.UseInProcess();
  const std::string dir = cloud.Root(bucket) + "/big";
  test::TempDir writerFolder;
  FileSystem<Cache, Fs> writer(writerFolder.path());
  double start = bench::NowSeconds();
  for (int i = 0; i < kFiles; ++i) {
    NFSSetAttrib change;
    change.mode = 0640;
    if (!writer.fs.setAttr((dir + "/f" + std::to_string(100000 + i)).c_str(), change))
      return bench::Failed(kProgram, cloud, "chmod");
  }
  writer.fs.FlushPendingAttributes(0);
  if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
  std::printf("%s: chmod of %d files written in %.1f s\n", cloud.Name(), kFiles, bench::NowSeconds() - start);

  consolidation::FixedConsolidationClock clock(WallSeconds() + 2 * kPeriod);
  writer.fs.SetConsolidationClock(&clock);
  start = bench::NowSeconds();
  const bool passed = writer.fs.SetConsolidationSet(dir + "/", kPeriod, kOffset, nullptr);
  writer.fs.SetConsolidationClock(&consolidation::SystemConsolidationClock());
  if (!passed) return bench::Failed(kProgram, cloud, "consolidation pass");
  std::printf("%s: pass done in %.2f s\n", cloud.Name(), bench::NowSeconds() - start);

  double cold = 1e9, warm = 1e9;
  for (int round = 0; round < 3; ++round) {
    test::TempDir folder;
    FileSystem<Cache, Fs> reader(folder.path());
    start = bench::NowSeconds();
    const int first = LongListing(reader.fs, dir);
    const double middle = bench::NowSeconds();
    const int second = LongListing(reader.fs, dir);
    if (first != kFiles || second != kFiles) {
      std::fprintf(stderr, "%s: %s listed %d then %d names, not %d\n", kProgram, cloud.Name(), first, second, kFiles);
      return false;
    }
    cold = std::min(cold, middle - start);
    warm = std::min(warm, bench::NowSeconds() - middle);
  }
  double paged = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> names;
    size_t pages = 0;
    start = bench::NowSeconds();
    if (!cloud.List(bucket, "big/", "/", &names, &pages)) return bench::Failed(kProgram, cloud, "paged LIST");
    paged = std::min(paged, bench::NowSeconds() - start);
  }
  std::printf("%s: one paged LIST of the folder: %.3f s\n", cloud.Name(), paged);
  std::printf("%s: consolidated cold listing %.3f s, paged LIST / cold: %.2f (goal: at least 0.6)\n", cloud.Name(),
              cold, paged / cold);
  std::printf("%s: consolidated warm listing: %.3f s (goal: under 0.1 s)\n", cloud.Name(), warm);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = bench::CloudArgument(argc, argv, kProgram);
  if (which.empty()) return 2;
  if (which != "s3") {
    std::vector<std::unique_ptr<bench::Cloud>> clouds = bench::StartClouds(kProgram, which);
    if (clouds.empty()) return 1;
    test::SetEnv("TAVO_POSIX", "1", 1);
    int status = 0;
    for (auto& cloud : clouds) {
      const bool ok = cloud->Name() == std::string("gs") ? PosixListingOn<GSCachedMetadata, GSClientFS>(*cloud)
                                                         : PosixListingOn<AZCachedMetadata, AZClientFS>(*cloud);
      if (!ok) status = 1;
    }
    return status;
  }
  test::FaultProxy proxy;
  std::string why;
  // A loaded machine's first cluster now and then never gets its user.
  std::printf("starting the RADOS gateway...\n");
  const std::unique_ptr<test::RadosGateway> rgw = test::StartRadosGateway(&why);
  if (!rgw) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
  }
  if (!proxy.Start(rgw->port(), &why)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
  }
  auto direct = std::make_shared<s3::S3ProtocolClient>(rgw->ClientConfig());
  const std::string bucket = test::UniqueBucketName("bench");
  std::vector<std::string> keys = {"big/"};
  for (int i = 0; i < kFiles; ++i) keys.push_back("big/f" + std::to_string(100000 + i));
  if (!direct->CreateBucket(bucket).ok() || !Seed(*direct, bucket, keys)) {
    std::fprintf(stderr, "%s: seeding failed\n", kProgram);
    return 1;
  }

  test::S3ClientSandbox sandbox;
  sandbox.UseTransport(nullptr);
  test::CredentialStoreFixture store;
  bench::PairWithTestKeys(store, bucket, proxy.endpoint(), "posix = true\n");
  test::SetEnv("TAVO_POSIX", "1", 1);
  const std::string dir = "s3://" + bucket + "/big";

  test::TempDir writerFolder;
  FileSystem<> writer(writerFolder.path());
  proxy.ClearRequestLog();
  double start = bench::NowSeconds();
  const double startCpu = bench::CpuSeconds(RUSAGE_SELF);
  for (int i = 0; i < kFiles; ++i) {
    NFSSetAttrib change;
    change.mode = 0640;
    if (!writer.fs.setAttr((dir + "/" + keys[static_cast<size_t>(i) + 1].substr(4)).c_str(), change)) {
      std::fprintf(stderr, "%s: chmod failed\n", kProgram);
      return 1;
    }
  }
  writer.fs.FlushPendingAttributes(0);
  if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
  const Requests chmods = CountRequests(proxy);
  std::printf("chmod of %d files written in %.1f s (%.1f s CPU): %d requests (%d LIST pages, %d of the hidden "
              "folder; %d PUT)\n",
              kFiles, bench::NowSeconds() - start, bench::CpuSeconds(RUSAGE_SELF) - startCpu, chmods.total,
              chmods.lists, chmods.hiddenLists, chmods.puts);

  Listing before, after;
  if (!ListFresh(proxy, dir, before)) return 1;
  std::printf("hidden folder before the pass: %zu objects\n", HiddenObjects(*direct, bucket));
  Print("unconsolidated", before);

  consolidation::FixedConsolidationClock clock(WallSeconds() + 2 * kPeriod);
  writer.fs.SetConsolidationClock(&clock);
  proxy.ClearRequestLog();
  start = bench::NowSeconds();
  const bool passed = writer.fs.SetConsolidationSet(dir + "/", kPeriod, kOffset, nullptr);
  const double passSeconds = bench::NowSeconds() - start;
  const Requests pass = CountRequests(proxy);
  writer.fs.SetConsolidationClock(&consolidation::SystemConsolidationClock());
  std::printf("pass %s in %.2f s: %d requests (%d LIST pages, %d PUT, %d batch deletes)\n",
              passed ? "done" : "FAILED", passSeconds, pass.total, pass.lists, pass.puts, pass.deletes);
  if (!passed) return 1;

  if (!ListFresh(proxy, dir, after)) return 1;
  std::printf("hidden folder after the pass: %zu objects\n", HiddenObjects(*direct, bucket));
  Print("consolidated", after);

  const double list = bench::BestPagedListSeconds(*direct, bucket, "big/", 3, static_cast<size_t>(kFiles) + 1);
  if (list < 0) {
    std::fprintf(stderr, "%s: the paged LIST failed\n", kProgram);
    return 1;
  }
  std::printf("one paged LIST of the folder: %.3f s\n", list);
  std::printf("paged LIST / consolidated cold listing: %.2f (goal: at least 0.6)\n", list / after.cold);
  std::printf("consolidated warm listing: %.3f s (goal: under 0.1 s)\n", after.warm);
  std::printf("consolidated cold requests: %d HEAD, %d GET, %d LIST pages of the hidden folder (goal: 0, 0, 1)\n",
              after.coldRequests.heads, after.coldRequests.gets, after.coldRequests.hiddenLists);
  return 0;
}
