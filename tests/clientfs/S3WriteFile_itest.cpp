// The write file of an S3 object on moto and the RADOS gateway: files of
// every size that matters read back byte-exact, appends, an extension
// written out at close, the size limit, a forked child kept from writing,
// the upload id's states, what a file holds unstored until a sync, and a
// failed upload reported by flush and close.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "clientfs/S3WriteFile.h"
#include "common/RetryExponential.h"
#include "tests/support/S3BucketClientTest.h"
#include "upload/WriteCache.h"
#include "tests/support/RecordingRetryHooks.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFiveTiB = 5497558138880ULL;

std::string Pattern(uint64_t n, int seed) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 13 + i / 509 + static_cast<uint64_t>(seed)) % 251);
  return out;
}

// Retry waits are skipped: the failure cases retry many times.
class S3WriteFile : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    cache_ = MakeTestWriteCache();
  }
  void TearDown() override {
    cache_.reset();
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
  }

  // Opened as the file systems open it: O_TRUNC starts empty, O_SYNC waits.
  // Every test file waits in close, so that the object can be checked after it.
  std::unique_ptr<CloudClientWriteFile> Open(const std::string& key, int flags, uint64_t size = 0) {
    flags |= O_SYNC;
    uint32_t options = 0;
    if (flags & O_TRUNC) options |= CloudClientWriteFile::kStartEmpty;
    if (flags & (O_SYNC | O_DSYNC)) options |= CloudClientWriteFile::kSynchronous;
    return std::make_unique<CloudClientWriteFile>(bucket_ + "/" + key, size,
                                                  std::make_unique<S3WriteFileCloud>(bucketClient_, cache_.get()),
                                                  flags, nullptr, options, nullptr, 0, cache_.get());
  }
  bool HeadOk(const std::string& key) {
    s3::HeadObjectRequest request;
    request.bucket = bucket_;
    request.key = key;
    return client_->HeadObject(request).ok();
  }

  NoSleepRetryHooks hooks_;
  std::unique_ptr<WriteCache> cache_;
};

TEST_P(S3WriteFile, SizesReadBackByteExact) {
  for (uint64_t size : {uint64_t{1}, 5 * kMiB, 5 * kMiB + 1, 100 * kMiB}) {
    SCOPED_TRACE(size);
    std::string key = "size-" + std::to_string(size);
    std::string data = Pattern(size, static_cast<int>(size % 97));
    auto file = Open(key, O_WRONLY | O_CREAT | O_TRUNC);
    for (uint64_t at = 0; at < size; at += kMiB) {
      size_t n = static_cast<size_t>(std::min(kMiB, size - at));
      ASSERT_EQ(file->write(data.data() + at, n), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(file->size(), static_cast<int64_t>(size));
    EXPECT_EQ(file->close(), 0);
    EXPECT_TRUE(GetBody(key) == data);
  }
}

// A close that does not wait hands the upload over; the file object goes at
// once, and the parts still in flight must not reach into it when the upload
// finishes (the last part used to read the object's metadata through it).
TEST_P(S3WriteFile, UploadOutlivesTheClosedFile) {
  std::string data = Pattern(40 * kMiB + 3, 7);
  auto file = std::make_unique<CloudClientWriteFile>(
      bucket_ + "/handed-over", 0, std::make_unique<S3WriteFileCloud>(bucketClient_, cache_.get()),
      O_WRONLY | O_CREAT | O_TRUNC, nullptr, CloudClientWriteFile::kStartEmpty, nullptr, 0, cache_.get());
  for (uint64_t at = 0; at < data.size(); at += kMiB) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, data.size() - at));
    ASSERT_EQ(file->write(data.data() + at, n), static_cast<ssize_t>(n));
  }
  EXPECT_EQ(file->close(), 0);
  file.reset();
  for (int i = 0; i < 6000 && cache_->EntryCount() > 0; ++i) usleep(10000);
  EXPECT_EQ(cache_->EntryCount(), 0u);
  EXPECT_TRUE(GetBody("handed-over") == data);
}

TEST_P(S3WriteFile, EmptyObjectOnlyWithTruncate) {
  Put("empty", "old content");
  auto truncated = Open("empty", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(truncated->uploadId(), CloudClientWriteFile::kNoUpload);
  // An empty write at 0 starts nothing, and the file still becomes an
  // empty object (it used to leave the old content in place).
  EXPECT_EQ(truncated->write("", 0), 0);
  EXPECT_EQ(truncated->uploadId(), CloudClientWriteFile::kNoUpload);
  EXPECT_EQ(truncated->close(), 0);
  EXPECT_TRUE(HeadOk("empty"));
  EXPECT_EQ(GetBody("empty"), "");
  auto plain = Open("none", O_WRONLY | O_CREAT);
  EXPECT_EQ(plain->close(), 0);
  EXPECT_FALSE(HeadOk("none"));
}

TEST_P(S3WriteFile, UploadIdStates) {
  auto file = Open("states", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(file->uploadId(), -1);
  ASSERT_EQ(file->write("abc", 3), 3);
  EXPECT_GE(file->uploadId(), 0);
  EXPECT_EQ(file->flush(), 0);
  EXPECT_EQ(file->uploadId(), -2);
  EXPECT_EQ(GetBody("states"), "abc");
  EXPECT_EQ(file->close(), 0);
  auto empty = Open("states-empty", O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(empty->close(), 0);
  EXPECT_EQ(empty->uploadId(), -3);
}

TEST_P(S3WriteFile, AppendsAtTheSize) {
  auto file = Open("append", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  ASSERT_EQ(file->write("abc", 3), 3);
  EXPECT_EQ(file->lseek(0, SEEK_SET), 0);
  ASSERT_EQ(file->write("de", 2), 2);  // O_APPEND: at the size, not at 0
  ASSERT_EQ(file->pwrite("fg", 2, CloudClientWriteFile::kAppendOffset), 2);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(GetBody("append"), "abcdefg");
}

TEST_P(S3WriteFile, ExtensionWrittenOutAtClose) {
  auto file = Open("extended", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_EQ(file->write("abc", 3), 3);
  ASSERT_TRUE(file->ftruncate(10));
  EXPECT_EQ(file->size(), 10);
  char buffer[16];
  EXPECT_EQ(file->pread(buffer, sizeof buffer, 3), 7);  // the extension reads as zeros
  EXPECT_EQ(std::string(buffer, 7), std::string(7, '\0'));
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(GetBody("extended"), std::string("abc") + std::string(7, '\0'));
}

// An extension with a write inside it: a read that crosses the written
// end into the zeros used to stop there (a short read inside the file),
// and an fsync stored the object only up to the last written byte and
// published that smaller size. Now every read is whole, and a sync
// stores the extension as close does.
TEST_P(S3WriteFile, ExtensionReadsWholeAndIsStoredBySync) {
  const std::string expected = std::string("abc") + std::string(4, '\0') + "xy" + std::string(11, '\0');
  const struct {
    const char* name;
    bool syncAfterTruncate;
  } cases[] = {{"no sync", false}, {"sync after the truncation", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("extended-") + (c.syncAfterTruncate ? "synced" : "plain");
    auto file = Open(key, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_EQ(file->write("abc", 3), 3);
    ASSERT_TRUE(file->ftruncate(20));
    if (c.syncAfterTruncate) {
      EXPECT_EQ(file->sync(), 0);
      EXPECT_EQ(GetBody(key), std::string("abc") + std::string(17, '\0'));
    }
    ASSERT_EQ(file->pwrite("xy", 2, 7), 2);
    char buffer[32];
    EXPECT_EQ(file->pread(buffer, sizeof buffer, 1), 19);
    EXPECT_EQ(std::string(buffer, 19), expected.substr(1));
    EXPECT_EQ(file->sync(), 0);
    EXPECT_EQ(GetBody(key), expected);
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(GetBody(key), expected);
  }
}

// What another process cannot see yet: a truncation, a write and an
// extension each leave the file holding changes until a sync stores them
// (a shared memory map stores them before other processes map the file).
TEST_P(S3WriteFile, HoldsUnstoredChangesUntilASync) {
  auto file = Open("unstored", O_RDWR | O_CREAT);
  EXPECT_FALSE(file->holdsUnstoredChanges());
  const struct {
    const char* name;
    std::function<bool(CloudClientWriteFile&)> change;
    uint64_t size;
  } steps[] = {
      {"truncation", [](CloudClientWriteFile& f) { return f.ftruncate(3); }, 3},
      {"write past the end", [](CloudClientWriteFile& f) { return f.pwrite("", 1, 32767) == 1; }, 32768},
      {"extension", [](CloudClientWriteFile& f) { return f.ftruncate(40000); }, 40000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change(*file));
    EXPECT_TRUE(file->holdsUnstoredChanges());
    EXPECT_EQ(file->sync(), 0);
    EXPECT_FALSE(file->holdsUnstoredChanges());
    EXPECT_EQ(GetBody("unstored").size(), step.size);
  }
  EXPECT_EQ(file->close(), 0);
}

// An object has no holes: one byte written 2 GiB past the end made a 2 GiB
// upload without a word. A write or truncation that leaves a large gap
// now says so once, on standard error, with the path and the size; a
// smaller gap, or a second large one in the same file, adds nothing. Each
// file is emptied again before close, so nothing large is sent.
TEST_P(S3WriteFile, LargeGapIsReportedOnce) {
  constexpr int64_t kFar = 300 * kMiB;
  const struct {
    const char* name;
    bool truncate;  // ftruncate to the offset, else a one-byte write there
    int64_t offset;
    int64_t then;  // a one-byte write here next, 0 for none
    int64_t warnedOffset, warnedSize;  // -1: no warning
  } cases[] = {
      {"write", false, kFar, 2 * kFar, kFar, kFar + 1},
      {"truncation", true, kFar, kFar + 10, kFar - 1, kFar},
      {"small gap", false, 200 * kMiB, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("gap-") + c.name;
    auto file = Open(key, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_EQ(file->write("abc", 3), 3);
    testing::internal::CaptureStderr();
    const bool made = c.truncate ? file->ftruncate(c.offset) : file->pwrite("x", 1, c.offset) == 1;
    const bool then = c.then == 0 || file->pwrite("y", 1, c.then) == 1;
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string expected = c.warnedOffset < 0 ? "" :
        "WARNING: writing at offset " + std::to_string(c.warnedOffset) + " of " + bucket_ + "/" + key +
        " makes the object " + std::to_string(c.warnedSize) + " bytes\n";
    EXPECT_TRUE(made && then);
    EXPECT_EQ(printed, expected);
    EXPECT_TRUE(file->ftruncate(0));
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(GetBody(key), "");
  }
}

TEST_P(S3WriteFile, TruncateToZeroCancelsTheUploadAndLeavesAnEmptyObject) {
  Put("zeroed", "old content");
  auto file = Open("zeroed", O_WRONLY);
  std::string data = Pattern(6 * kMiB, 9);
  ASSERT_EQ(file->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(file->ftruncate(0));
  EXPECT_EQ(file->size(), 0);
  EXPECT_EQ(file->uploadId(), CloudClientWriteFile::kFlushed);
  EXPECT_EQ(file->close(), 0);
  EXPECT_TRUE(HeadOk("zeroed"));
  EXPECT_EQ(GetBody("zeroed"), "");
}

TEST_P(S3WriteFile, SizeLimit) {
  auto file = Open("limit", O_WRONLY | O_CREAT | O_TRUNC);
  int64_t max = file->maxObjectSize();
  // The sum of the 10000 parts the part rules allow, below 5 TiB.
  EXPECT_LT(static_cast<uint64_t>(max), kFiveTiB);
  EXPECT_GT(static_cast<uint64_t>(max), 10000 * 5 * kMiB);
  errno = 0;
  EXPECT_EQ(file->pwrite("x", 1, max), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(file->ftruncate(max + 1));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(file->posix_fallocate(max, 1), EFBIG);
  EXPECT_EQ(file->posix_fallocate(0, 1), 0);  // an end beyond the size extends the file
  EXPECT_EQ(file->size(), 1);
  EXPECT_EQ(file->uploadId(), CloudClientWriteFile::kNoUpload);
  EXPECT_EQ(file->close(), 0);
}

TEST_P(S3WriteFile, ForkedChildCannotWrite) {
  auto file = Open("forked", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_EQ(file->write("parent", 6), 6);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    file->forkChild(nullptr);
    errno = 0;
    bool refused = file->write("child", 5) == -1 && errno == EALREADY;
    _exit(refused ? 0 : 1);
  }
  file->forkParent();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's write got EALREADY";
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(GetBody("forked"), "parent");
}

// A failed upload was reported as success by flush, fsync and waited
// closes: now -1 with EIO, and the old object stays.
TEST_P(S3WriteFile, FailedUploadIsReportedByFlushAndClose) {
  Put("failing", "old content");
  proxy_->Inject(R"({"kind":"status","status":500,"method":"PUT","count":100000})");
  auto file = Open("failing", O_WRONLY | O_TRUNC);
  std::string data = Pattern(11 * kMiB, 5);
  for (uint64_t at = 0; at < data.size(); at += kMiB)
    if (file->write(data.data() + at, kMiB) < 0) break;
  errno = 0;
  EXPECT_EQ(file->sync(), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  auto waited = Open("failing2", O_WRONLY | O_CREAT | O_TRUNC | O_SYNC);
  proxy_->Inject(R"({"kind":"status","status":500,"method":"PUT","count":100000})");
  ASSERT_EQ(waited->write("abc", 3), 3);
  errno = 0;
  EXPECT_EQ(waited->close(), -1);
  EXPECT_EQ(errno, EIO);
  proxy_->Clear();
  EXPECT_EQ(GetBody("failing"), "old content");
}

TAVO_S3_SERVERS(S3WriteFile);

}  // namespace
}  // namespace tavo::test
