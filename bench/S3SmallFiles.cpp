// Small files on S3 against a RADOS gateway started for the run. A tar of
// 2,000 files of 4 KiB in 20 folders, made in the run, is unpacked by GNU
// tar under preload into a bucket paired with POSIX handling (tar sets
// times and modes) until all 2,000 show in a LIST, beside 64 threads
// putting the same files into another bucket (goal: at most 2 x). Then the
// number of attribute objects the unpacking wrote, tar x into a bucket
// that keeps attributes on its objects ("metadata") until every object
// carries its tavo-* metadata beside tar x into a plain bucket, and last
// (the slowest) `rm -r` of the first tree beside two DeleteObjects of
// 1,000 keys (no goals).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "bench/BenchCommands.h"
#include "bench/BenchSupport.h"
#include "metadata/MetadataHelpers.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/S3Servers.h"
#include "tests/support/TestEnv.h"

using namespace tavo;

namespace {

constexpr int kFolders = 20;
constexpr int kPerFolder = 100;
constexpr int kFiles = kFolders * kPerFolder;
constexpr size_t kFileSize = 4096;
constexpr int kWays = 64;
// Bounds the waits for the bucket to show what a program left: about ten
// minutes of listings.
constexpr int kMaxPolls = 6000;
// Rounds of HEAD requests over the metadata bucket's objects.
constexpr int kMetadataRounds = 60;

// "small/dNN/fNNN", the i-th file of the tree.
std::string FileKey(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "small/d%02d/f%03d", i / kPerFolder, i % kPerFolder);
  return name;
}

bool IsHidden(const std::string& key) { return key.find(kHiddenFolderMarker) != std::string::npos; }

// Every key under prefix, one paged listing without delimiter; false when a
// page failed.
bool ListKeys(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& prefix,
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

// The files of the tree (no folder objects, nothing of the hidden folders)
// the bucket lists now.
int FilesListed(s3::S3ProtocolClient& client, const std::string& bucket) {
  std::vector<std::string> keys;
  if (!ListKeys(client, bucket, "small/", &keys)) return -1;
  int files = 0;
  for (const std::string& key : keys)
    if (!IsHidden(key) && key.back() != '/') ++files;
  return files;
}

// Lists until the bucket shows `files` files of the tree; false when it
// never did.
bool ListUntil(s3::S3ProtocolClient& client, const std::string& bucket, int files) {
  for (int polls = 0; polls < kMaxPolls; ++polls)
    if (FilesListed(client, bucket) == files) return true;
  std::fprintf(stderr, "bench_S3SmallFiles: %s lists %d files, not %d\n", bucket.c_str(),
               FilesListed(client, bucket), files);
  return false;
}

// Runs job(i) for every file on kWays threads; false when any failed.
bool OnAllFiles(const std::function<bool(int)>& job) {
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWays; ++t)
    threads.emplace_back([&] {
      for (int i = next++; i < kFiles; i = next++)
        if (!job(i)) ++failures;
    });
  for (auto& thread : threads) thread.join();
  return failures.load() == 0;
}

bool HasPosixMetadata(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  auto info = client.HeadObject(head);
  if (!info.ok()) return false;
  for (const auto& [name, value] : info.value().metadata)
    if (name.rfind("tavo-", 0) == 0) return true;
  return false;
}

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
    test::PairingFields fields;
    fields.credpath = store_.ImportCredentialFile("s3", bucket,
                                                  std::string("aws_access_key_id = ") + test::kTestAccessKey +
                                                      "\naws_secret_access_key = " + test::kTestSecretKey +
                                                      "\nendpoint = " + endpoint_ + "\npathstyle\n" + lines);
    store_.PairBucket("s3", bucket, fields);
    return bucket;
  }

  // Runs the shell command under preload over a metadata store of its own;
  // false when it failed.
  // The store goes where preload keeps it by default, in /dev/shm.
  bool UnderPreload(const std::string& command) {
    std::string home = "/dev/shm/tavo-bench-XXXXXX";
    if (!mkdtemp(home.data())) return false;
    const std::string line = "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' LD_PRELOAD='" +
                             std::string(TAVO_BINARY_DIR) + "/preload.so' TAVO_OPTIONS='+debugtest cachehome=" +
                             home + "/' " + command;
    const bool ran = std::system(line.c_str()) == 0;
    (void)std::system(("rm -rf '" + home + "'").c_str());
    if (!ran) std::fprintf(stderr, "bench_S3SmallFiles: failed under preload: %s\n", command.c_str());
    return ran;
  }

  // Seconds of tar x into the bucket until all its files list; -1 when it
  // failed.
  double Untar(const std::string& bucket) {
    const double start = bench::Now();
    if (!UnderPreload("tar -xf '" + tar_ + "' -C s3://" + bucket + "/")) return -1;
    return ListUntil(client_, bucket, kFiles) ? bench::Now() - start : -1;
  }

 private:
  s3::S3ProtocolClient& client_;
  test::CredentialStoreFixture& store_;
  std::string endpoint_;
  std::string tar_;
};

}  // namespace

int main() {
  auto gateway = bench::StartGateway("bench_S3SmallFiles");
  if (!gateway) return 1;
  test::RadosGateway& rgw = *gateway;
  s3::S3ClientConfig config = rgw.ClientConfig();
  config.transport.maxConnections = kWays;
  s3::S3ProtocolClient client(config);

  test::TempDir work;
  const std::string data = test::Pattern(kFileSize, 7);
  for (int folder = 0; folder < kFolders; ++folder)
    if (std::system(("mkdir -p '" + work.path() + "/" + FileKey(folder * kPerFolder).substr(0, 9) + "'").c_str()) != 0)
      return 1;
  for (int i = 0; i < kFiles; ++i) std::ofstream(work.path() + "/" + FileKey(i), std::ios::binary) << data;
  const std::string tar = work.path() + "/small.tar";
  if (std::system(("tar -C '" + work.path() + "' -cf '" + tar + "' small").c_str()) != 0) return 1;

  test::CredentialStoreFixture store;
  Run run(client, store, rgw.endpoint(), tar);
  const std::string posix = run.Bucket("posix = true\n"), anchor = run.Bucket("");
  if (posix.empty() || anchor.empty()) return 1;

  // The gateway's first object write takes a second or two; whichever side
  // went first would pay it.
  s3::PutObjectRequest warmUp;
  warmUp.bucket = anchor;
  warmUp.key = "warm-up";
  warmUp.body = std::make_shared<http::StringBody>(data);
  if (!client.PutObject(warmUp).ok()) return 1;

  std::printf("tar x of %d files of 4 KiB...\n", kFiles);
  const double untar = run.Untar(posix);
  const double start = bench::Now();
  const bool put = OnAllFiles([&](int i) {
    s3::PutObjectRequest r;
    r.bucket = anchor;
    r.key = FileKey(i);
    r.body = std::make_shared<http::StringBody>(data);
    return client.PutObject(r).ok();
  });
  const double puts = put && ListUntil(client, anchor, kFiles) ? bench::Now() - start : -1;
  if (untar < 0) return bench::LegFailed("bench_S3SmallFiles", "tar x");
  if (puts < 0) return bench::LegFailed("bench_S3SmallFiles", "parallel PUT");
  std::printf("%-56s %9.2f s\n", "tar x into a POSIX bucket until all list", untar);
  std::printf("%-56s %9.2f s\n", "64 parallel PUTs of the same files until all list", puts);
  std::printf("%-56s %9.2f  (goal: at most 2)\n", "ratio tar x / parallel PUTs", untar / puts);

  std::vector<std::string> keys;
  if (!ListKeys(client, posix, "", &keys)) return 1;
  int attributeObjects = 0;
  for (const std::string& key : keys) attributeObjects += IsHidden(key) ? 1 : 0;
  std::printf("%-56s %9d\n", "attribute objects written by tar x", attributeObjects);
  std::fflush(stdout);

  // Only the bucket's tags choose attributes in object metadata: the
  // credentials file's "posix" is a yes/no switch.
  const std::string metadata = run.Bucket("", {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}});
  const std::string plain = run.Bucket("");
  if (metadata.empty() || plain.empty()) return 1;
  double t0 = bench::Now();
  if (run.Untar(metadata) < 0) return 1;
  // One byte per file: the threads each write their own.
  std::vector<char> carries(kFiles, 0);
  int missing = kFiles;
  // Each round asks every object still without it once.
  for (int rounds = 0; missing > 0 && rounds < kMetadataRounds; ++rounds) {
    (void)OnAllFiles([&](int i) {
      if (!carries[static_cast<size_t>(i)] && HasPosixMetadata(client, metadata, FileKey(i)))
        carries[static_cast<size_t>(i)] = 1;
      return true;
    });
    missing = static_cast<int>(std::count(carries.begin(), carries.end(), 0));
  }
  const double withMetadata = bench::Now() - t0;
  const double plainUntar = run.Untar(plain);
  if (plainUntar < 0) return 1;
  if (missing > 0)
    std::printf("%-56s %9d of %d\n", "objects without tavo-* metadata after tar x", missing, kFiles);
  else
    std::printf("%-56s %9.2f s\n", "tar x into a metadata bucket until all carry tavo-*", withMetadata);
  std::printf("%-56s %9.2f s\n", "tar x into a plain bucket until all list", plainUntar);
  if (missing == 0) std::printf("%-56s %9.2f  (no goal)\n", "ratio metadata / plain", withMetadata / plainUntar);
  std::fflush(stdout);

  t0 = bench::Now();
  if (!run.UnderPreload("rm -r s3://" + posix + "/small") || !ListUntil(client, posix, 0)) return 1;
  const double rm = bench::Now() - t0;
  t0 = bench::Now();
  for (int batch = 0; batch < 2; ++batch) {
    s3::DeleteObjectsRequest request;
    request.bucket = anchor;
    request.quiet = true;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) request.keys.push_back(FileKey(i));
    auto deleted = client.DeleteObjects(request);
    if (!deleted.ok() || !deleted.value().errors.empty()) return 1;
  }
  const double deletes = bench::Now() - t0;
  std::printf("%-56s %9.2f s\n", "rm -r of the tree until none lists", rm);
  std::printf("%-56s %9.2f s\n", "two DeleteObjects of 1,000 keys", deletes);
  std::printf("%-56s %9.2f  (no goal yet)\n", "ratio rm -r / DeleteObjects", rm / deletes);
  return 0;
}
