// The GCS and Azure sides of the benchmarks that run programs under
// preload on gs:// and az://: the loopback GCS server or azurite started
// for the run, buckets paired in a credential store as tavomgr pairs them,
// the environment that points programs at the server, and the protocol
// client's calls the figures compare with; and the small-files leg (tar x
// beside 64 parallel inserts) both clouds run. One thread drives a Cloud;
// its Put and List may be called from many.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

namespace tavo::bench {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kRange = 8 * kMiB;

// One cloud's side of the run: its buckets paired in the credential store
// as tavomgr pairs them, the environment that points programs at its
// server, and the protocol client's calls the figures compare with.
class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual const char* Name() const = 0;
  // A new bucket (a container on Azure), paired; with posix its labels
  // (the container's metadata) ask for POSIX attributes. Empty when refused.
  virtual std::string NewBucket(bool posix = false) = 0;
  // The bucket's path as programs name it: "gs://b", "az://account/c".
  virtual std::string Root(const std::string& bucket) const = 0;
  // Assignments put before a command under preload.
  virtual std::string Environment() const = 0;
  virtual bool Put(const std::string& bucket, const std::string& key, const std::string& data) = 0;
  // The requests the file system sends to write a small file, when they
  // are more than the one Put: their names, else null.
  virtual const char* SmallFileForm() const { return nullptr; }
  // A small file written with those requests.
  virtual bool PutAsWritten(const std::string& bucket, const std::string& key, const std::string& data) {
    return Put(bucket, key, data);
  }
  // One complete paged listing: the objects' names and the prefixes, and
  // the pages it took; false when a page failed.
  virtual bool List(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                    std::vector<std::string>* names, size_t* pages) = 0;
  // An object of `size` bytes, sent in kRange pieces.
  virtual bool PutLarge(const std::string& bucket, const std::string& key, uint64_t size) = 0;
  // The server's own move: one rewrite (Copy Blob, waited for) of the
  // object to the new name, then the delete of the old one.
  virtual bool CopyAndDelete(const std::string& bucket, const std::string& from, const std::string& to) = 0;
  // Points this process's own clients at the server and the store.
  virtual void UseInProcess() const = 0;
  // A curl command line fetching [first, last] of the object.
  virtual std::string CurlRange(const std::string& bucket, const std::string& key, uint64_t first,
                                uint64_t last) const = 0;

  test::CredentialStoreFixture store;
};

// The n-th kRange piece of the large object.
inline std::string Piece(uint64_t n) { return test::Pattern(kRange, 100 + static_cast<unsigned>(n)); }

class GsCloud final : public Cloud {
 public:
  // False, with the reason on standard error, when the server did not start.
  bool Start(const char* program) {
    std::string why;
    if (!server_.Start(&why)) {
      std::fprintf(stderr, "%s: the GCS server: %s\n", program, why.c_str());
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
  std::string NewBucket(bool posix) override {
    const std::string bucket = test::UniqueStoreName("bench");
    if (!server_.CreateBucket(bucket, posix ? R"({"tavoposix": "true"})" : "{}")) return "";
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
  void UseInProcess() const override {
    test::SetEnv(gs::kStorageEndpointEnv, server_.endpoint().c_str(), 1);
    test::SetEnv("TAVO_CREDENTIALS", store.StoreFolder().c_str(), 1);
  }
  bool CopyAndDelete(const std::string& bucket, const std::string& from, const std::string& to) override {
    gs::RewriteRequest rewrite;
    rewrite.sourceBucket = rewrite.destinationBucket = bucket;
    rewrite.sourceName = from;
    rewrite.destinationName = to;
    gs::DeleteObjectRequest remove;
    remove.bucket = bucket;
    remove.name = from;
    return client_->RewriteObject(rewrite).ok() && client_->DeleteObject(remove).ok();
  }
  std::string CurlRange(const std::string& bucket, const std::string& key, uint64_t first,
                        uint64_t last) const override {
    return "curl -s -f -o /dev/null -H 'Authorization: " + authorization_ + "' -r " + std::to_string(first) + "-" +
           std::to_string(last) + " '" + server_.endpoint() + "/storage/v1/b/" + bucket + "/o/" + key + "?alt=media'";
  }
  // The protocol client, the server's address and the header curl
  // authorizes with, for the upload benchmark's curl legs.
  gs::GsProtocolClient& Protocol() { return *client_; }
  std::string Endpoint() const { return server_.endpoint(); }
  std::string CurlAuthorization() const { return "-H 'Authorization: " + authorization_ + "'"; }

 private:
  test::GcsServer server_;
  std::string authorization_;  // a token lasts an hour, longer than the run
  std::unique_ptr<gs::GsProtocolClient> client_;
};

class AzCloud final : public Cloud {
 public:
  // tls: over https, with a certificate of its own that the clients trust.
  bool Start(const char* program, bool tls = false) {
    std::string why;
    if (!server_.Start(&why, tls)) {
      std::fprintf(stderr, "%s: azurite: %s\n", program, why.c_str());
      return false;
    }
    az::AzClientConfig config = server_.ClientConfig();
    config.transport.maxConnections = kWays;
    client_ = std::make_unique<az::AzBlobClient>(config);
    sas_ = test::AccountSas(test::kAzuriteAccount, test::kAzuriteKey,
                            std::chrono::system_clock::now() + std::chrono::hours(4));
    // The copy anchor authorises as the pairing does: azurite carries out
    // a key-signed copy without touching the data and a SAS one by copying it.
    config.accountKey.clear();
    config.sasToken = sas_;
    sasClient_ = std::make_unique<az::AzBlobClient>(config);
    return true;
  }
  const char* Name() const override { return "az"; }
  std::string NewBucket(bool posix) override {
    const std::string container = test::UniqueStoreName("bench");
    az::Metadata marks;
    if (posix) marks["tavoposix"] = "true";
    if (!client_->CreateContainer(container, marks).ok()) return "";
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
  // The upload commits even a one-part file as a block list.
  const char* SmallFileForm() const override { return "Put Block + Put Block List"; }
  bool PutAsWritten(const std::string& container, const std::string& key, const std::string& data) override {
    az::PutBlockRequest block;
    block.container = container;
    block.blob = key;
    block.blockId = az::BlockIdFor(0);
    block.body = std::make_shared<http::BufferBody>(data.data(), data.size());
    if (!client_->PutBlock(block).ok()) return false;
    az::PutBlockListRequest commit;
    commit.container = container;
    commit.blob = key;
    commit.blocks.push_back({az::BlockListType::Latest, block.blockId});
    return client_->PutBlockList(commit).ok();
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
  void UseInProcess() const override {
    test::SetEnv(az::kEndpointOverrideEnv, server_.origin().c_str(), 1);
    test::SetEnv("TAVO_CREDENTIALS", store.StoreFolder().c_str(), 1);
    if (server_.tls()) test::SetEnv("TAVO_CRT_PATH", server_.certificate().c_str(), 1);
  }
  bool CopyAndDelete(const std::string& container, const std::string& from, const std::string& to) override {
    az::CopyBlobRequest copy;
    copy.container = copy.sourceContainer = container;
    copy.blob = to;
    copy.sourceBlob = from;
    auto started = sasClient_->CopyBlob(copy);
    if (!started.ok()) return false;
    if (started.value().status != az::CopyStatus::Success &&
        !sasClient_->WaitForCopy(container, to, started.value()).ok())
      return false;
    return client_->DeleteBlob(container, from).ok();
  }
  std::string CurlRange(const std::string& container, const std::string& key, uint64_t first,
                        uint64_t last) const override {
    return "curl -s -f -o /dev/null -H 'x-ms-version: " + std::string(az::kApiVersion) + "' -H 'x-ms-range: bytes=" +
           std::to_string(first) + "-" + std::to_string(last) + "' '" + server_.endpoint() + "/" + container + "/" +
           key + "?" + sas_ + "'";
  }
  // The protocol client and a blob's address with the query (ending in
  // "&") and the SAS, for the upload benchmark's curl legs.
  az::AzBlobClient& Protocol() { return *client_; }
  // curl's options for trusting the server: its certificate when over https.
  std::string CurlTrust() const { return server_.tls() ? "--cacert '" + server_.certificate() + "' " : ""; }
  bool Tls() const { return server_.tls(); }
  std::string BlobUrl(const std::string& container, const std::string& key, const std::string& query) const {
    return server_.endpoint() + "/" + container + "/" + key + "?" + query + sas_;
  }

 private:
  test::AzuriteServer server_;
  std::unique_ptr<az::AzBlobClient> client_;
  std::unique_ptr<az::AzBlobClient> sasClient_;  // authorised as the pairing is
  std::string sas_;
};

// A leg failed, named on standard error: no ratio is given for it.
inline bool Failed(const char* program, const Cloud& cloud, const char* leg) {
  (void)LegFailed(program, std::string(cloud.Name()) + " " + leg);
  return false;
}

// Seconds of a command under preload over the given metadata store (empty:
// a fresh one); -1 when it failed.
inline double Timed(Cloud& cloud, const std::string& command, const std::string& storeFolder = "",
             const std::string& environment = "") {
  const double start = Now();
  if (!UnderPreloadWithStore(cloud.store.StoreFolder(), command, "", cloud.Environment() + " " + environment,
                             storeFolder))
    return -1;
  return Now() - start;
}

// A fresh folder for a metadata store; empty when none could be made.
inline std::string NewStoreFolder() {
  std::string folder = "/dev/shm/tavo-bench-XXXXXX";
  return mkdtemp(folder.data()) ? folder : std::string();
}

// Seconds until the bucket lists the tree's 2,000 files; -1 when it never did.
inline double UntilAllList(Cloud& cloud, const std::string& bucket, double start) {
  auto listed = [&] {
    std::vector<std::string> names;
    size_t pages = 0;
    return cloud.List(bucket, "small/", "", &names, &pages) ? TreeFiles(names) : -1;
  };
  return ListUntil(listed, bucket, kFiles) ? Now() - start : -1;
}

// tar x of the tree into a new bucket of untarCloud until all its files
// list, beside 64 threads inserting the same files into a new bucket of
// insertCloud (the same cloud, or one of the same kind on a server of its
// own); with posix into a POSIX bucket, where tar sets modes and times,
// else into a plain one. With formCloud, where the file system writes a
// small file with more requests than one Put, 64 threads also send the
// same files in that form to a bucket of formCloud: the least any writer
// of the file system's form could take.
inline bool SmallFiles(const char* program, Cloud& untarCloud, Cloud& insertCloud, const std::string& tar,
                       bool posix, Cloud* formCloud = nullptr) {
  const std::string untarred = untarCloud.NewBucket(posix), inserted = insertCloud.NewBucket();
  if (untarred.empty() || inserted.empty()) return Failed(program, untarCloud, "bucket");
  const std::string data = test::Pattern(kFileSize, 7);
  std::printf("%s: tar x of %d files of 4 KiB...\n", untarCloud.Name(), kFiles);
  std::fflush(stdout);
  // A plain bucket keeps no modes or times: tar is told to set neither.
  const std::string options = posix ? "-xf '" + tar + "'" : "-xmf '" + tar + "' --no-same-permissions --no-same-owner";
  double start = Now();
  const double untar = Timed(untarCloud, "tar " + options + " -C " + untarCloud.Root(untarred) + "/") < 0
                           ? -1
                           : UntilAllList(untarCloud, untarred, start);
  start = Now();
  const double inserts =
      OnThreads(kWays, kFiles, [&](int i) { return insertCloud.Put(inserted, FileKey(i), data); })
          ? UntilAllList(insertCloud, inserted, start)
          : -1;
  double inForm = 0;
  const char* form = formCloud ? formCloud->SmallFileForm() : nullptr;
  if (form) {
    const std::string formed = formCloud->NewBucket();
    if (formed.empty()) return Failed(program, *formCloud, "bucket");
    start = Now();
    inForm = OnThreads(kWays, kFiles, [&](int i) { return formCloud->PutAsWritten(formed, FileKey(i), data); })
                 ? UntilAllList(*formCloud, formed, start)
                 : -1;
  }
  if (untar < 0) return Failed(program, untarCloud, "tar x");
  if (inserts < 0) return Failed(program, insertCloud, "parallel inserts");
  if (inForm < 0) return Failed(program, *formCloud, "parallel writes in the file system's form");
  std::printf("  %-54s %8.2f s\n",
              posix ? "tar x into a POSIX bucket until all list" : "tar x into a plain bucket until all list", untar);
  std::printf("  %-54s %8.2f s\n", "64 parallel inserts of the same files until all list", inserts);
  std::printf("  %-54s %8.2f  (goal: at most 2)\n", "ratio tar x / parallel inserts", untar / inserts);
  if (form) {
    std::printf("  64 parallel writes as the file system sends them (%s)\n", form);
    std::printf("  %-54s %8.2f s, %.2f x the inserts\n", "  until all list", inForm, inForm / inserts);
    std::printf("  %-54s %8.2f\n", "ratio tar x / those writes", untar / inForm);
  }
  std::fflush(stdout);
  return true;
}

// Both legs on one cloud.
inline bool SmallFiles(const char* program, Cloud& cloud, const std::string& tar, bool posix) {
  return SmallFiles(program, cloud, cloud, tar, posix);
}

// The cloud a benchmark's first argument names: "s3" (the default), "gs",
// "az" or "both" (gs and az in one run); empty, after the usage line on
// standard error, for anything else.
inline std::string CloudArgument(int argc, char** argv, const char* program, const char* more = "") {
  const std::string which = argc > 1 ? argv[1] : "s3";
  if (which == "s3" || which == "gs" || which == "az" || which == "both") return which;
  std::fprintf(stderr, "usage: %s [s3|gs|az|both]%s\n", program, more);
  return "";
}

// A cloud of the kind named ("gs" or "az") on a server of its own, started;
// null when it did not start (the reason on standard error).
inline std::unique_ptr<Cloud> StartCloud(const char* program, const std::string& name) {
  if (name == "gs") {
    auto gcs = std::make_unique<GsCloud>();
    if (gcs->Start(program)) return gcs;
  } else if (name == "az") {
    auto azurite = std::make_unique<AzCloud>();
    if (azurite->Start(program)) return azurite;
  }
  return nullptr;
}

// The clouds `which` names ("gs", "az" or "both"), their servers started;
// empty when one did not start (the reason on standard error).
inline std::vector<std::unique_ptr<Cloud>> StartClouds(const char* program, const std::string& which) {
  std::vector<std::unique_ptr<Cloud>> clouds;
  for (const char* name : {"gs", "az"}) {
    if (which != name && which != "both") continue;
    std::unique_ptr<Cloud> cloud = StartCloud(program, name);
    if (!cloud) return {};
    clouds.push_back(std::move(cloud));
  }
  return clouds;
}

}  // namespace tavo::bench
