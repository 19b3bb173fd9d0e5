// The disk cache under preload on the S3 test servers, through the fault
// proxy: what one program read, a second one reads from local disk with
// no GET and exact bytes; a rewrite by another client is never served
// from the old bytes; a copy to s3:// is read locally elsewhere; what a
// program read before it execs stays recorded; a streaming reader's
// read caches all of the object; a failed first read caches
// nothing; an unsafe cache folder leaves the cache off.
// The same second-program read and rewrite on a GCS bucket and an Azure
// container, whose servers count the reads of object bytes.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/AzuriteServer.h"
#include "tests/support/GcsServer.h"
#include "tests/support/PreloadCloudBucket.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3Servers.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);
const ::testing::Environment* const kGcs = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);
const ::testing::Environment* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

class DiskCachePreload : public S3PreloadTest {
 protected:
  void SetUp() override {
    S3PreloadTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cacheFolder_ = cache_ / "dc";
  }
  // extraEnv: more NAME=value words for the program's environment.
  std::string RunCached(const std::string& command, const std::string& extraEnv = "") {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
                               "' TAVO_DISK_CACHE='" + cacheFolder_ + "' " + extraEnv,
                           command, "cachehome=" + cacheHome_.path() + "/");
  }
  std::string Sha(const std::string& data) {
    std::string path = scratch_ / "body";
    WriteFileText(path, data);
    return RunCommand("sha256sum < '" + path + "' | cut -c1-64");
  }
  std::string ShaUnder(const std::string& key) {
    return RunCached("sh -c \"sha256sum < s3://" + bucket_ + "/" + key + " | cut -c1-64\" 2>&1");
  }
  // GET requests of the object since the log was last cleared.
  int Gets(const std::string& key) {
    int n = 0;
    for (const auto& r : Requests())
      if (r["method"] == "GET" && r["path"].get<std::string>().find("/" + key) != std::string::npos) ++n;
    return n;
  }

  TempDir cache_;
  TempDir scratch_;
  std::string cacheFolder_;
};

TEST_P(DiskCachePreload, ASecondProgramReadsLocally) {
  const std::string big = Pattern((24u << 20) + 1, 3), small = Pattern(4096, 4);
  Put("big", big);
  Put("small", small);
  ASSERT_EQ(RunCached("sh -c 'cat s3://" + bucket_ + "/big s3://" + bucket_ + "/small > /dev/null' 2>&1"), "");
  EXPECT_GT(Gets("big"), 0);
  proxy_->ClearRequestLog();
  EXPECT_EQ(ShaUnder("big"), Sha(big));
  EXPECT_EQ(ShaUnder("small"), Sha(small));
  EXPECT_EQ(Gets("big"), 0) << Requests().dump();
  EXPECT_EQ(Gets("small"), 0) << Requests().dump();
  char host[129] = {};
  ASSERT_EQ(gethostname(host, 128), 0);
  struct stat st;
  std::string store = cacheFolder_ + "/tavo.dc.db64.uid." + host + "." + std::to_string(getuid()) + "." +
                      std::to_string(geteuid()) + "/persist";
  ASSERT_EQ(stat(store.c_str(), &st), 0) << store;

  // Another client rewrites it, same size: the old bytes never serve.
  const std::string rewritten = Pattern(big.size(), 9);
  Put("big", rewritten);
  EXPECT_EQ(ShaUnder("big"), Sha(rewritten));
}

TEST_P(DiskCachePreload, AnUploadIsReadLocallyElsewhere) {
  const std::string data = Pattern((9u << 20) + 17, 5);
  WriteFileText(scratch_ / "local", data);
  ASSERT_EQ(RunCached("cp '" + (scratch_ / "local") + "' s3://" + bucket_ + "/copied 2>&1"), "");
  proxy_->ClearRequestLog();
  EXPECT_EQ(ShaUnder("copied"), Sha(data));
  EXPECT_EQ(Gets("copied"), 0);
}

// A program that reads a file and then execs another one leaves what it
// read recorded: the close hands its last ranges to the flush queue,
// which the exec writes.
TEST_P(DiskCachePreload, AnExecRightAfterAReadKeepsItsRanges) {
  std::string text;
  for (int i = 0; text.size() < (2u << 20); ++i) text += "line " + std::to_string(i) + " of the object\n";
  Put("lines", text);
  ASSERT_EQ(RunCached("bash -c 'while read -r l; do :; done < s3://" + bucket_ + "/lines; exec true' 2>&1"), "");
  proxy_->ClearRequestLog();
  EXPECT_EQ(ShaUnder("lines"), Sha(text));
  EXPECT_EQ(Gets("lines"), 0) << Requests().dump();
}

// A first read cut short by a reset, or answered by a burst of 503s,
// caches nothing partial: the next program reads exact bytes.
TEST_P(DiskCachePreload, AFailedFirstReadCachesNothingPartial) {
  const std::string data = Pattern((10u << 20) + 3, 6);
  Put("flaky", data);
  proxy_->Inject(R"({"kind": "reset", "method": "GET", "count": 3})");
  (void)RunCached("sh -c 'cat s3://" + bucket_ + "/flaky > /dev/null' 2>&1");
  proxy_->Clear();
  proxy_->Inject(R"({"kind": "status", "status": 503, "method": "GET", "count": 4})");
  (void)RunCached("sh -c 'cat s3://" + bucket_ + "/flaky > /dev/null' 2>&1");
  proxy_->Clear();
  EXPECT_EQ(ShaUnder("flaky"), Sha(data));
  EXPECT_EQ(ShaUnder("flaky"), Sha(data));
}

// The streaming readers hand out a chunk's bytes while its reply is still
// arriving, the first chunk's before any reply has ended: all of them,
// the first chunk's too, reach the disk cache.
TEST_P(DiskCachePreload, AStreamingReadCachesTheWholeObject) {
  const std::string data = Pattern((20u << 20) + 5, 8);
  Put("streamed", data);
  for (std::string reader : {"TAVO_READER=5", "TAVO_READER=7", "TAVO_PROFILE=hpc"}) {
    cacheFolder_ = cache_ / ("dc-" + reader.substr(reader.find('=') + 1));
    ASSERT_EQ(RunCached("sh -c 'cat s3://" + bucket_ + "/streamed > /dev/null' 2>&1", reader), "") << reader;
    proxy_->ClearRequestLog();
    EXPECT_EQ(ShaUnder("streamed"), Sha(data)) << reader;
    EXPECT_EQ(Gets("streamed"), 0) << reader << ": " << Requests().dump();
  }
}

TEST_P(DiskCachePreload, AnUnsafeFolderLeavesTheCacheOff) {
  const std::string data = Pattern(100000, 7);
  Put("plain", data);
  WriteFileText(cache_ / "file", "x");
  for (std::string folder : {std::string("relative/dc"), cache_ / "file"}) {
    cacheFolder_ = folder;
    proxy_->ClearRequestLog();
    EXPECT_EQ(ShaUnder("plain"), Sha(data)) << folder;
    EXPECT_EQ(ShaUnder("plain"), Sha(data)) << folder;
    EXPECT_EQ(Gets("plain"), 2) << folder;  // each program went to the cloud
  }
}

TAVO_S3_SERVERS(DiskCachePreload);

class DiskCacheCloudPreload : public PreloadCloudBucketTest {
 protected:
  std::string ShaUnder(const std::string& key) {
    return RunUnderPreload(bucket_.Environment() + " TAVO_DISK_CACHE='" + (cache_ / "dc") + "'",
                           "sh -c \"sha256sum < " + bucket_.Root() + "/" + key + " | cut -c1-64\" 2>&1",
                           "cachehome=" + bucket_.CacheHome() + "/");
  }
  static std::string Sha(const std::string& data) {
    TempDir scratch;
    WriteFileText(scratch / "body", data);
    return RunCommand("sha256sum < '" + (scratch / "body") + "' | cut -c1-64");
  }

  TempDir cache_;
};

TEST_P(DiskCacheCloudPreload, ASecondProgramReadsLocally) {
  // Larger than one chunk, with a short last one.
  const std::string big = Pattern((17u << 20) + 1, 11);
  bucket_.Put("big", big);
  int before = bucket_.DataReads();
  ASSERT_EQ(ShaUnder("big"), Sha(big));
  EXPECT_GT(bucket_.DataReads(), before);
  before = bucket_.DataReads();
  EXPECT_EQ(ShaUnder("big"), Sha(big));
  EXPECT_EQ(bucket_.DataReads(), before) << "the second program asked the server for bytes";

  // Another client rewrites it, same size: the old bytes never serve.
  const std::string rewritten = Pattern(big.size(), 12);
  bucket_.Put("big", rewritten);
  EXPECT_EQ(ShaUnder("big"), Sha(rewritten));
  before = bucket_.DataReads();
  EXPECT_EQ(ShaUnder("big"), Sha(rewritten));
  EXPECT_EQ(bucket_.DataReads(), before);
}

TAVO_OBJECT_CLOUDS(DiskCacheCloudPreload);

}  // namespace
}  // namespace tavo::test
