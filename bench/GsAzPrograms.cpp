// Programs under preload on gs:// and az://, against the loopback GCS
// server and azurite started for the run, both clouds in one run, each
// beside the protocol client or curl on the same server:
//   - `ls -l` of a folder of 10,000 objects whose names start with 60
//     different characters: cold (a new process over a new metadata store,
//     best of three) against one paged LIST of the folder through the
//     protocol client (goal: ratio at least 0.6), and warm (a second
//     process over the store the first one filled; goal under 0.1 s);
//   - GNU tar x of 2,000 files of 4 KiB in 20 folders into a plain bucket
//     until all 2,000 list, beside 64 threads inserting the same files
//     into another bucket until they list (goal: at most 2 x);
//   - cat of a 1 GiB object with TAVO_CLR_PREFETCH=1 against 32 curl
//     processes fetching its 8 MiB ranges (goal: at least 0.90), with the
//     cat's peak RSS (goal: at most 100 MB). The default reader's figures
//     follow; its goal waits for the read-ahead readers, as on S3.
// Both servers are single processes of Python or Node, so they bound the
// absolute rates; the ratios are the figures that matter.
//   bench_GsAzPrograms [gs|az|both (default both)] [MiB of the cat (default 1024)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCommands.h"
#include "bench/SmallFilesTree.h"
#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/gs/protocol/GsProtocolClient.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/GcsServer.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;
using namespace tavo::bench;

namespace {

constexpr const char* kProgram = "bench_GsAzPrograms";
constexpr int kObjects = 10000;
constexpr int kListRounds = 5;
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kRange = 8 * kMiB;
constexpr int kCurlProcesses = 32;

// One cloud's side of the run: its buckets paired in the credential store
// as tavomgr pairs them, the environment that points programs at its
// server, and the protocol client's calls the figures compare with.
class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual const char* Name() const = 0;
  // A new bucket (a container on Azure), paired; empty when refused.
  virtual std::string NewBucket() = 0;
  // The bucket's path as programs name it: "gs://b", "az://account/c".
  virtual std::string Root(const std::string& bucket) const = 0;
  // Assignments put before a command under preload.
  virtual std::string Environment() const = 0;
  virtual bool Put(const std::string& bucket, const std::string& key, const std::string& data) = 0;
  // One complete paged listing: the objects' names and the prefixes, and
  // the pages it took; false when a page failed.
  virtual bool List(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                    std::vector<std::string>* names, size_t* pages) = 0;
  // An object of `size` bytes, sent in kRange pieces.
  virtual bool PutLarge(const std::string& bucket, const std::string& key, uint64_t size) = 0;
  // A curl command line fetching [first, last] of the object.
  virtual std::string CurlRange(const std::string& bucket, const std::string& key, uint64_t first,
                                uint64_t last) const = 0;

  test::CredentialStoreFixture store;
};

// The n-th kRange piece of the large object.
std::string Piece(uint64_t n) { return test::Pattern(kRange, 100 + static_cast<unsigned>(n)); }

class GsCloud final : public Cloud {
 public:
  // False, with the reason on standard error, when the server did not start.
  bool Start() {
    std::string why;
    if (!server_.Start(&why)) {
      std::fprintf(stderr, "%s: the GCS server: %s\n", kProgram, why.c_str());
      return false;
    }
    auto credentials = gs::ServiceAccountCredentials::FromFile(server_.keyFile());
    if (!credentials.ok()) return false;
    auto authorization = credentials.value()->AuthorizationHeader(false);
    if (!authorization.ok()) return false;
    authorization_ = authorization.value();
    gs::GsClientConfig config = server_.ClientConfig(credentials.value());
    config.transport.maxConnections = kWays;
    client_ = std::make_unique<gs::GsProtocolClient>(config);
    return true;
  }
  const char* Name() const override { return "gs"; }
  std::string NewBucket() override {
    const std::string bucket = test::UniqueStoreName("bench");
    if (!server_.CreateBucket(bucket)) return "";
    test::PairingFields fields;
    fields.credpath = store.ImportCredentialFile("gs", bucket, test::ReadFileText(server_.keyFile()));
    fields.timestamp = "1700000000";
    store.PairBucket("gs", bucket, fields);
    return bucket;
  }
  std::string Root(const std::string& bucket) const override { return "gs://" + bucket; }
  std::string Environment() const override {
    return std::string(gs::kStorageEndpointEnv) + "='" + server_.endpoint() + "'";
  }
  bool Put(const std::string& bucket, const std::string& key, const std::string& data) override {
    gs::InsertObjectRequest insert;
    insert.bucket = bucket;
    insert.name = key;
    if (!data.empty()) insert.body = std::make_shared<http::StringBody>(data);
    return client_->InsertObject(insert).ok();
  }
  bool List(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
            std::vector<std::string>* names, size_t* pages) override {
    gs::ListObjectsRequest request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.delimiter = delimiter;
    names->clear();
    *pages = 0;
    do {
      auto page = client_->ListObjects(request);
      if (!page.ok()) return false;
      ++*pages;
      for (const auto& item : page.value().items) names->push_back(item.name);
      names->insert(names->end(), page.value().prefixes.begin(), page.value().prefixes.end());
      request.pageToken = page.value().nextPageToken;
    } while (!request.pageToken.empty());
    return true;
  }
  bool PutLarge(const std::string& bucket, const std::string& key, uint64_t size) override {
    gs::ResumableUploadRequest request;
    request.bucket = bucket;
    request.name = key;
    auto session = client_->StartResumableUpload(request);
    if (!session.ok()) return false;
    const uint64_t pieces = size / kRange;
    for (uint64_t n = 0; n + 1 < pieces; ++n)
      if (!client_->UploadChunk(session.value(), n * kRange, Piece(n).data(), kRange).ok()) return false;
    return client_->UploadFinalChunk(session.value(), (pieces - 1) * kRange, Piece(pieces - 1).data(), kRange, size)
        .ok();
  }
  std::string CurlRange(const std::string& bucket, const std::string& key, uint64_t first,
                        uint64_t last) const override {
    return "curl -s -f -o /dev/null -H 'Authorization: " + authorization_ + "' -r " + std::to_string(first) + "-" +
           std::to_string(last) + " '" + server_.endpoint() + "/storage/v1/b/" + bucket + "/o/" + key + "?alt=media'";
  }

 private:
  test::GcsServer server_;
  std::string authorization_;  // a token lasts an hour, longer than the run
  std::unique_ptr<gs::GsProtocolClient> client_;
};

class AzCloud final : public Cloud {
 public:
  bool Start() {
    std::string why;
    if (!server_.Start(&why)) {
      std::fprintf(stderr, "%s: azurite: %s\n", kProgram, why.c_str());
      return false;
    }
    az::AzClientConfig config = server_.ClientConfig();
    config.transport.maxConnections = kWays;
    client_ = std::make_unique<az::AzBlobClient>(config);
    sas_ = test::AccountSas(test::kAzuriteAccount, test::kAzuriteKey,
                            std::chrono::system_clock::now() + std::chrono::hours(4));
    return true;
  }
  const char* Name() const override { return "az"; }
  std::string NewBucket() override {
    const std::string container = test::UniqueStoreName("bench");
    if (!client_->CreateContainer(container).ok()) return "";
    store.PairSas(test::kAzuriteAccount, container, "1700000000", sas_);
    return container;
  }
  std::string Root(const std::string& container) const override {
    return std::string("az://") + test::kAzuriteAccount + "/" + container;
  }
  std::string Environment() const override {
    return std::string(az::kEndpointOverrideEnv) + "='" + server_.origin() + "'";
  }
  bool Put(const std::string& container, const std::string& key, const std::string& data) override {
    az::PutBlobRequest put;
    put.container = container;
    put.blob = key;
    if (!data.empty()) put.body = std::make_shared<http::StringBody>(data);
    return client_->PutBlob(put).ok();
  }
  bool List(const std::string& container, const std::string& prefix, const std::string& delimiter,
            std::vector<std::string>* names, size_t* pages) override {
    az::ListBlobsRequest request;
    request.container = container;
    request.prefix = prefix;
    request.delimiter = delimiter;
    names->clear();
    *pages = 0;
    do {
      auto page = client_->ListBlobs(request);
      if (!page.ok()) return false;
      ++*pages;
      for (const auto& blob : page.value().blobs) names->push_back(blob.name);
      names->insert(names->end(), page.value().prefixes.begin(), page.value().prefixes.end());
      request.marker = page.value().nextMarker;
    } while (!request.marker.empty());
    return true;
  }
  bool PutLarge(const std::string& container, const std::string& key, uint64_t size) override {
    az::PutBlockListRequest commit;
    commit.container = container;
    commit.blob = key;
    for (uint64_t n = 0; n < size / kRange; ++n) {
      const std::string data = Piece(n);
      az::PutBlockRequest block;
      block.container = container;
      block.blob = key;
      block.blockId = az::BlockIdFor(n);
      block.body = std::make_shared<http::BufferBody>(data.data(), data.size());
      if (!client_->PutBlock(block).ok()) return false;
      commit.blocks.push_back({az::BlockListType::Latest, block.blockId});
    }
    return client_->PutBlockList(commit).ok();
  }
  std::string CurlRange(const std::string& container, const std::string& key, uint64_t first,
                        uint64_t last) const override {
    return "curl -s -f -o /dev/null -H 'x-ms-version: " + std::string(az::kApiVersion) + "' -H 'x-ms-range: bytes=" +
           std::to_string(first) + "-" + std::to_string(last) + "' '" + server_.endpoint() + "/" + container + "/" +
           key + "?" + sas_ + "'";
  }

 private:
  test::AzuriteServer server_;
  std::unique_ptr<az::AzBlobClient> client_;
  std::string sas_;
};

// A leg failed, named on standard error: no ratio is given for it.
bool Failed(const Cloud& cloud, const char* leg) {
  (void)LegFailed(kProgram, std::string(cloud.Name()) + " " + leg);
  return false;
}

// Seconds of a command under preload over the given metadata store (empty:
// a fresh one); -1 when it failed.
double Timed(Cloud& cloud, const std::string& command, const std::string& storeFolder = "",
             const std::string& environment = "") {
  const double start = Now();
  if (!UnderPreloadWithStore(cloud.store.StoreFolder(), command, "", cloud.Environment() + " " + environment,
                             storeFolder))
    return -1;
  return Now() - start;
}

// A fresh folder for a metadata store; empty when none could be made.
std::string NewStoreFolder() {
  std::string folder = "/dev/shm/tavo-bench-XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
}

bool LongListing(Cloud& cloud) {
  const std::string bucket = cloud.NewBucket();
  if (bucket.empty()) return Failed(cloud, "bucket");
  const std::string firsts = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";  // 60
  std::printf("%s: putting %d objects...\n", cloud.Name(), kObjects);
  std::fflush(stdout);
  if (!OnThreads(32, kObjects, [&](int i) {
        return cloud.Put(bucket, "spread/" + std::string(1, firsts[i % firsts.size()]) + std::to_string(i), "");
      }))
    return Failed(cloud, "put");

  double paged = 1e9;
  size_t pages = 0;
  for (int round = 0; round < kListRounds; ++round) {
    std::vector<std::string> names;
    const double start = Now();
    if (!cloud.List(bucket, "spread/", "/", &names, &pages) || names.size() != static_cast<size_t>(kObjects))
      return Failed(cloud, "paged LIST");
    paged = std::min(paged, Now() - start);
  }
  // The folder as a program names it, without the trailing "/".
  const std::string command = "ls -l " + cloud.Root(bucket) + "/spread > /dev/null";
  double cold = 1e9, warm = 1e9;
  for (int round = 0; round < 3; ++round) {
    const std::string folder = NewStoreFolder();
    if (folder.empty()) return false;
    const double first = Timed(cloud, command, folder);
    const double second = Timed(cloud, command, folder);
    (void)std::system(("rm -rf '" + folder + "'").c_str());
    if (first < 0 || second < 0) return Failed(cloud, "ls -l");
    cold = std::min(cold, first);
    warm = std::min(warm, second);
  }
  std::printf("%s: ls -l of %d objects (%s/spread)\n", cloud.Name(), kObjects, cloud.Root(bucket).c_str());
  std::printf("  one paged LIST      %8.3f s   %zu pages\n", paged, pages);
  std::printf("  cold (new store)    %8.3f s   ratio %.2f (goal >= 0.6)\n", cold, paged / cold);
  std::printf("  warm (second run)   %8.3f s   (goal < 0.1 s)\n", warm);
  std::fflush(stdout);
  return true;
}

// Seconds until the bucket lists the tree's 2,000 files; -1 when it never did.
double UntilAllList(Cloud& cloud, const std::string& bucket, double start) {
  auto listed = [&] {
    std::vector<std::string> names;
    size_t pages = 0;
    return cloud.List(bucket, "small/", "", &names, &pages) ? TreeFiles(names) : -1;
  };
  return ListUntil(listed, bucket, kFiles) ? Now() - start : -1;
}

bool SmallFiles(Cloud& cloud, const std::string& tar) {
  const std::string untarred = cloud.NewBucket(), inserted = cloud.NewBucket();
  if (untarred.empty() || inserted.empty()) return Failed(cloud, "bucket");
  const std::string data = test::Pattern(kFileSize, 7);
  std::printf("%s: tar x of %d files of 4 KiB...\n", cloud.Name(), kFiles);
  std::fflush(stdout);
  // A plain bucket keeps no modes or times: tar is told to set neither.
  double start = Now();
  const double untar = Timed(cloud, "tar -xmf '" + tar + "' --no-same-permissions --no-same-owner -C " +
                                        cloud.Root(untarred) + "/") < 0
                           ? -1
                           : UntilAllList(cloud, untarred, start);
  start = Now();
  const double inserts = OnThreads(kWays, kFiles, [&](int i) { return cloud.Put(inserted, FileKey(i), data); })
                             ? UntilAllList(cloud, inserted, start)
                             : -1;
  if (untar < 0) return Failed(cloud, "tar x");
  if (inserts < 0) return Failed(cloud, "parallel inserts");
  std::printf("  %-54s %8.2f s\n", "tar x into a plain bucket until all list", untar);
  std::printf("  %-54s %8.2f s\n", "64 parallel inserts of the same files until all list", inserts);
  std::printf("  %-54s %8.2f  (goal: at most 2)\n", "ratio tar x / parallel inserts", untar / inserts);
  std::fflush(stdout);
  return true;
}

// A cat of the object under preload: its seconds (-1 on failure) and peak
// resident memory in MB, as /usr/bin/time measures the program.
struct CatRun {
  double seconds = -1;
  double peakMb = -1;
};

CatRun Cat(Cloud& cloud, const std::string& uri, const std::string& environment, const std::string& work) {
  const std::string peak = work + "/peak";
  CatRun run;
  run.seconds = Timed(cloud, "/usr/bin/time -f %M -o '" + peak + "' cat " + uri + " > /dev/null", "", environment);
  run.peakMb = std::atof(test::ReadFileText(peak).c_str()) / 1024.0;
  return run;
}

bool LargeRead(Cloud& cloud, uint64_t size, const std::string& work) {
  const std::string bucket = cloud.NewBucket();
  if (bucket.empty()) return Failed(cloud, "bucket");
  std::printf("%s: putting an object of %llu MiB...\n", cloud.Name(), static_cast<unsigned long long>(size / kMiB));
  std::fflush(stdout);
  if (!cloud.PutLarge(bucket, "big", size)) return Failed(cloud, "upload");

  auto curl = [&] {
    const double start = Now();
    const bool ok = OnThreads(kCurlProcesses, static_cast<int>(size / kRange), [&](int i) {
      int status = 0;
      const uint64_t first = static_cast<uint64_t>(i) * kRange;
      // The status says it all.
      (void)test::RunCommand(cloud.CurlRange(bucket, "big", first, first + kRange - 1), &status);
      return status == 0;
    });
    return ok ? Now() - start : -1;
  };
  // Alternating rounds, best of each: other work on the machine comes and goes.
  const std::string uri = cloud.Root(bucket) + "/big";
  double curlSeconds = 1e9;
  CatRun prefetch{1e9, 0}, standard{1e9, 0};
  for (int round = 0; round < 2; ++round) {
    const double c = curl();
    const CatRun p = Cat(cloud, uri, "TAVO_CLR_PREFETCH=1", work);
    const CatRun d = Cat(cloud, uri, "", work);
    if (c < 0) return Failed(cloud, "curl");
    if (p.seconds < 0 || d.seconds < 0) {
      // Once more with the log on, to say why.
      const std::string log = work + "/cat.log";
      (void)Cat(cloud, uri, std::string(p.seconds < 0 ? "TAVO_CLR_PREFETCH=1 " : "") + "TAVO_LOG='debug," + log + "'",
                work);
      (void)std::system(("grep -i -E 'error|fail|warn' '" + log + "' | tail -20 >&2").c_str());
      return Failed(cloud, p.seconds < 0 ? "cat (TAVO_CLR_PREFETCH=1)" : "cat (default reader)");
    }
    curlSeconds = std::min(curlSeconds, c);
    if (p.seconds < prefetch.seconds) prefetch = p;
    if (d.seconds < standard.seconds) standard = d;
  }
  auto rate = [&](double seconds) { return size / 1e6 / seconds; };
  std::printf("%s: cat of %llu MiB (%s)\n", cloud.Name(), static_cast<unsigned long long>(size / kMiB), uri.c_str());
  std::printf("  %-38s %8.1f MB/s\n", "32 curl processes of 8 MiB ranges", rate(curlSeconds));
  std::printf("  %-38s %8.1f MB/s   ratio %.2f (goal >= 0.90)   peak RSS %6.1f MB (goal <= 100)\n",
              "cat, TAVO_CLR_PREFETCH=1", rate(prefetch.seconds), curlSeconds / prefetch.seconds, prefetch.peakMb);
  std::printf("  %-38s %8.1f MB/s   ratio %.2f (no goal yet)      peak RSS %6.1f MB\n", "cat, default reader",
              rate(standard.seconds), curlSeconds / standard.seconds, standard.peakMb);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
  if (size < kRange || (which != "gs" && which != "az" && which != "both")) {
    std::fprintf(stderr, "usage: %s [gs|az|both] [MiB of the cat, at least 8]\n", kProgram);
    return 2;
  }
  test::TempDir work;
  const std::string tar = MakeSmallFilesTar(work.path());
  if (tar.empty()) return 1;

  std::vector<std::unique_ptr<Cloud>> clouds;
  if (which != "az") {
    auto gcs = std::make_unique<GsCloud>();
    if (!gcs->Start()) return 1;
    clouds.push_back(std::move(gcs));
  }
  if (which != "gs") {
    auto azurite = std::make_unique<AzCloud>();
    if (!azurite->Start()) return 1;
    clouds.push_back(std::move(azurite));
  }
  // A failed leg ends its cloud's run, not the other cloud's.
  int status = 0;
  for (auto& cloud : clouds)
    if (!LongListing(*cloud) || !SmallFiles(*cloud, tar) || !LargeRead(*cloud, size - size % kRange, work.path()))
      status = 1;
  return status;
}
