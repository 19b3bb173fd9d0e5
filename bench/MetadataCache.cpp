// A cloud's metadata cache over a folder of 10,000 objects: S3 on a RADOS
// gateway started for the run, through the request-counting proxy
// (bench_MetadataCache [s3]), GCS on the loopback GCS server, which
// counts its listings (bench_MetadataCache gs), or Azure on azurite
// through the request-counting proxy (bench_MetadataCache az). Prints:
//   - one paged LIST of the folder against the cache's cold
//     GetDirEntriesWithFetch of it (ratio LIST / cold, goal >= 0.6);
//   - the warm ListDirectory plus GetStatInfo of every entry against 0.1 s
//     (goal < 1);
//   - that warm pass in a forked process with its own cache, client and
//     store handle, and the requests it made (goal 0).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "clientfs/FileAttrib.h"
#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "metacache/AZCachedMetadata.h"
#include "metacache/GSCachedMetadata.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/GcsServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3ClientSandbox.h"
#include "tests/support/S3Servers.h"

using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

// The uploads, the direct GCS and Azure listings, the cold listing and WarmPass all count against
// this number. The printed label spells out 10,000 by itself, so the two change together.
constexpr int kObjects = 10000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> BigKeys() {
  std::vector<std::string> keys;
  // Starting at 100000 keeps the numbers six digits wide, big/k100000 to big/k109999, so the order
  // of creation is also the byte order of the names.
  for (int i = 0; i < kObjects; ++i) keys.push_back("big/k" + std::to_string(100000 + i));
  return keys;
}

// Runs put for every key on 16 threads; false when any failed.
bool PutAll(const std::vector<std::string>& keys, const std::function<bool(const std::string&)>& put) {
  // The writers share this counter: each next++ hands an index to one thread, so no key is put
  // twice. Each thread stops at its first index past the end, which leaves the counter 16 above
  // the key count.
  std::atomic<size_t> next{0};
  // Goes from true to false and never back. A failed put does not stop the other writers, so the
  // remaining keys are still tried.
  std::atomic<bool> ok{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 16; ++t)
    writers.emplace_back([&] {
      for (size_t i; (i = next++) < keys.size();)
        if (!put(keys[i])) ok = false;
    });
  // The threads hold references to next, ok, keys and put, so they must end before this function
  // reads ok and returns.
  for (auto& t : writers) t.join();
  return ok;
}

// The warm pass: the folder's entries and a stat of each; -1 on a miss.
template <class Cache, class Client>
int WarmPass(Cache& cache, const std::shared_ptr<Client>& client, const std::string& folder) {
  DirEntryList entries;
  // A listing that is short by even one entry counts as a miss. The pass cannot tell whether an
  // answer cost a request, which is why MeasureCache also compares request counts.
  if (cache.ListDirectory(folder, &entries, client, false) != kObjects) return -1;
  // Entry names are relative to the folder, and folder ends in a slash, so big/ and k100000 join
  // into the full path.
  for (const auto& e : entries)
    if (!cache.GetStatInfo(folder + e->name, client, 0).record) return -1;
  return 0;
}

// ListObjectsV2 and HeadObject requests in the proxy's log.
int ListAndHeadRequests(test::FaultProxy& proxy) {
  // Covers the whole log, earlier phases included, so a caller that wants one phase subtracts a
  // count taken before it.
  int n = 0;
  for (const auto& r : nlohmann::json::parse(proxy.RequestLog())) {
    const std::string method = r["method"];
    const std::string query = r["query"];
    const std::string path = r["path"];
    // The search starts at 1 to skip the leading slash. /bench/big/k100000 has a second slash and
    // counts as an object; /bench has none and /bench/ ends in one, so requests on the bucket
    // itself stay out. An empty path fails the first test, so back() is not reached.
    const bool objectPath = path.find('/', 1) != std::string::npos && path.back() != '/';
    if ((method == "GET" && query.find("list-type=2") != std::string::npos) || (method == "HEAD" && objectPath)) ++n;
  }
  return n;
}

// List Blobs and Get Blob Properties requests in the proxy's log (not the
// container's own properties, which a new client reads for its modes).
int AzListAndHeadRequests(test::FaultProxy& proxy) {
  int n = 0;
  for (const auto& r : nlohmann::json::parse(proxy.RequestLog())) {
    const std::string method = r["method"];
    const std::string query = r["query"];
    // Both the listing and the container's own properties carry restype=container. A GET therefore
    // needs it together with comp=list, while a HEAD counts when it is absent.
    const bool containerLevel = query.find("restype=container") != std::string::npos;
    if ((method == "GET" && containerLevel && query.find("comp=list") != std::string::npos) ||
        (method == "HEAD" && !containerLevel))
      ++n;
  }
  return n;
}

// The cold listing against one paged LIST, the warm pass, and the warm pass
// in a forked process with its own cache, client and store handle;
// requests() counts the listing requests the server saw.
template <class Cache, class Client>
int MeasureCache(double listSeconds, const std::string& root, const std::function<std::shared_ptr<Client>()>& lookup,
                 const std::function<void()>& inChild, const std::function<int()>& requests) {
  const std::string folder = root + "big/";
  // Fetched before any clock starts, so making the client is not part of the cold time.
  std::shared_ptr<Client> client = lookup();
  if (!client) return 1;
  // Declared ahead of the store so that it is destroyed after it; the forked process opens the
  // same folder by this path.
  test::TempDir storeDir;
  int status = DB_NOTSTARTED;
  SharePersist store(storeDir.path(), &status);
  Cache cache("", 0, &store);
  auto t0 = Clock::now();
  // Has to be the first use of the new, empty store. It also fills that store for both warm passes
  // below.
  DirEntriesResult cold = cache.GetDirEntriesWithFetch(folder, client, 0);
  const double coldSeconds = Seconds(Clock::now() - t0);
  // A partial listing would be quicker and make the ratio look better, so a wrong count ends the
  // run before any figure is printed.
  if (cold.entries.size() != static_cast<size_t>(kObjects)) {
    std::fprintf(stderr, "cold listing gave %zu entries\n", cold.entries.size());
    return 1;
  }
  std::printf("%-52s %8.3f s\n", "one paged LIST of 10,000 objects", listSeconds);
  // Higher is better here, unlike the warm ratios: a LIST of 0.6 s against a cold pass of 1.0 s
  // gives 0.60 and just meets the goal.
  std::printf("%-52s %8.3f s  ratio LIST/cold %.2f (goal >= 0.6)\n", "cold GetDirEntriesWithFetch", coldSeconds,
              listSeconds / coldSeconds);

  t0 = Clock::now();
  if (WarmPass(cache, client, folder) != 0) return 1;
  const double warmSeconds = Seconds(Clock::now() - t0);
  std::printf("%-52s %8.3f s  ratio to 0.1 s %.2f (goal < 1)\n", "warm ListDirectory + GetStatInfo of each",
              warmSeconds, warmSeconds / 0.1);

  // Taken after the parent's own warm pass and before the fork, so the difference printed at the
  // end belongs to the child.
  const int before = requests();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    // Must precede the child's lookup(), which goes to the same client manager that this call
    // deals with after the fork.
    inChild();
    int childStatus = DB_NOTSTARTED;
    // A second handle on the folder the parent filled. The child's cache is new, so what it knows
    // of the listing has to come through this store.
    SharePersist childStore(storeDir.path(), &childStatus);
    Cache childCache("", 0, &childStore);
    std::shared_ptr<Client> childClient = lookup();
    // Starts once the store is open and the client exists, so the child's figure covers the pass
    // alone, like the parent's.
    const auto start = Clock::now();
    const int rc = childClient ? WarmPass(childCache, childClient, folder) : -1;
    const double seconds = Seconds(Clock::now() - start);
    if (write(pipeFds[1], &seconds, sizeof seconds) != sizeof seconds) _exit(2);
    // _exit skips destructors and stdio flushing. The child thus leaves the inherited server and
    // temporary folder to the parent and does not print the parent's buffered lines a second time.
    _exit(rc == 0 ? 0 : 1);
  }
  double childSeconds = -1;
  if (read(pipeFds[0], &childSeconds, sizeof childSeconds) != sizeof childSeconds) childSeconds = -1;
  int wstatus = 0;
  // The child has ended when this returns, so the later requests() call comes after everything it
  // sent.
  waitpid(pid, &wstatus, 0);
  // The exit code has meaning only after a normal exit, hence the order of the tests. Death by
  // signal, a warm miss (1) and a failed pipe write (2) all end the run alike.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::fprintf(stderr, "the forked warm pass failed\n");
    return 1;
  }
  std::printf("%-52s %8.3f s  ratio to 0.1 s %.2f, listing requests %d (goal 0)\n",
              "warm pass in a forked process", childSeconds, childSeconds / 0.1, requests() - before);
  return 0;
}

// Uploads and times the plain listing through a direct protocol client, then leaves the cache side
// to MeasureCache, whose client comes from GSClientManager.
int RunGs() {
  std::string why;
  test::GcsServer server;
  if (!server.Start(&why)) {
    std::fprintf(stderr, "bench_MetadataCache: the GCS server did not start: %s\n", why.c_str());
    return 1;
  }
  test::ScopedEnvironment env;
  env.Set("TAVO_CLOUD_SPEEDUP", "off");  // only the measured calls send requests
  // The environment has to be set before MeasureCache looks up its client.
  env.Set(gs::kStorageEndpointEnv, server.endpoint().c_str());
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", server.keyFile().c_str());
  test::CredentialStoreFixture creds;
  const std::string bucket = "bench";
  if (!server.CreateBucket(bucket)) return 1;
  gs::GsProtocolClient direct(server.ClientConfig());
  const bool put = PutAll(BigKeys(), [&](const std::string& key) {
    gs::InsertObjectRequest insert;
    insert.bucket = bucket;
    insert.name = key;
    insert.body = std::make_shared<http::StringBody>("x");
    return direct.InsertObject(insert).ok();
  });
  if (!put) return bench::LegFailed("bench_MetadataCache", "upload");

  gs::ListObjectsRequest request;
  request.bucket = bucket;
  request.prefix = "big/";
  request.delimiter = "/";
  auto t0 = Clock::now();
  gs::ObjectListReader reader(direct, request);
  gs::ListEntry entry;
  // Counts objects and not other entry kinds. The loop does not learn why Next() stopped, so the
  // comparison with kObjects is what catches a listing cut short.
  int listed = 0;
  while (reader.Next(&entry)) listed += entry.kind == gs::ListEntry::Object;
  const double listSeconds = Seconds(Clock::now() - t0);
  if (listed != kObjects) return bench::LegFailed("bench_MetadataCache", "LIST");
  const std::string root = "gs://" + bucket + "/";
  // The lambdas refer to locals of this function, which is fine because MeasureCache calls them
  // before it returns. The count here is of listings alone, whereas the S3 and Azure counts
  // include HEAD requests.
  return MeasureCache<GSCachedMetadata, GSClient>(
      listSeconds, root, [&] { return GetClient<GSClient>(GSClientManager::Inst(), root, false); },
      [] { GSClientManager::ForgetAfterFork(); }, [&] { return server.Stat("lists"); });
}

// azurite with Shared Key through the proxy; the paged List Blobs goes to
// azurite directly.
int RunAz() {
  std::string why;
  test::AzuriteServer server;
  if (!server.Start(&why)) {
    std::fprintf(stderr, "bench_MetadataCache: azurite did not start: %s\n", why.c_str());
    return 1;
  }
  test::FaultProxy proxy;
  if (!proxy.Start(server.port(), &why)) {
    std::fprintf(stderr, "bench_MetadataCache: %s\n", why.c_str());
    return 1;
  }
  test::ScopedEnvironment env;
  env.Set("TAVO_CLOUD_SPEEDUP", "off");  // only the measured calls send requests
  // The cache's client goes through the proxy, while direct talks to the server, so the 10,000
  // uploads stay out of the counted log.
  env.Set(az::kEndpointOverrideEnv, proxy.endpoint().c_str());
  env.Set("AZURE_STORAGE_ACCOUNT", test::kAzuriteAccount);
  env.Set("AZURE_STORAGE_ACCESS_KEY", test::kAzuriteKey);
  test::CredentialStoreFixture creds;
  const std::string container = "bench";
  az::AzClientConfig config = server.ClientConfig();
  // Matches the 16 threads of PutAll, one connection for each.
  config.transport.maxConnections = 16;
  az::AzBlobClient direct(config);
  if (!direct.CreateContainer(container).ok()) return bench::LegFailed("bench_MetadataCache", "container");
  const bool put = PutAll(BigKeys(), [&](const std::string& key) {
    az::PutBlobRequest blob;
    blob.container = container;
    blob.blob = key;
    blob.body = std::make_shared<http::StringBody>("x");
    return direct.PutBlob(blob).ok();
  });
  if (!put) return bench::LegFailed("bench_MetadataCache", "upload");

  az::ListBlobsRequest request;
  request.container = container;
  request.prefix = "big/";
  request.delimiter = "/";
  int listed = 0;
  auto t0 = Clock::now();
  // The first request carries an empty marker and each later one the marker of the page before; an
  // empty nextMarker ends the loop. With pages of 5,000 blobs, 10,000 would take two rounds.
  do {
    auto page = direct.ListBlobs(request);
    if (!page.ok()) return bench::LegFailed("bench_MetadataCache", "List Blobs");
    listed += static_cast<int>(page.value().blobs.size());
    request.marker = page.value().nextMarker;
  } while (!request.marker.empty());
  const double listSeconds = Seconds(Clock::now() - t0);
  if (listed != kObjects) return bench::LegFailed("bench_MetadataCache", "List Blobs");
  // Azure paths name the account ahead of the container, unlike the gs and s3 roots.
  const std::string root = std::string("az://") + test::kAzuriteAccount + "/" + container + "/";
  return MeasureCache<AZCachedMetadata, AZClient>(
      listSeconds, root, [&] { return GetClient<AZClient>(AZClientManager::Inst(), root, false); },
      [] { AZClientManager::ForgetAfterFork(); }, [&] { return AzListAndHeadRequests(proxy); });
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument, or none, falls through to the S3 run below.
  if (argc > 1 && std::string(argv[1]) == "gs") return RunGs();
  if (argc > 1 && std::string(argv[1]) == "az") return RunAz();
  std::string why;
  auto gateway = tavo::bench::StartGateway("bench_MetadataCache");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  test::FaultProxy proxy;
  if (!proxy.Start(rgw.port(), &why)) {
    std::fprintf(stderr, "bench_MetadataCache: %s\n", why.c_str());
    return 1;
  }
  test::S3ClientSandbox sandbox;
  sandbox.UseTransport(nullptr);
  test::ScopedEnvironment env;
  env.Set("TAVO_CLOUD_SPEEDUP", "off");  // only the measured calls send requests
  test::CredentialStoreFixture creds;
  s3::S3ProtocolClient direct(rgw.ClientConfig());
  const std::string bucket = test::UniqueBucketName("bench");
  if (!direct.CreateBucket(bucket).ok() || !test::PutObjects(direct, bucket, BigKeys(), 16, "x")) return 1;

  // Ties the bucket to the proxy's endpoint, so it must come before GetClient; direct keeps using
  // the gateway itself.
  bench::PairWithTestKeys(creds, bucket, proxy.endpoint(), "posix = false\n");
  const std::string root = "s3://" + bucket + "/";
  std::shared_ptr<S3Client> client = GetClient<S3Client>(S3ClientManager::Inst(), root, false);
  if (!client) return 1;

  ListInfo info;
  info.prefix = "big/";
  info.schemePrefix = "s3://";
  info.uri.bucket = bucket;
  info.uri.prefix = "big/";
  info.uri.scheme = "s3";
  std::atomic<uint32_t> state{0};
  CloudList::RecordList listed;
  auto t0 = Clock::now();
  // Unlike the other two runs, this LIST uses the client looked up for the proxied bucket. Its
  // requests come before MeasureCache takes its starting count, so they do not show in the child's
  // figure.
  S3ClientListing::S3SequentialList(state, client, listed, info, "");
  const double listSeconds = Seconds(Clock::now() - t0);

  return MeasureCache<S3CachedMetadata, S3Client>(
      listSeconds, root, [&] { return GetClient<S3Client>(S3ClientManager::Inst(), root, false); },
      [] { S3ClientManagerDropInChild(); }, [&] { return ListAndHeadRequests(proxy); });
}
