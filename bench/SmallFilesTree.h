// The small-files tree of the S3 benchmarks: 2,000 files of 4 KiB in 20
// folders, its tar made in the run, the listings that wait for a bucket to
// show it, 64-way jobs over its files, and the runs of tar x under preload
// into buckets paired for the run's gateway.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCommands.h"
#include "bench/BenchSupport.h"
#include "metadata/MetadataHelpers.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

namespace tavo::bench {

constexpr int kFolders = 20;
constexpr int kPerFolder = 100;
constexpr int kFiles = kFolders * kPerFolder;
constexpr size_t kFileSize = 4096;
constexpr int kWays = 64;
// Bounds the waits for the bucket to show what a program left: about ten
// minutes of listings.
constexpr int kMaxPolls = 6000;

// "small/dNN/fNNN", the i-th file of the tree.
inline std::string FileKey(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "small/d%02d/f%03d", i / kPerFolder, i % kPerFolder);
  return name;
}

inline bool IsHidden(const std::string& key) { return key.find(kHiddenFolderMarker) != std::string::npos; }

// Every key under prefix, one paged listing without delimiter; false when a
// page failed.
inline bool ListKeys(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& prefix,
              std::vector<std::string>* keys) {
  s3::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = prefix;
  keys->clear();
  for (;;) {
    auto page = client.ListObjectsV2(request);
    if (!page.ok()) return false;
    for (const auto& object : page.value().objects) keys->push_back(object.key);
    if (!page.value().isTruncated) return true;
    request.continuationToken = page.value().nextContinuationToken;
  }
}

// The files among a listing's keys: no folder objects, nothing of the
// hidden folders.
inline int TreeFiles(const std::vector<std::string>& keys) {
  int files = 0;
  for (const std::string& key : keys)
    if (!IsHidden(key) && key.back() != '/') ++files;
  return files;
}

// The files of the tree the bucket lists now.
inline int FilesListed(s3::S3ProtocolClient& client, const std::string& bucket) {
  std::vector<std::string> keys;
  if (!ListKeys(client, bucket, "small/", &keys)) return -1;
  return TreeFiles(keys);
}

// Asks filesListed (the files of the tree a bucket lists now, -1 when the
// listing failed) until it shows `files`; false, naming the bucket, when
// it never did.
inline bool ListUntil(const std::function<int()>& filesListed, const std::string& bucket, int files) {
  for (int polls = 0; polls < kMaxPolls; ++polls)
    if (filesListed() == files) return true;
  std::fprintf(stderr, "bench: %s lists %d files, not %d\n", bucket.c_str(), filesListed(), files);
  return false;
}

inline bool ListUntil(s3::S3ProtocolClient& client, const std::string& bucket, int files) {
  return ListUntil([&] { return FilesListed(client, bucket); }, bucket, files);
}

// Runs job(i) for i in [0, count) on `threads` threads; false when any
// failed.
inline bool OnThreads(int threads, int count, const std::function<bool(int)>& job) {
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++)
        if (!job(i)) ++failures;
    });
  for (auto& thread : pool) thread.join();
  return failures.load() == 0;
}

// Runs job(i) for every file on kWays threads; false when any failed.
inline bool OnAllFiles(const std::function<bool(int)>& job) { return OnThreads(kWays, kFiles, job); }

class Run {
 public:
  Run(s3::S3ProtocolClient& client, test::CredentialStoreFixture& store, const std::string& endpoint,
      const std::string& tar)
      : client_(client), store_(store), endpoint_(endpoint), tar_(tar) {}

  // A new bucket with the given tags, paired with the given credential-file
  // lines; empty when it could not be made.
  std::string Bucket(const std::string& lines, const s3::TagSet& tags = {}) {
    const std::string bucket = test::UniqueBucketName("small");
    if (!client_.CreateBucket(bucket).ok()) return "";
    if (!tags.empty() && !client_.PutBucketTagging(bucket, tags).ok()) return "";
    PairWithTestKeys(store_, bucket, endpoint_, lines);
    return bucket;
  }

  // Runs the shell command under preload over a metadata store of its own,
  // with options added to TAVO_OPTIONS; false when it failed.
  // The store goes where preload keeps it by default, in /dev/shm.
  bool UnderPreload(const std::string& command, const std::string& options = "") {
    return UnderPreloadWithStore(store_.StoreFolder(), command, options);
  }

  // Seconds of tar x into the bucket until all its files list; -1 when it
  // failed. A plain bucket keeps no modes or times (it refuses to set
  // them): tar is told to set neither.
  double Untar(const std::string& bucket, const std::string& options = "", bool plain = false) {
    const double start = bench::Now();
    const std::string flags =
        plain ? "-xmf '" + tar_ + "' --no-same-permissions --no-same-owner" : "-xf '" + tar_ + "'";
    if (!UnderPreload("tar " + flags + " -C s3://" + bucket + "/", options)) return -1;
    return ListUntil(client_, bucket, kFiles) ? bench::Now() - start : -1;
  }

 private:
  s3::S3ProtocolClient& client_;
  test::CredentialStoreFixture& store_;
  std::string endpoint_;
  std::string tar_;
};

// The tree's files below work, and its tar; the tar's path, or empty when
// it could not be made.
inline std::string MakeSmallFilesTar(const std::string& work) {
  const std::string data = test::Pattern(kFileSize, 7);
  for (int folder = 0; folder < kFolders; ++folder)
    if (std::system(("mkdir -p '" + work + "/" + FileKey(folder * kPerFolder).substr(0, 9) + "'").c_str()) != 0)
      return "";
  for (int i = 0; i < kFiles; ++i) std::ofstream(work + "/" + FileKey(i), std::ios::binary) << data;
  const std::string tar = work + "/small.tar";
  if (std::system(("tar -C '" + work + "' -cf '" + tar + "' small").c_str()) != 0) return "";
  return tar;
}

// Seconds of 64 parallel PUTs of the tree's files into bucket until all
// list; -1 when a PUT or the wait failed.
inline double ParallelPutSeconds(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& data) {
  const double start = bench::Now();
  const bool put = OnAllFiles([&](int i) {
    s3::PutObjectRequest r;
    r.bucket = bucket;
    r.key = FileKey(i);
    r.body = std::make_shared<http::StringBody>(data);
    return client.PutObject(r).ok();
  });
  return put && ListUntil(client, bucket, kFiles) ? bench::Now() - start : -1;
}

}  // namespace tavo::bench
