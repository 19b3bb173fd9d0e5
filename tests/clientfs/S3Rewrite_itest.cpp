// Rewrites of S3 objects through the write file, on moto and the RADOS
// gateway, each checked byte for byte against a local copy: a 1-byte change
// in a large object copies the rest on the server, overlapping rewrites,
// writes past the end, read-back of data being written, shrinking
// truncates, writes after fsync, a delta that reaches its limit, a delta
// kept in the cloud, a bucket without server-side copies, a random
// operation sequence, and the faults a merge must survive or report while
// leaving the old object in place.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "clientfs/S3WriteFile.h"
#include "common/RetryExponential.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/TestEnv.h"
#include "upload/WriteCache.h"
#include "tests/support/RecordingRetryHooks.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

// One operation on the file and on its local copy.
struct Op {
  enum Kind { kPwrite, kPread, kTruncate, kSync } kind;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class S3Rewrite : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    cache_ = std::make_unique<WriteCache>(Settings());
  }
  void TearDown() override {
    cache_.reset();
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
    if (bucketClient_) bucketClient_->credentials.no_remote_copy = false;
  }
  static UpstreamSettings Settings() {
    UpstreamSettings settings;
    settings.cacheBytes = 512 * kMiB;
    settings.threads = 16;
    return settings;
  }

  // An existing object opened as the file systems open it without O_TRUNC;
  // close waits, so that the object can be checked after it.
  std::unique_ptr<CloudClientWriteFile> OpenExisting(const std::string& key, uint64_t size, WriteCache* cache) {
    uint32_t options = CloudClientWriteFile::kSynchronous;
    if (size == 0) options |= CloudClientWriteFile::kStartEmpty;
    return std::make_unique<CloudClientWriteFile>(bucket_ + "/" + key, size,
                                                  std::make_unique<S3WriteFileCloud>(bucketClient_, cache),
                                                  O_RDWR | O_SYNC, nullptr, options, nullptr, 0, cache);
  }
  std::unique_ptr<CloudClientWriteFile> OpenExisting(const std::string& key, uint64_t size) {
    return OpenExisting(key, size, cache_.get());
  }

  // Runs op on the file and on copy; false (with a failure) when they differ.
  bool Run(CloudClientWriteFile& file, std::string& copy, const Op& op, int seed) {
    switch (op.kind) {
      case Op::kPwrite: {
        std::string data = Pattern(op.length, seed);
        EXPECT_EQ(file.pwrite(data.data(), data.size(), static_cast<int64_t>(op.offset)),
                  static_cast<ssize_t>(data.size()));
        if (copy.size() < op.offset + op.length) copy.resize(op.offset + op.length, '\0');
        copy.replace(op.offset, op.length, data);
        break;
      }
      case Op::kPread: {
        std::string got(op.length, '\0');
        ssize_t n = file.pread(got.data(), got.size(), static_cast<int64_t>(op.offset));
        uint64_t want = op.offset >= copy.size() ? 0 : std::min(op.length, copy.size() - op.offset);
        EXPECT_EQ(n, static_cast<ssize_t>(want)) << "pread " << op.length << " @ " << op.offset;
        if (n > 0) got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(n < 0 || got == copy.substr(op.offset, want)) << "pread " << op.length << " @ " << op.offset;
        break;
      }
      case Op::kTruncate:
        EXPECT_TRUE(file.ftruncate(static_cast<int64_t>(op.offset)));
        copy.resize(op.offset, '\0');
        break;
      case Op::kSync:
        EXPECT_EQ(file.sync(), 0);
        break;
    }
    EXPECT_EQ(file.size(), static_cast<int64_t>(copy.size()));
    return !::testing::Test::HasFailure();
  }

  // The requests that copied a part on the server, and the bytes sent in
  // request bodies.
  int PartCopies() {
    int n = 0;
    for (const auto& r : Requests()) n += r["headers"].contains("x-amz-copy-source");
    return n;
  }
  uint64_t BodyBytes() {
    uint64_t total = 0;
    for (const auto& r : Requests())
      if (r["method"] == "PUT" && r["headers"].contains("content-length"))
        total += std::stoull(r["headers"]["content-length"].get<std::string>());
    return total;
  }

  NoSleepRetryHooks hooks_;
  std::unique_ptr<WriteCache> cache_;
};

TEST_P(S3Rewrite, OneByteInALargeObjectIsCopiedOnTheServer) {
  std::string copy = Pattern(100 * kMiB, 1);
  Put("big", copy);
  proxy_->ClearRequestLog();
  auto file = OpenExisting("big", copy.size());
  ASSERT_EQ(file->pwrite("!", 1, 50 * kMiB), 1);
  copy[50 * kMiB] = '!';
  EXPECT_EQ(file->close(), 0);
  EXPECT_GE(PartCopies(), 1);
  // Only the chunk that holds the change goes up.
  EXPECT_LE(BodyBytes(), 6 * kMiB);
  std::string body = GetBody("big");
  EXPECT_EQ(body.size(), copy.size());
  EXPECT_TRUE(body == copy);
}

// The usual close does not wait: the merge runs in the background, and the
// end of the upload registry waits for it.
TEST_P(S3Rewrite, BackgroundCloseMergesBeforeTheRegistryEnds) {
  std::string copy = Pattern(12 * kMiB, 2);
  Put("background", copy);
  auto file = std::make_unique<CloudClientWriteFile>(bucket_ + "/background", copy.size(),
                                                     std::make_unique<S3WriteFileCloud>(bucketClient_, cache_.get()),
                                                     O_RDWR, nullptr, 0, nullptr, 0, cache_.get());
  ASSERT_EQ(file->pwrite("later", 5, 6 * kMiB), 5);
  copy.replace(6 * kMiB, 5, "later");
  EXPECT_EQ(file->close(), 0);
  file.reset();
  cache_.reset();
  EXPECT_TRUE(GetBody("background") == copy);
}

TEST_P(S3Rewrite, RewriteCasesMatchALocalCopy) {
  const uint64_t size = 12 * kMiB;  // of the rewritten objects
  struct Case {
    const char* name;
    std::vector<Op> ops;
    uint64_t size = 12 * kMiB;  // of the object at open; 0: a new file
  };
  const std::vector<Case> cases = {
      {"new file: read-back from parts, kept buffers and the delta",
       {{Op::kPwrite, 0, 6 * kMiB},
        {Op::kPread, 10, 100},
        {Op::kPread, 5 * kMiB + 10, 100},
        {Op::kPwrite, kMiB, 10},
        {Op::kPread, kMiB - 5, 20},
        {Op::kPwrite, 6 * kMiB + 100, 10},
        {Op::kPread, 6 * kMiB, 200}},
       0},
      {"overlapping rewrites: the later wins",
       {{Op::kPwrite, kMiB, 3 * kMiB}, {Op::kPwrite, 2 * kMiB, kMiB}, {Op::kPwrite, 2 * kMiB + 5, 10}}},
      {"writes past the end leave zeros", {{Op::kPwrite, size + 3 * kMiB, 100}, {Op::kPwrite, size + 7 * kMiB, 5}}},
      {"append at the end", {{Op::kPwrite, size, 2 * kMiB + 3}}},
      {"read-back of the old object and of the delta",
       {{Op::kPwrite, 6 * kMiB - 2, 10},
        {Op::kPread, 6 * kMiB - 100, 300},
        {Op::kPread, 0, 1000},
        {Op::kPread, size - 10, 100},
        {Op::kPwrite, size + 10, 10},
        {Op::kPread, size, 20}}},
      {"truncate shrinks", {{Op::kTruncate, 7 * kMiB + 3, 0}, {Op::kPread, 7 * kMiB, 10}}},
      {"writes after fsync continue the object",
       {{Op::kPwrite, 100, 10}, {Op::kSync, 0, 0}, {Op::kPwrite, 5 * kMiB + 1, 10}, {Op::kPwrite, size, 10}}},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "case-" + std::to_string(++seed);
    std::string copy = Pattern(c.size, seed);
    if (c.size > 0) Put(key, copy);
    auto file = OpenExisting(key, copy.size());
    for (const Op& op : c.ops)
      if (!Run(*file, copy, op, ++seed)) break;
    EXPECT_EQ(file->close(), 0);
    EXPECT_TRUE(GetBody(key) == copy);
  }
}

TEST_P(S3Rewrite, RandomOperationsMatchALocalCopy) {
  std::mt19937 random(GetParam() == "moto" ? 11 : 12);
  std::string copy = Pattern(3 * kMiB, 3);
  Put("fsx", copy);
  auto file = OpenExisting("fsx", copy.size());
  const uint64_t limit = 8 * kMiB;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    unsigned pick = random() % 100;
    Op op{Op::kPwrite};
    if (pick < 55) {
      op.offset = random() % limit;
      op.length = 1 + random() % 65536;
    } else if (pick < 60) {
      op.offset = copy.size() + random() % 65536;  // past the end
      op.length = 1 + random() % 4096;
    } else if (pick < 97) {
      op = Op{Op::kPread, random() % (copy.size() + 1), 1 + random() % 65536};
    } else if (pick < 99) {
      op = Op{Op::kTruncate, random() % (copy.size() + 1), 0};
    } else {
      op = Op{Op::kSync};
    }
    if (op.kind == Op::kPwrite) {
      if (op.offset >= limit) continue;
      op.length = std::min(op.length, limit - op.offset);
    }
    ASSERT_TRUE(Run(*file, copy, op, step));
  }
  EXPECT_EQ(file->close(), 0);
  EXPECT_TRUE(GetBody("fsx") == copy);
}

TEST_P(S3Rewrite, DeltaInTheCloudIsAnObjectBesideTheDestination) {
  SetEnv("TAVO_UPLOAD_TMP_SIZE_MB", "0", 1);
  std::string copy = Pattern(6 * kMiB, 4);
  Put("clouddelta", copy);
  proxy_->ClearRequestLog();
  auto file = OpenExisting("clouddelta", copy.size());
  ASSERT_EQ(file->pwrite("abcdef", 6, kMiB), 6);
  copy.replace(kMiB, 6, "abcdef");
  char got[6];
  // Reading the delta back flushes: the bytes come from the merged object.
  ASSERT_EQ(file->pread(got, 6, kMiB), 6);
  EXPECT_EQ(std::string(got, 6), "abcdef");
  EXPECT_EQ(file->close(), 0);
  UnsetEnv("TAVO_UPLOAD_TMP_SIZE_MB");
  EXPECT_TRUE(GetBody("clouddelta") == copy);
  std::regex deltaPath(".*/clouddelta[0-9a-f]{16,32}");
  int deltaPuts = 0;
  int deltaDeletes = 0;
  for (const auto& r : Requests()) {
    if (!std::regex_match(r["path"].get<std::string>(), deltaPath)) continue;
    deltaPuts += r["method"] == "PUT";
    deltaDeletes += r["method"] == "DELETE";
  }
  EXPECT_GE(deltaPuts, 1);
  EXPECT_EQ(deltaDeletes, 1);
}

TEST_P(S3Rewrite, FullDeltaFlushesAndTheWritesGoOn) {
  SetEnv("TAVO_UPLOAD_TMP_SIZE_MB", "1", 1);
  std::string copy = Pattern(12 * kMiB, 8);
  Put("deltafull", copy);
  auto file = OpenExisting("deltafull", copy.size());
  int seed = 80;
  for (uint64_t at : {3 * kMiB, 3 * kMiB + 7, 9 * kMiB, 12 * kMiB - 5})
    ASSERT_TRUE(Run(*file, copy, Op{Op::kPwrite, at, kMiB + 1}, ++seed));
  EXPECT_EQ(file->close(), 0);
  UnsetEnv("TAVO_UPLOAD_TMP_SIZE_MB");
  EXPECT_TRUE(GetBody("deltafull") == copy);
}

TEST_P(S3Rewrite, WithoutServerCopiesEverythingGoesThroughTheWriter) {
  bucketClient_->credentials.no_remote_copy = true;
  std::string copy = Pattern(12 * kMiB, 5);
  Put("nocopy", copy);
  proxy_->ClearRequestLog();
  auto file = OpenExisting("nocopy", copy.size());
  ASSERT_EQ(file->pwrite("xyz", 3, 6 * kMiB), 3);
  copy.replace(6 * kMiB, 3, "xyz");
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(PartCopies(), 0);
  EXPECT_TRUE(GetBody("nocopy") == copy);
}

// Faults a merge survives: retried reads and parts, and a first part copy
// the server refuses (the merge then copies through the reader and writer).
TEST_P(S3Rewrite, MergeSurvivesTransientFaults) {
  const std::vector<std::pair<const char*, std::string>> faults = {
      {"503 burst on reads", R"({"kind":"status","status":503,"method":"GET","count":3})"},
      {"503 burst on part uploads", R"({"kind":"status","status":503,"method":"PUT","query":"partNumber","count":3})"},
      {"reset during a read", R"({"kind":"reset","method":"GET","count":1})"},
      {"stall during a read", R"({"kind":"stall","seconds":1,"method":"GET","count":1})"},
      {"first part copy refused",
       R"({"kind":"status","status":501,"method":"PUT","header":{"x-amz-copy-source-range":"bytes=0-5242879"},"count":1})"},
  };
  int seed = 10;
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    std::string key = "fault-" + std::to_string(++seed);
    std::string copy = Pattern(16 * kMiB, seed);
    Put(key, copy);
    auto file = OpenExisting(key, copy.size());
    ASSERT_EQ(file->pwrite("fault", 5, 7 * kMiB), 5);
    copy.replace(7 * kMiB, 5, "fault");
    proxy_->Inject(fault);
    EXPECT_EQ(file->close(), 0);
    proxy_->Clear();
    EXPECT_TRUE(GetBody(key) == copy);
  }
}

// A failed merge used to complete its half-written object over the
// original, and a failed truncate removed the user's file: now the writer
// is aborted, the call says EIO (or false), and the object stays.
TEST_P(S3Rewrite, FailedRebuildLeavesTheOriginal) {
  enum Ending { kClose, kSync, kTruncate };
  const char* const kWritesFail = R"({"kind":"status","status":500,"method":"PUT","count":-1})";
  // The first run is copied before the reads fail: a writer completed
  // after that would leave a 5 MiB object.
  const char* const kReadsFail = R"({"kind":"status","status":500,"method":"GET","count":-1})";
  struct Case {
    const char* name;
    const char* fault;
    Ending ending;
  };
  int seed = 20;
  for (const Case& c : {Case{"writes fail, close", kWritesFail, kClose}, Case{"writes fail, fsync", kWritesFail, kSync},
                        Case{"reads fail, close", kReadsFail, kClose},
                        Case{"writes fail, truncate", kWritesFail, kTruncate},
                        Case{"reads fail, truncate", kReadsFail, kTruncate}}) {
    SCOPED_TRACE(c.name);
    std::string key = "rebuild-fails-" + std::to_string(++seed);
    std::string original = Pattern(12 * kMiB, seed);
    Put(key, original);
    auto file = OpenExisting(key, original.size());
    if (c.ending != kTruncate) {
      ASSERT_EQ(file->pwrite("lost", 4, 6 * kMiB), 4);
    }
    if (c.ending == kTruncate && c.fault == kReadsFail) bucketClient_->credentials.no_remote_copy = true;
    proxy_->Inject(c.fault);
    errno = 0;
    if (c.ending == kClose) {
      EXPECT_EQ(file->close(), -1);
      EXPECT_EQ(errno, EIO);
    } else if (c.ending == kSync) {
      EXPECT_EQ(file->sync(), -1);
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_FALSE(file->ftruncate(7 * kMiB));
    }
    proxy_->Clear();
    bucketClient_->credentials.no_remote_copy = false;
    (void)file->close();  // the outcome was reported above
    EXPECT_TRUE(GetBody(key) == original);
  }
}

// A part copy queued after the first one failed unnoticed: the merge
// completed an object without the copied range. Now it aborts the writer.
TEST_P(S3Rewrite, FailedQueuedPartCopyLeavesTheOriginal) {
  std::string original = Pattern(16 * kMiB, 9);
  Put("queued-copy", original);
  auto file = OpenExisting("queued-copy", original.size());
  // Chunks 2 and 3 change: the first run [0, 5 MiB) is copied at once, the
  // last one [15 MiB, 16 MiB) is queued.
  ASSERT_EQ(file->pwrite("a", 1, 7 * kMiB), 1);
  ASSERT_EQ(file->pwrite("b", 1, 12 * kMiB), 1);
  proxy_->Inject(
      R"({"kind":"status","status":500,"method":"PUT","header":{"x-amz-copy-source-range":"bytes=15728640-16777215"},"count":1})");
  errno = 0;
  EXPECT_EQ(file->close(), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  EXPECT_TRUE(GetBody("queued-copy") == original);
}

TEST_P(S3Rewrite, WriterKilledDuringMergeLeavesTheOriginal) {
  std::string original = Pattern(12 * kMiB, 7);
  Put("killed", original);
  // Part copies hang, so the child is surely inside its merge when killed.
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":20,"method":"PUT","header":{"x-amz-copy-source-range":"bytes=0-5242879"},"count":-1})");
  proxy_->ClearRequestLog();
  TempDir deltas;  // the killed child's delta file stays behind: here, not in the shared folder
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetEnv("TAVO_TEMP", deltas.path().c_str(), 1);
    (void)cache_.release();  // the parent's threads are not here
    WriteCache own(Settings());
    auto file = OpenExisting("killed", original.size(), &own);
    (void)file->pwrite("killed", 6, 6 * kMiB);
    (void)file->close();
    _exit(0);
  }
  bool merging = false;
  for (int i = 0; i < 600 && !merging; ++i) {
    merging = PartCopies() > 0;
    if (!merging) usleep(50000);
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  proxy_->Clear();
  EXPECT_TRUE(merging) << "the child reached its merge";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(GetBody("killed") == original);
}

TAVO_S3_SERVERS(S3Rewrite);

}  // namespace
}  // namespace tavo::test
