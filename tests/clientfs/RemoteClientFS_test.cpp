#include "clientfs/RemoteClientFS.h"
#include "tests/support/TestEnv.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/DeletedObjectsQueue.h"
#include "clientfs/RemoteRuntimeSetters.h"
#include "common/GlobalOptions.h"
#include "common/OptionHooks.h"
#include "common/SharePersist/MetadataStore.h"
#include "common/SharePersist/SpRecord.h"
#include "tests/clientfs/FakeRemoteFS.h"

namespace {

TEST(RemoteClientFS, UriTexts) {
  FakeRemoteFS fs("s3");
  struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"bucket/key", "s3://bucket/key"}, {"s3://bucket/key", "s3://bucket/key"},
      {"", "s3://"},                     {"/", "s3://"},
      {nullptr, "s3://"},                {"a:/b", "s3://a:/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs.ToUriString(c.path), c.uri) << (c.path ? c.path : "null");
  // A stat handed a URI text goes on with it only when it is the path's
  // own: a near miss would read another name's record.
  const char* texts[] = {"s3://bucket/key", "s3://bucket/ke", "s3://bucket/keyy", "gs://bucket/key",
                         "s3:/bucket/key",  "s3://",          "s3://a:/b",        "a:/b"};
  for (const auto& c : cases) {
    for (const char* text : texts) {
      if (fs.IsUriTextOf(c.path, text)) {
        EXPECT_EQ(fs.ToUriString(c.path), text) << (c.path ? c.path : "null") << " as " << text;
      }
    }
  }
  for (const char* path : {"bucket/key", "s3://bucket/key", "a:/b"})
    EXPECT_TRUE(fs.IsUriTextOf(path, fs.ToUriString(path))) << path;

  CLOUDURI uri;
  uri.bucket = "b";
  uri.prefix = "dir/";
  uri.name = "f";
  EXPECT_EQ(fs.UriText(uri), "s3://b/dir/f");
  uri.prefix = "/dir/";
  EXPECT_EQ(fs.UriText(uri), "s3://b/dir/f");
  // UriText makes its text in place: it must still answer what ToUriString
  // makes of the bucket-relative text, at the scheme root, at a bucket
  // root and when the bucket field already carries a scheme.
  struct {
    const char *bucket, *prefix, *name;
  } locations[] = {{"", "/", ""}, {"", "", ""}, {"b", "/", ""}, {"b", "", ""},
                   {"s3://b", "/", "k"}, {"a:", "/b", ""}, {"b", "d/", "k"}};
  for (const auto& l : locations) {
    CLOUDURI at;
    at.bucket = l.bucket;
    at.prefix = l.prefix;
    at.name = l.name;
    std::string relative = at.bucket;
    if (at.prefix.empty() || at.prefix[0] != '/') relative += '/';
    relative += at.prefix + at.name;
    EXPECT_EQ(fs.UriText(at), fs.ToUriString(relative.c_str())) << relative;
  }
}

TEST(RemoteClientFS, DefaultsAndDeviceNumber) {
  FakeRemoteFS fs("s3");
  EXPECT_EQ(fs.DeviceNumber(), 0x7333u);
  uint64_t path = 0, name = 0;
  EXPECT_TRUE(fs.pathconf("b/k", &path, &name));
  EXPECT_EQ(path, 1024u);
  EXPECT_EQ(name, 255u);  // what a directory entry can hold
  errno = 0;
  EXPECT_FALSE(fs.getXattr("b/k", "user.x", nullptr, nullptr));
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(fs.truncate("b/k", 0));
  EXPECT_EQ(fs.GetVersionTag("b/k").error, ENOSYS);
  struct stat st;
  st.st_size = 7;
  EXPECT_EQ(fs.stat("b/k", &st, true, nullptr), -1);
  EXPECT_EQ(st.st_size, 0);
  uint64_t size = 0;
  EXPECT_EQ(fs.GetFileSize("b/k", &size), -1);
  EXPECT_EQ(size, static_cast<uint64_t>(-1));
  EXPECT_EQ(fs.statNew("b/k"), nullptr);
  EXPECT_FALSE(fs.fileType("b/k", true));
}

TEST(RemoteClientFS, PathLimits) {
  std::unique_ptr<RemoteClientFS> fs = MakeS3ClientFS();
  CLOUDURI uri;
  uri.prefix = "/";
  uri.bucket = std::string(1024, 'b');
  EXPECT_TRUE(fs->CheckPathLimits(uri));
  uri.bucket += 'b';
  EXPECT_FALSE(fs->CheckPathLimits(uri));
  uri.bucket = "b";
  // A name holds what a directory entry can list: 255 bytes. A longer one
  // was stored and then never listed.
  uri.name = std::string(255, 'n');
  EXPECT_TRUE(fs->CheckPathLimits(uri));
  uri.name += 'n';
  EXPECT_FALSE(fs->CheckPathLimits(uri));
  // The key as a whole may be 1024 bytes long.
  uri.prefix.clear();
  for (int i = 0; i < 4; ++i) uri.prefix += std::string(254, 'd') + "/";
  uri.name = "nnnn";
  EXPECT_TRUE(fs->CheckPathLimits(uri));
  uri.name += 'n';
  EXPECT_FALSE(fs->CheckPathLimits(uri));
  EXPECT_EQ(fs->CheckPathParts("s3://b/dir/f"), 0);
  EXPECT_EQ(fs->CheckPathParts(("b/" + std::string(1025, 'k')).c_str()), -1);
}

// The settings variable is read by each new back end.
TEST(RemoteClientFS, EtagValidity) {
  struct {
    const char* value;
    int64_t seconds;
  } cases[] = {{nullptr, 60}, {"120", 120}, {"0x10", 16}, {"0", 60}, {"soon", 60}};
  for (const auto& c : cases) {
    if (c.value)
      tavo::test::SetEnv("TAVO_ETAG_VALID_SECONDS", c.value, 1);
    else
      tavo::test::UnsetEnv("TAVO_ETAG_VALID_SECONDS");
    EXPECT_EQ(FakeRemoteFS("s3").EtagValidSeconds(), c.seconds) << (c.value ? c.value : "unset");
  }
  tavo::test::UnsetEnv("TAVO_ETAG_VALID_SECONDS");
}

TEST(RemoteClientFS, RuntimeSettersReachTheStore) {
  InstallRemoteRuntimeSetters();
  uint64_t before = ExpiryBasePeriod();
  GetOptionHooks().setExpiryBasePeriod(123000);
  EXPECT_EQ(ExpiryBasePeriod(), 123000u);
  GetOptionHooks().setExpiryBasePeriod(0);  // not configured: unchanged
  EXPECT_EQ(ExpiryBasePeriod(), 123000u);
  SetExpiryBasePeriod(before);
  EXPECT_EQ(GetOptionHooks().setRetryFactor, &SetRetryFactor);  // the retry policies' own, kept
}

// The cachehome option reaches the store through the options push: the
// database folder comes from the pushed list, which outlives its record.
TEST(RemoteClientFS, CacheFolderPushChoosesTheStoreFolder) {
  tavo::test::TempDir folder;
  // The folder is chosen once per process: the child starts afresh rather
  // than inherit the choice an earlier test of this program made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallRemoteRuntimeSetters();
        {
          GlobalOptions r;
          r.cacheHome = folder.path();
          (void)GlobalOptions::PushRuntimeSettings(r);
        }
        _exit(MetadataDBPath() == folder / (MetadataDBDirName() + "/persist") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CloudBackEnds, FactoriesRouteAndParse) {
  auto s3 = MakeS3ClientFS();
  auto gs = MakeGSClientFS();
  auto az = MakeAZClientFS();
  EXPECT_EQ(s3->SchemeName(), "s3");
  EXPECT_EQ(gs->HelperName(), "gshelper");
  EXPECT_EQ(az->BucketComponentCount("acct/cont"), 2);
  EXPECT_EQ(s3->ParseUri("b/dir/f").prefix, "dir/");
  EXPECT_EQ(az->ParseUri("acct/cont/f").account, "acct");
  struct statfs buffer;
  EXPECT_EQ(gs->statfs(&buffer, "b/k"), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// Records what the queue asks of its cloud.
class RecordingQueue : public RemoteClientFS::DeletedObjectsQueue {
 public:
  using DeletedObjectsQueue::DeletedObjectsQueue;
  std::vector<std::string> log;
  std::vector<std::string> inFlight;

  void RunJob() override {}
  void Schedule(bool urgent) override { log.push_back(urgent ? "schedule urgent" : "schedule"); }
  bool IsBeingDeleted(const std::string& uri) override {
    return std::find(inFlight.begin(), inFlight.end(), uri) != inFlight.end();
  }
  void NoteQueued(const std::string& uri, bool queued, bool) override {
    log.push_back((queued ? "queued " : "unqueued ") + uri);
  }
  void WaitForDelete(const std::string& uri) override { log.push_back("wait " + uri); }
  int64_t BatchStart() const { return batchStartUs_; }
  void SetBatchStart(int64_t us) { batchStartUs_ = us; }
};

CLOUDURI Uri(const char* bucket, const char* prefix, const char* name) {
  CLOUDURI uri;
  uri.scheme = "s3";
  uri.bucket = bucket;
  uri.prefix = prefix;
  uri.name = name;
  return uri;
}

TEST(DeletedObjectsQueue, PushAndCancelFile) {
  FakeRemoteFS fs("s3");
  RecordingQueue queue(&fs, RemoteClientFS::DeletedObjectsQueue::kBatch);
  queue.Push(Uri("b", "dir/", "f"), false);
  queue.Push(Uri("b", "dir/", "g"), false);
  EXPECT_EQ(queue.PendingCount(), 2u);
  EXPECT_TRUE(queue.HasPendingWork());
  // Scheduled once until the job runs.
  EXPECT_EQ(queue.log, (std::vector<std::string>{"queued s3://b/dir/f", "schedule",
                                                 "queued s3://b/dir/g"}));
  queue.log.clear();
  queue.Cancel(Uri("b", "dir/", "f"), false, false);
  EXPECT_EQ(queue.PendingCount(), 1u);
  EXPECT_EQ(queue.log, (std::vector<std::string>{"unqueued s3://b/dir/f", "wait s3://b/dir/f/"}));
}

TEST(DeletedObjectsQueue, DirectoryIsQueuedWithSlash) {
  FakeRemoteFS fs("s3");
  RecordingQueue queue(&fs, RemoteClientFS::DeletedObjectsQueue::kSingleQueue);
  queue.Push(Uri("a", "/", "b"), true);
  EXPECT_EQ(queue.log, (std::vector<std::string>{"queued s3://a/b/", "schedule urgent"}));
  queue.log.clear();
  // a/b is not equal to the queued a/b/: nothing is taken out; both forms
  // are waited for, and one in flight makes the batch start now.
  queue.inFlight = {"s3://a/b/"};
  queue.Cancel(Uri("a", "/", "b"), false, false);
  EXPECT_EQ(queue.PendingCount(), 1u);
  EXPECT_EQ(queue.log, (std::vector<std::string>{"wait s3://a/b", "wait s3://a/b/"}));
  EXPECT_EQ(queue.BatchStart(), 0);
}

TEST(DeletedObjectsQueue, HundredthPendingDeletionIsUrgent) {
  FakeRemoteFS fs("s3");
  RecordingQueue queue(&fs, RemoteClientFS::DeletedObjectsQueue::kBatch);
  queue.SetBatchStart(12345);
  for (int i = 0; i < 99; ++i) queue.Push(Uri("b", "/", std::to_string(i).c_str()), false);
  EXPECT_EQ(queue.BatchStart(), 12345);
  // One delayed run was scheduled by the first push and has not finished.
  EXPECT_EQ(std::count(queue.log.begin(), queue.log.end(), "schedule"), 1);
  queue.Push(Uri("c", "/", "x"), false);
  EXPECT_EQ(queue.PendingCount(), 100u);
  EXPECT_EQ(queue.BatchStart(), 0);
}

}  // namespace
