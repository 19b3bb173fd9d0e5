// The read-only cloud file: RemoteFile's lazy seek over a recording inner
// file, and the cloud read file over an in-memory cloud (downloads again
// after close, follows an object that grew in the cloud).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "clientfs/CloudClientReadFile.h"
#include "clientfs/RemoteFile.h"
#include "tests/clientfs/FakeRemoteFS.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/TestEnv.h"

template <>
struct ReadFileCloud<tavo::test::MemoryClient> {
  static CLOUDURI Parse(const std::string& path) {
    std::string text = "s3://" + path;
    return ParseS3Uri(text);
  }
  static std::shared_ptr<tavo::test::MemoryClient> ClientFor(const std::string&) { return nullptr; }
};

namespace tavo::test {
namespace {

// An inner read file over ByteAt that records the lseeks and reads asked of it.
class RecordingReadFile : public CachedFile {
 public:
  explicit RecordingReadFile(uint64_t size) : CachedFile("bucket/key", size, O_RDONLY) {}
  std::vector<int64_t> seeks;
  int reads = 0;

  ssize_t read(void* buffer, size_t n) override {
    ++reads;
    // Short reads of at most 3 bytes: the caller must loop.
    size_t give = std::min<size_t>(n, 3);
    std::string bytes = Expected(position_, give);
    memcpy(buffer, bytes.data(), give);
    position_ += give;
    return static_cast<ssize_t>(give);
  }
  ssize_t write(const void*, size_t) override {
    errno = EINVAL;
    return -1;
  }
  int64_t lseek(int64_t offset, int) override {
    seeks.push_back(offset);
    position_ = static_cast<uint64_t>(offset);
    return offset;
  }
  int close() override { return 0; }

 private:
  uint64_t position_ = 0;
};

struct LazySeek : ::testing::Test {
  LazySeek() {
    auto owned = std::make_unique<RecordingReadFile>(100);
    inner = owned.get();
    file = std::make_unique<RemoteFile>(std::move(owned), O_RDONLY, nullptr, RemoteFile::kS3, 0);
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    ssize_t got = file->read(out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  RecordingReadFile* inner;
  std::unique_ptr<RemoteFile> file;
};

TEST_F(LazySeek, TwoSeeksMoveTheInnerFileOnceToTheSecond) {
  EXPECT_EQ(file->lseek(10, SEEK_SET), 10);
  EXPECT_EQ(file->lseek(5, SEEK_CUR), 15);  // relative to the pending seek
  EXPECT_TRUE(inner->seeks.empty());
  EXPECT_EQ(Read(7), Expected(15, 7));  // three inner reads fill it
  EXPECT_EQ(inner->seeks, std::vector<int64_t>{15});
  // A seek back to where the file is moves nothing.
  EXPECT_EQ(file->lseek(22, SEEK_SET), 22);
  EXPECT_EQ(Read(1), Expected(22, 1));
  EXPECT_EQ(inner->seeks.size(), 1u);
}

TEST_F(LazySeek, NegativeSeekFailsAndLeavesTheNextRead) {
  EXPECT_EQ(Read(4), Expected(0, 4));
  errno = 0;
  EXPECT_EQ(file->lseek(-1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(file->lseek(-5, SEEK_CUR), -1);
  EXPECT_EQ(Read(2), Expected(4, 2));
  EXPECT_TRUE(inner->seeks.empty());
}

TEST_F(LazySeek, EndOfObject) {
  // Only what remains, and at the end no inner read at all.
  EXPECT_EQ(file->lseek(-4, SEEK_END), 96);
  EXPECT_EQ(Read(50), Expected(96, 4));
  int reads = inner->reads;
  EXPECT_EQ(Read(10), "");
  EXPECT_EQ(inner->reads, reads);
  EXPECT_EQ(file->lseek(0, SEEK_END), 100);
  EXPECT_EQ(Read(10), "");
  // A server-side copy that consumed the file leaves nothing to read.
  EXPECT_EQ(file->lseek(0, SEEK_SET), 0);
  file->copiedFrom(100);
  EXPECT_EQ(Read(10), "");
  EXPECT_EQ(inner->reads, reads);
}

TEST_F(LazySeek, WritesFailAndErrorTexts) {
  errno = 0;
  EXPECT_EQ(file->write("x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(file->errorText(), "");
  errno = 0;
  EXPECT_EQ(file->errorText(), "");
  EXPECT_EQ(file->flush(), 0);
}

TEST(RemoteFile, WriteOnlyPathOpenSeeksToZero) {
  RemoteFile file(std::make_unique<RecordingReadFile>(100), O_WRONLY | O_PATH, nullptr, RemoteFile::kS3, 0);
  EXPECT_EQ(file.lseek(50, SEEK_SET), 0);
  EXPECT_EQ(file.lseek(-1, SEEK_SET), 0);
}

// An owner whose stat answers the cloud's current size.
class SizedRemoteFS : public FakeRemoteFS {
 public:
  SizedRemoteFS() : FakeRemoteFS("s3") {}
  uint64_t cloudSize = 0;
  int sizeAsks = 0;
  int GetFileSize(const char*, uint64_t* size) override {
    ++sizeAsks;
    *size = cloudSize;
    return 0;
  }
};

using MemoryReadFile = CloudClientReadFile<MemoryClient>;
constexpr uint64_t kMiB = 1048576;

struct CloudReadFile : ::testing::Test {
  std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
  SizedRemoteFS owner;
  std::string ReadAll(ClientFile& file, size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = file.read(out.data() + done, n - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
  }
};

TEST_F(CloudReadFile, CloseThenReadDownloadsAgain) {
  client->size = 3 * kMiB;
  owner.cloudSize = client->size;
  RemoteFile file(std::make_unique<MemoryReadFile>("bucket/dir/key", client->size, O_RDONLY, &owner, client, 0, 0, true),
                  O_RDONLY, &owner, RemoteFile::kS3, 0);
  EXPECT_EQ(ReadAll(file, kMiB), Expected(0, kMiB));
  size_t fetches = client->Fetches().size();
  EXPECT_GT(fetches, 0u);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(ReadAll(file, kMiB), Expected(kMiB, kMiB));
  EXPECT_GT(client->Fetches().size(), fetches);
  std::string tail(16, '\0');
  EXPECT_EQ(file.pread(tail.data(), 16, static_cast<int64_t>(client->size - 16)), 16);
  EXPECT_EQ(tail, Expected(client->size - 16, 16));
  EXPECT_EQ(file.streamPosition(), 2 * kMiB);  // pread leaves the position
  auto* inner = static_cast<MemoryReadFile*>(file.inner());
  EXPECT_EQ(inner->objectInfo().Bucket(), "bucket");
  EXPECT_EQ(inner->objectInfo().ObjectKey(), "dir/key");
}

TEST_F(CloudReadFile, ObjectGrownInTheCloudIsReadPastTheOldEnd) {
  UnsetEnv("TAIL_OFFSET_FACTOR");
  client->size = 1000;
  owner.cloudSize = 1000;
  MemoryReadFile file("bucket/key", 1000, O_RDONLY, &owner, client, 0, 0, true);
  EXPECT_EQ(ReadAll(file, 1000), Expected(0, 1000));
  // Replaced by a larger object: the read at the old end asks the owner,
  // rebuilds the front end and reads on.
  client->size = 5000;
  owner.cloudSize = 5000;
  EXPECT_EQ(ReadAll(file, 4000), Expected(1000, 4000));
  EXPECT_EQ(file.size(), 5000);
  EXPECT_EQ(file.objectInfo().tailOffset, 4500u);
  // At the real end nothing changed: the read fails, as the front end's callers expect.
  char byte;
  EXPECT_EQ(file.read(&byte, 1), -1);
}

TEST_F(CloudReadFile, WithoutRefreshTheEndIsZero) {
  client->size = 100;
  owner.cloudSize = 200;
  MemoryReadFile file("bucket/key", 100, O_RDONLY, &owner, client, 0, 0, false);
  EXPECT_EQ(ReadAll(file, 100), Expected(0, 100));
  char byte;
  EXPECT_EQ(file.read(&byte, 1), 0);
  EXPECT_EQ(owner.sizeAsks, 0);
  EXPECT_EQ(file.pread(&byte, 1, 100), 0);
}

TEST_F(CloudReadFile, SeeksReachTheFrontEndOncePerOffset) {
  client->size = 100;
  MemoryReadFile file("bucket/key", 100, O_RDONLY, &owner, client, 0, 0, true);
  EXPECT_EQ(file.lseek(40, SEEK_SET), 40);
  EXPECT_EQ(file.lseek(40, SEEK_SET), 40);
  EXPECT_EQ(file.seeksForwarded(), 1);
  EXPECT_EQ(ReadAll(file, 10), Expected(40, 10));
  EXPECT_EQ(file.write("x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  MemoryReadFile writeOnly("bucket/key", 100, O_WRONLY, &owner, client, 0, 0, true);
  char byte;
  EXPECT_EQ(writeOnly.read(&byte, 1), 0);
}

TEST(TailOffset, FactorFromTheEnvironment) {
  UnsetEnv("TAIL_OFFSET_FACTOR");
  EXPECT_EQ(TailOffsetFor(1000), 900u);
  SetEnv("TAIL_OFFSET_FACTOR", "0.5", 1);
  EXPECT_EQ(TailOffsetFor(1001), 500u);
  SetEnv("TAIL_OFFSET_FACTOR", "many", 1);
  EXPECT_EQ(TailOffsetFor(1000), 900u);
  UnsetEnv("TAIL_OFFSET_FACTOR");
}

}  // namespace
}  // namespace tavo::test
