// The read-only file of an S3 object on moto and the RADOS gateway: a
// byte-exact read of a multi-chunk object through RemoteFile, lazy seeks,
// a read after close downloading again, an exact pread fetching its range
// only, an object replaced by a larger one read past its old end, and a
// file renamed while open read on under its new key after the old one is
// gone.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientfs/RemoteFile.h"
#include "clientfs/S3ReadFile.h"
#include "tests/clientfs/FakeRemoteFS.h"
#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

std::string Pattern(uint64_t n, int seed) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251 + static_cast<uint64_t>(seed)) % 253);
  return out;
}

// The owner's stat: the size the test says the object has now.
class SizedRemoteFS : public FakeRemoteFS {
 public:
  SizedRemoteFS() : FakeRemoteFS("s3") {}
  uint64_t cloudSize = 0;
  int GetFileSize(const char*, uint64_t* size) override {
    *size = cloudSize;
    return 0;
  }
};

class S3ReadFile : public S3BucketClientTest {
 protected:
  std::unique_ptr<RemoteFile> Open(const std::string& key, uint64_t size) {
    owner_.cloudSize = size;
    std::string path = bucket_ + "/" + key;
    return std::make_unique<RemoteFile>(
        std::make_unique<S3ClientReadFile>(path, size, O_RDONLY, &owner_, bucketClient_, 0, 0, true), O_RDONLY,
        &owner_, RemoteFile::kS3, 0);
  }
  static std::string ReadAll(ClientFile& file, uint64_t n) {
    std::string out(n, '\0');
    uint64_t done = 0;
    while (done < n) {
      ssize_t got = file.read(out.data() + done, n - done);
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
    out.resize(done);
    return out;
  }
  int Gets() {
    int n = 0;
    for (const auto& r : Requests()) n += r["method"] == "GET";
    return n;
  }
  SizedRemoteFS owner_;
};

TEST_P(S3ReadFile, MultiChunkObjectReadsBackByteExact) {
  std::string data = Pattern(21 * kMiB + 17, 1);
  Put("big", data);
  auto file = Open("big", data.size());
  EXPECT_EQ(ReadAll(*file, data.size() + 100), data);
  char byte;
  EXPECT_EQ(file->read(&byte, 1), 0);
  // Two seeks, one move; the tail by pread leaves the stream alone.
  EXPECT_EQ(file->lseek(100, SEEK_SET), 100);
  EXPECT_EQ(file->lseek(kMiB, SEEK_CUR), static_cast<int64_t>(kMiB + 100));
  EXPECT_EQ(ReadAll(*file, 4096), data.substr(kMiB + 100, 4096));
  std::string tail(64, '\0');
  EXPECT_EQ(file->pread(tail.data(), 64, static_cast<int64_t>(data.size() - 64)), 64);
  EXPECT_EQ(tail, data.substr(data.size() - 64));
  EXPECT_EQ(file->streamPosition(), kMiB + 100 + 4096);
}

// An exact pread (what a memory map's loads use) is one GET of just its
// range, clamped to the object's end, not the read path's download chunk
// around it.
TEST_P(S3ReadFile, AnExactPreadFetchesItsRangeOnly) {
  std::string data = Pattern(21 * kMiB + 17, 4);
  Put("exact", data);
  auto file = Open("exact", data.size());
  const struct {
    uint64_t offset;
    uint64_t length;
    uint64_t got;  // bytes the read returns and the GET asks for
  } cases[] = {
      {9 * kMiB + 5, 1000, 1000},
      {0, 2 * kMiB, 2 * kMiB},
      {data.size() - 10, 4096, 10},
      {data.size(), 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    proxy_->ClearRequestLog();
    std::string out(c.length, '\0');
    EXPECT_EQ(file->preadExact(out.data(), c.length, static_cast<int64_t>(c.offset)),
              static_cast<ssize_t>(c.got));
    EXPECT_EQ(out.substr(0, c.got), data.substr(c.offset, c.got));
    std::vector<std::string> ranges;
    for (const auto& r : Requests()) {
      if (r["method"] == "GET") ranges.push_back(r["headers"].value("range", ""));
    }
    if (c.got == 0) {
      EXPECT_TRUE(ranges.empty());
    } else {
      EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(c.offset) + "-" +
                                                 std::to_string(c.offset + c.got - 1)});
    }
  }
}

TEST_P(S3ReadFile, ReadAfterCloseDownloadsAgain) {
  std::string data = Pattern(2 * kMiB, 2);
  Put("again", data);
  auto file = Open("again", data.size());
  EXPECT_EQ(ReadAll(*file, kMiB), data.substr(0, kMiB));
  EXPECT_EQ(file->close(), 0);
  proxy_->ClearRequestLog();
  EXPECT_EQ(ReadAll(*file, kMiB), data.substr(kMiB));
  EXPECT_GE(Gets(), 1);
}

TEST_P(S3ReadFile, ObjectReplacedByALargerOneIsReadPastTheOldEnd) {
  std::string small = Pattern(1000, 3);
  Put("grows", small);
  auto file = Open("grows", small.size());
  EXPECT_EQ(ReadAll(*file, small.size()), small);
  std::string large = small + Pattern(3 * kMiB, 4);
  Put("grows", large);
  owner_.cloudSize = large.size();
  // The read file finds the end, asks the owner, and reads on in the new object.
  auto* inner = static_cast<S3ClientReadFile*>(file->inner());
  std::string rest(large.size() - small.size(), '\0');
  uint64_t done = 0;
  while (done < rest.size()) {
    ssize_t got = inner->read(rest.data() + done, rest.size() - done);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  EXPECT_EQ(done, rest.size());
  EXPECT_EQ(rest, large.substr(small.size()));
  EXPECT_EQ(inner->size(), static_cast<int64_t>(large.size()));
}

// Regression: a read while another client overwrote the object returned
// the start of the old version and the rest of the new one, with no error.
// What the open reads is the old version or EIO, whichever fetches the
// overwrite came before; never a byte of the new one, also once the file
// has asked the owner for the size after the failure.
TEST_P(S3ReadFile, ObjectOverwrittenWhileReadIsOldBytesOrEio) {
  const uint64_t size = 20 * kMiB;
  const std::string old = Pattern(size, 5);
  Put("overwritten", old);
  auto file = Open("overwritten", size);
  auto* inner = static_cast<S3ClientReadFile*>(file->inner());
  std::string seen(kMiB, '\0');
  ASSERT_EQ(inner->read(seen.data(), kMiB), static_cast<ssize_t>(kMiB));
  Put("overwritten", Pattern(size + 7, 6));
  owner_.cloudSize = size + 7;
  std::string rest(size - kMiB, '\0');
  uint64_t done = 0;
  ssize_t got = 0;
  while (done < rest.size() && (got = inner->read(rest.data() + done, rest.size() - done)) > 0)
    done += static_cast<uint64_t>(got);
  seen += rest.substr(0, done);
  EXPECT_TRUE(seen == old.substr(0, seen.size())) << "only bytes of the version the open read";
  if (done < rest.size()) {
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, EIO);
  }
}

// A rename as the file system runs it: renameBegin, the copy to the new
// key, renameEnd, and the delete job removing the old key before the next
// read. Every read after that must ask for the new key only. Cases: how
// much was read before the rename, whether a read ran between renameBegin
// and the copy (it may open the old key, which still exists then), and
// whether the rest is read by read or pread. What went wrong: the object
// record kept the old key, and a front end made during the rename stayed
// on it, so reads after the delete failed with EIO.
TEST_P(S3ReadFile, RenamedWhileOpenReadsTheNewKeyAfterTheOldIsDeleted) {
  struct Case {
    const char* name;
    uint64_t readBefore;
    uint64_t readDuring;
    bool byPread;
  };
  const Case cases[] = {
      {"nothing read yet", 0, 0, false},
      {"part read before", kMiB + 5, 0, false},
      {"read while renaming", 0, 4096, false},
      {"pread after", kMiB, 0, true},
  };
  std::string data = Pattern(9 * kMiB + 3, 5);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = "from" + std::to_string(n);
    std::string to = "to" + std::to_string(n++);
    Put(from, data);
    auto file = Open(from, data.size());
    EXPECT_EQ(ReadAll(*file, c.readBefore), data.substr(0, c.readBefore));
    file->renameBegin(bucket_ + "/" + to);
    uint64_t done = c.readBefore;
    if (c.readDuring) {
      EXPECT_EQ(ReadAll(*file, c.readDuring), data.substr(done, c.readDuring));
      done += c.readDuring;
    }
    Put(to, data);
    file->renameEnd(bucket_ + "/" + to);
    ASSERT_TRUE(client_->DeleteObject(bucket_, from).ok());
    EXPECT_EQ(file->name(), bucket_ + "/" + to);
    proxy_->ClearRequestLog();
    std::string rest(data.size() - done, '\0');
    if (c.byPread) {
      ssize_t got = file->pread(rest.data(), rest.size(), static_cast<int64_t>(done));
      EXPECT_EQ(got, static_cast<ssize_t>(rest.size()));
    } else {
      rest = ReadAll(*file, rest.size());
    }
    EXPECT_TRUE(rest == data.substr(done)) << "read back " << rest.size() << " bytes";
    int gets = 0;
    for (const auto& r : Requests()) {
      if (r["method"] != "GET") continue;
      ++gets;
      EXPECT_EQ(r["path"].get<std::string>(), "/" + bucket_ + "/" + to);
    }
    EXPECT_GE(gets, 1);
    EXPECT_EQ(file->close(), 0);
  }
}

TAVO_S3_SERVERS(S3ReadFile);

}  // namespace
}  // namespace tavo::test
