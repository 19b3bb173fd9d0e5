// Extended and control attributes, pins and POSIX attributes written into
// S3: the file system called in process over a private store, against
// moto and the RADOS gateway through the fault proxy.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3PinCache.h"
#include "common/EnvMap.h"
#include "common/RetryExponential.h"
#include "consolidation/ConsolidationListing.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/MetadataHelpers.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "upload/WriteCache.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/UnderPreload.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

struct NoSleepHooks : RetryHooks {
  void Sleep(int) override {}
  void Log(const char*) override {}
};

// A disk cache that keeps states in memory and records what it was asked.
class FakePins final : public S3PinCache {
 public:
  class Instance final : public S3PinInstance {
   public:
    Instance(FakePins& owner, std::string uri) : owner_(owner), uri_(std::move(uri)) {}
    int GetCachedState() override { return owner_.states[uri_]; }
    void SetCachedState(int state) override { owner_.states[uri_] = state; }
    bool HasBackgroundFetch() override { return owner_.fetches.count(uri_) != 0; }
    void CancelBackgroundFetch() override { owner_.fetches.erase(uri_); }
    void StartBackgroundFetch(std::unique_ptr<ClientFile> file, int target) override {
      owner_.fetches[uri_] = target;
      ++owner_.fetchCount;
      if (file) (void)file->close();
    }
    void Destroy() override {
      owner_.states[uri_] = kPinNotCached;
      ++owner_.destroyed;
    }

   private:
    FakePins& owner_;
    std::string uri_;
  };

  bool Enabled() override { return true; }
  int GetCachedState(const std::string& uri, bool) override {
    auto found = states.find(uri);
    return found == states.end() ? kPinInvalid : found->second;
  }
  std::shared_ptr<S3PinInstance> GetInstance(const std::string& uri, bool) override {
    if (beforeInstance) beforeInstance();
    return std::make_shared<Instance>(*this, uri);
  }
  void FetchDirectoryInBackground(const std::string& uri, int target, std::function<void(bool, int)> done) override {
    walks[uri] = target;
    done(true, 3);
    ++callbacks;
  }
  // A background fetch that ends lands the object in its target state.
  void FinishFetches() {
    for (const auto& [uri, target] : fetches) states[uri] = target;
    fetches.clear();
  }

  std::map<std::string, int> states;
  std::map<std::string, int> fetches;
  std::map<std::string, int> walks;
  int fetchCount = 0;
  int destroyed = 0;
  int callbacks = 0;
  std::function<void()> beforeInstance;
};

// Pairs the bucket again with a POSIX mode ("true", "metadata",
// "permissive") in its bucket store entry, and the credential file's extra
// lines (each ending in a line end).
void PairBucketWithPosix(CredentialStoreFixture& store, const std::string& bucket, const std::string& endpoint,
                         const std::string& mode, const std::string& extra = "") {
  std::string path = store.ImportCredentialFile("s3", bucket + "-posix",
                                                std::string("aws_access_key_id = ") + kTestAccessKey +
                                                    "\naws_secret_access_key = " + kTestSecretKey +
                                                    "\nendpoint = " + endpoint + "\npathstyle\n" + extra);
  PairingFields fields;
  fields.credpath = path;
  std::string text = EncodePairingFile(fields);
  text.insert(text.rfind('}'), ",\n    \"posix\": \"" + mode + "\"\n");
  store.WriteRawPairing("s3", bucket, text);
}

class S3Attributes : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MakeFileSystem();
  }
  void TearDown() override {
    if (fs_) fs_->Shutdown(false);
    fs_.reset();
    cache_.reset();
    if (proxy_) proxy_->Clear();
  }
  void MakeFileSystem() {
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_db_.store.get());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());
  }
  void PairWithPosix(const std::string& mode, const std::string& extra = "") {
    PairBucketWithPosix(store_, bucket_, proxy_->endpoint(), mode, extra);
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::map<std::string, std::string> UserMetadata(const std::string& key) {
    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = key;
    auto outcome = client_->HeadObject(head);
    return outcome ? outcome.value().metadata : std::map<std::string, std::string>{};
  }
  // The headers of the PUT requests on the key that are not copies.
  std::vector<nlohmann::json> Uploads(const std::string& key) {
    std::vector<nlohmann::json> out;
    for (const auto& request : Requests())
      if (request["method"] == "PUT" && request["path"] == "/" + bucket_ + "/" + key &&
          !request["headers"].contains("x-amz-copy-source"))
        out.push_back(request["headers"]);
    return out;
  }
  bool Chmod(const std::string& key, int mode) {
    NFSSetAttrib change;
    change.mode = mode;
    return fs_->setAttr(Uri(key).c_str(), change);
  }
  void WriteFile(const std::string& key, const std::string& data) {
    std::unique_ptr<ClientFile> file = fs_->open(Uri(key).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(file, nullptr) << errno;
    ASSERT_EQ(file->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(file->close(), 0);
    // The upload ends in the background after close.
    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = key;
    for (int i = 0; i < 400 && !client_->HeadObject(head); ++i) usleep(25000);
    if (WriteCache* writes = WriteCache::Instance()) writes->WaitGeneralPoolIdle();
  }

  sptest::TestStore store_db_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<S3ClientFS> fs_;
};

struct Read {
  std::string path;
  const char* name;
  size_t size;  // buffer size; ~0: no buffer, size 0
  bool ok;
  int error;
  size_t sizeAfter;
  uint64_t value;  // the integer stored, or 0
  std::string text;
};

TEST_P(S3Attributes, ControlAttributesRead) {
  Put("dir/file", "x");
  const std::string inner = bucket_ + "/dir/";
  const size_t none = ~size_t{0};
  Read cases[] = {
      {inner + "file", "user.lv.qkmanBucket", none, true, 0, 4, 0, ""},
      {inner + "file", "user.lv.qkmanBucket", 4, true, 0, 4, 1, ""},
      {inner + "file", "user.lv.qkmanBucket", 2, true, 0, 2, 1, ""},
      {inner + "file", "user.lv.qkmanBucket", 3, true, 0, 3, 1, ""},
      {inner + "file", "user.lv.qkmanBucket", 8, true, 0, 8, 1, ""},
      {"not-paired-bucket/f", "user.lv.qkmanBucket", 4, true, 0, 4, 0, ""},
      {bucket_, "user.lv.qkmanBucket", 4, false, EINVAL, 4, 0, ""},
      {inner + "file", "user.lv.pathconf_PC_PATH_MAX", none, true, 0, 4, 0, ""},
      {inner + "file", "user.lv.pathconf_PC_PATH_MAX", 4, true, 0, 4, 1014, ""},
      {inner, "user.lv.pathconf_PC_PATH_MAX", 4, true, 0, 4, 1019, ""},
      {inner + "file", "user.lv.pathconf_PC_PATH_MAX", 5, true, 0, 4, 1014, ""},
      {inner + "file", "user.lv.pathconf_PC_PATH_MAX", 8, true, 0, 8, 1014, ""},
      {inner + "file", "user.lv.pathconf_PC_PATH_MAX", 1, false, ERANGE, 1, 0, ""},
      {inner + "file", "user.lv.isPinned", none, true, 0, 16, 0, ""},
      // Without a disk cache every object reads as "invalid".
      {inner + "file", "user.lv.isPinned", 16, true, 0, 7, 0, "invalid"},
      {inner + "file", "user.lv.isPinned", 7, false, ERANGE, 7, 0, ""},
      {inner + "file", "user.lv.dircacheReset", 16, false, EOPNOTSUPP, 16, 0, ""},
      {inner + "file", "system.posix_acl_access", 16, false, EOPNOTSUPP, 16, 0, ""},
      {inner + "file", "user.comment", 16, false, EOPNOTSUPP, 16, 0, ""},
  };
  for (const Read& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name + " " + std::to_string(c.size));
    char buffer[16];
    memset(buffer, 0x55, sizeof buffer);
    size_t size = c.size == none ? 0 : c.size;
    errno = EDOM;
    EXPECT_EQ(fs_->getXattr(c.path.c_str(), c.name, c.size == none ? nullptr : buffer, &size), c.ok);
    EXPECT_EQ(errno, c.ok ? EDOM : c.error);
    EXPECT_EQ(size, c.sizeAfter);
    if (!c.ok || c.size == none) continue;
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(buffer, size), c.text);
      continue;
    }
    uint64_t value = 0;
    memcpy(&value, buffer, size == 2 || size == 4 || size == 8 ? size : 1);
    if (size == 3) {
      EXPECT_EQ(buffer[1] | buffer[2], 0) << "the rest is zeroed";
    }
    EXPECT_EQ(value, c.value);
  }
  std::vector<std::string> names;
  EXPECT_TRUE(fs_->listXattr(Uri("dir/file").c_str(), &names));
  EXPECT_TRUE(names.empty());
}

TEST_P(S3Attributes, ControlAttributesWrite) {
  Put("f", "x");
  struct {
    std::string path;
    const char* name;
    std::string value;
    int error;  // 0: false with errno unchanged
  } cases[] = {
      {"s3://" + bucket_, "user.lv.isPinned", "pinned", EPERM},
      {"s3://" + bucket_, "system.posix_acl_access", "", EPERM},
      {Uri("f"), "system.posix_acl_access", "", EOPNOTSUPP},
      {Uri("f"), "system.posix_acl_default", "", EOPNOTSUPP},
      {Uri("f"), "user.comment", "x", EOPNOTSUPP},
      {Uri("f"), "user.lv.isPinned", "pinned\n", EINVAL},
      {Uri("f"), "user.lv.isPinned", "", EINVAL},
      {Uri("f"), "user.lv.isPinned", "hot", 0},
      // No disk cache: no instance to pin a file or a directory with.
      {Uri("f"), "user.lv.isPinned", "pinned", 0},
      {Uri("d/"), "user.lv.isPinned", "PINNED", 0},
      {Uri("f"), "user.lv.TrackChanges", "", EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name + " " + c.value);
    errno = EDOM;
    EXPECT_FALSE(fs_->setXattr(c.path.c_str(), c.name, c.value.data(), c.value.size(), 0));
    EXPECT_EQ(errno, c.error ? c.error : EDOM);
  }
  // Without POSIX attributes on the bucket the removal stops at once.
  errno = 0;
  EXPECT_FALSE(fs_->removeXattr(Uri("f").c_str(), "system.posix_acl_access"));
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// Change receiving, once installed, gets the path's URI; a registration
// it refuses is an I/O failure.
TEST_P(S3Attributes, TrackChangesRegistersTheLocationsWatcher) {
  static std::vector<std::string> tracked;
  tracked.clear();
  g_trackChangesHook.store([](const std::string& uri) {
    tracked.push_back(uri);
    return tracked.size() == 1;
  });
  const std::string value = "1";
  EXPECT_TRUE(fs_->setXattr(Uri("d/").c_str(), "user.lv.TrackChanges", value.data(), value.size(), 0));
  errno = 0;
  EXPECT_FALSE(fs_->setXattr(Uri("d/").c_str(), "user.lv.TrackChanges", value.data(), value.size(), 0));
  EXPECT_EQ(errno, EIO);
  g_trackChangesHook.store(nullptr);
  EXPECT_EQ(tracked, (std::vector<std::string>{Uri("d/"), Uri("d/")}));
}

TEST_P(S3Attributes, DircacheResetMakesTheNextStatAskTheBucket) {
  Put("kept", "x");
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  proxy_->ClearRequestLog();
  ASSERT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  ASSERT_EQ(Requests().size(), 0u) << "answered from the store";
  const std::string scope = "ALL";
  EXPECT_TRUE(fs_->setXattr(Uri("kept").c_str(), "user.lv.dircacheReset", scope.data(), scope.size(), 0));
  EXPECT_EQ(fs_->stat(Uri("kept").c_str(), &st, false, nullptr), 0);
  EXPECT_GT(Requests().size(), 0u) << "the store was cleared";
  const std::string unknown = "nonsense";
  EXPECT_FALSE(fs_->setXattr(Uri("kept").c_str(), "lv.dircacheReset", unknown.data(), unknown.size(), 0));
}

TEST_P(S3Attributes, PosixAttrTracePrintsItsBlock) {
  Put("d/f", "x");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fs_->setXattr(Uri("d").c_str(), "user.lv.posixAttrTrace", "", 0, 0));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("posix_mappings:\n  directory: " + Uri("d/") + "\n  records: ", 0), 0u) << out;
  EXPECT_NE(out.find("\n  attribute_records: 0\n"), std::string::npos) << out;
}

TEST_P(S3Attributes, PinRequestsWithADiskCache) {
  Put("f", "data");
  Put("g", "data");
  Put("d/x", "data");
  FakePins pins;
  fs_->SetPinCache(&pins);
  auto set = [&](const std::string& key, const std::string& word) {
    return fs_->setXattr(Uri(key).c_str(), "user.lv.isPinned", word.data(), word.size(), 0);
  };
  auto read = [&](const std::string& key, size_t capacity) {
    char buffer[16] = {};
    size_t size = capacity;
    if (!fs_->getXattr(Uri(key).c_str(), "user.lv.isPinned", buffer, &size)) return std::string("error ") + strerror(errno);
    return std::string(buffer, size);
  };
  const std::string f = Uri("f");
  pins.states[f] = kPinNotCached;
  EXPECT_EQ(read("f", 16), "unpinned");
  ASSERT_TRUE(set("f", "pinned"));
  EXPECT_EQ(pins.states[f], kPinInProgress);
  EXPECT_EQ(pins.fetches[f], kPinPinned);
  EXPECT_TRUE(set("f", "pinned")) << "already being pinned";
  EXPECT_EQ(pins.fetchCount, 1);
  pins.FinishFetches();
  EXPECT_EQ(read("f", 16), "pinned");
  EXPECT_EQ(read("f", 6), "error " + std::string(strerror(ERANGE))) << "the buffer must be longer than the word";
  EXPECT_TRUE(set("f", "pinned"));
  EXPECT_EQ(pins.fetchCount, 1) << "already pinned";

  // Unpinning a file its directory pinned leaves it unpinned.
  pins.states[f] = kPinParentPinned;
  EXPECT_TRUE(set("f", "unpinned"));
  EXPECT_EQ(pins.states[f], kPinUnpinned);
  EXPECT_EQ(pins.destroyed, 1);
  EXPECT_FALSE(set("f", "parent pinned"));

  // Directory requests go to the background walk and its callback.
  const std::string d = Uri("d/");
  EXPECT_FALSE(set("d/", "reset")) << "nothing to reset";
  EXPECT_TRUE(set("d", "pinned"));
  EXPECT_EQ(pins.states[d], kPinPinned);
  EXPECT_EQ(pins.walks[d], kPinPinned);
  EXPECT_TRUE(set("d/", "unpinned"));
  EXPECT_EQ(pins.walks[d], kPinUnpinned);
  EXPECT_EQ(pins.callbacks, 2);

  // A pin whose open fails used to leave the file "in progress" for good.
  const std::string g = Uri("g");
  pins.states[g] = kPinUnpinned;
  struct stat st;
  ASSERT_EQ(fs_->stat(g.c_str(), &st, false, nullptr), 0);
  pins.beforeInstance = [&] {
    (void)client_->DeleteObject(bucket_, "g");
    (void)fs_->MetadataMap()->ClearCacheByScope(kClearWholeStore, "", false, 1);
  };
  errno = 0;
  EXPECT_FALSE(set("g", "pinned"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pins.states[g], kPinUnpinned);
  EXPECT_EQ(pins.fetchCount, 1);
}

// Modes 4 and 6 keep a copy of the attributes on the objects themselves.
TEST_P(S3Attributes, MetadataModeWritesTavoKeys) {
  PairWithPosix("metadata");
  WriteFile("small", "hello");
  std::vector<nlohmann::json> uploads = Uploads("small");
  ASSERT_EQ(uploads.size(), 1u);
  for (const char* key : {"tavo-owner", "tavo-group", "tavo-permissions", "tavo-atime", "tavo-ctime", "tavo-mtime"})
    EXPECT_TRUE(uploads[0].contains(std::string("x-amz-meta-") + key)) << key << " " << uploads[0].dump();
  EXPECT_EQ(uploads[0].value("x-amz-meta-tavo-permissions", "").rfind("0100", 0), 0u) << uploads[0].dump();

  Put("f", "content");
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, "f", {{"team", "blue"}}));
  ASSERT_EQ(fs_->mkdir(Uri("d").c_str(), 0755), 0);
  ASSERT_TRUE(Chmod("f", 0640));
  ASSERT_TRUE(Chmod("d", 0755));
  EXPECT_TRUE(fs_->AttributeWorkerStarted());
  // At exit the pending changes are written at once.
  fs_->Shutdown(false);
  std::map<std::string, std::string> metadata = UserMetadata("f");
  EXPECT_EQ(metadata["tavo-permissions"], "0100640");
  EXPECT_EQ(metadata["tavo-owner"], std::to_string(getuid()));
  EXPECT_EQ(GetBody("f"), "content");
  auto tags = client_->GetObjectTagging(bucket_, "f");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags.value(), (s3::TagSet{{"team", "blue"}}));
  EXPECT_EQ(UserMetadata("d/")["tavo-permissions"], "040755");
  // The upload carried its attributes: no rewrite of "small".
  int copies = 0;
  for (const auto& request : Requests())
    if (request["path"] == "/" + bucket_ + "/small" && request["headers"].contains("x-amz-copy-source")) ++copies;
  EXPECT_EQ(copies, 0);
}

TEST_P(S3Attributes, PosixModesTwoAndFiveWriteNoTavoKeys) {
  for (const char* mode : {"true", "permissive"}) {
    SCOPED_TRACE(mode);
    PairWithPosix(mode);
    fs_->Shutdown(false);
    MakeFileSystem();
    S3ClientManager::Inst().DropClient(Uri(""));
    proxy_->ClearRequestLog();
    const std::string key = std::string("plain-") + mode;
    WriteFile(key, "hello");
    ASSERT_TRUE(Chmod(key, 0600));
    fs_->Shutdown(false);
    std::vector<nlohmann::json> uploads = Uploads(key);
    ASSERT_FALSE(uploads.empty());
    EXPECT_FALSE(uploads[0].contains("x-amz-meta-tavo-permissions")) << uploads[0].dump();
    EXPECT_EQ(UserMetadata(key).count("tavo-permissions"), 0u);
  }
}

// The flush used to look up the client of a folder's attribute objects by
// a name without its scheme, which named another bucket: the names were
// cut by the defaults, not by this bucket's limit, and each folder cost a
// round of failed requests to that bucket (seconds at the exit of a tar x).
TEST_P(S3Attributes, AttributeObjectNamesKeepTheBucketsElementLimit) {
  PairWithPosix("true", "max-path-element = 40\n");
  fs_->Shutdown(false);
  MakeFileSystem();
  S3ClientManager::Inst().DropClient(Uri(""));
  // The longest name the bucket takes; its encoding is longer.
  const std::string name(40, 'n');
  for (const std::string& key : {name, "sub/" + name}) {
    SCOPED_TRACE(key);
    WriteFile(key, "x");
    ASSERT_TRUE(Chmod(key, 0600));
  }
  fs_->Shutdown(false);
  int attributeObjects = 0;
  for (const std::string& key : ListKeys()) {
    if (key.find(kHiddenFolderMarker) == std::string::npos) continue;
    ++attributeObjects;
    std::istringstream elements(key);
    for (std::string element; std::getline(elements, element, '/');) EXPECT_LE(element.size(), 40u) << key;
  }
  EXPECT_GE(attributeObjects, 2);
}

// A failed write of attributes used to be forgotten: the change never
// reached the bucket.
TEST_P(S3Attributes, FailedAttributeWritesStayPending) {
  PairWithPosix("metadata");
  Put("g", "content");
  ASSERT_TRUE(Chmod("g", 0600));
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":503,"count":-1,"method":"PUT"})");
  fs_->FlushPendingAttributes(0);
  proxy_->Clear();
  SetDefaultRetryHooksForTesting(nullptr);
  EXPECT_EQ(UserMetadata("g").count("tavo-permissions"), 0u);
  fs_->Shutdown(false);
  EXPECT_EQ(UserMetadata("g")["tavo-permissions"], "0100600");
}

// A pending chmod on a file whose object another client deleted used to
// make the metadata rewrite ask for the object 64 times (about a minute,
// at exit too): its 404 now drops the change at once, for good, while a
// short 503 burst on another file's object is still waited out.
TEST_P(S3Attributes, ChangeOfAnObjectDeletedElsewhereIsDroppedAtOnce) {
  PairWithPosix("metadata");
  Put("gone", "content");
  Put("busy", "content");
  ASSERT_TRUE(Chmod("gone", 0600));
  ASSERT_TRUE(Chmod("busy", 0640));
  ASSERT_TRUE(client_->DeleteObject(bucket_, "gone"));
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":503,"count":3,"method":"HEAD","path":"/)" + bucket_ + R"(/busy"})");
  proxy_->ClearRequestLog();
  // Requests on the key, of the method when one is given.
  const auto on = [&](const std::string& key, const std::string& method = "") {
    int n = 0;
    for (const auto& request : Requests())
      if (request["path"] == "/" + bucket_ + "/" + key && (method.empty() || request["method"] == method)) ++n;
    return n;
  };
  {
    LogCapture log;
    fs_->FlushPendingAttributes(0);
    EXPECT_TRUE(log.Contains("Dropped the pending metadata change of " + Uri("gone"))) << log.Text();
  }
  EXPECT_EQ(on("gone", "HEAD"), 1);
  EXPECT_EQ(UserMetadata("busy")["tavo-permissions"], "0100640");
  // A rename shares the copy: its missing source still fails it.
  errno = 0;
  EXPECT_EQ(fs_->rename(Uri("gone").c_str(), Uri("moved").c_str(), false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(ListKeys("moved").empty());
  proxy_->ClearRequestLog();
  fs_->Shutdown(false);
  SetDefaultRetryHooksForTesting(nullptr);
  EXPECT_EQ(on("gone"), 0) << "not queued again";
  EXPECT_TRUE(ListKeys("gone").empty()) << "nothing made in its place";
}

TEST_P(S3Attributes, UpdateAttributeSubdirReportsFailedCreations) {
  Put("dir/f", "x");
  const std::string hidden = bucket_ + "/dir/" + kHiddenFolderMarker + "/";
  EXPECT_TRUE(fs_->UpdateAttributeSubdir({}, {hidden + "S/one", hidden + "S/two", bucket_ + "/dir/plain"}, 50));
  EXPECT_EQ(GetBody("dir/" + std::string(kHiddenFolderMarker) + "/S/two"), "");
  int plain = 0;
  for (const auto& request : Requests())
    if (request["path"] == "/" + bucket_ + "/dir/plain") ++plain;
  EXPECT_EQ(plain, 0) << "only names in a hidden folder are written";
  // A creation under a directory that no longer exists is skipped.
  EXPECT_TRUE(fs_->UpdateAttributeSubdir({}, {bucket_ + "/gone/" + kHiddenFolderMarker + "/S/x"}, 1));
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  proxy_->Inject(R"({"kind":"status","status":403,"count":-1,"method":"PUT"})");
  EXPECT_FALSE(fs_->UpdateAttributeSubdir({}, {hidden + "S/three"}, 1));
  proxy_->Clear();
  SetDefaultRetryHooksForTesting(nullptr);
  EXPECT_TRUE(fs_->UpdateAttributeSubdir({hidden + "S/one", bucket_ + "/dir/f"}, {}, 50));
  EXPECT_EQ(GetBody("dir/f"), "x") << "names outside a hidden folder are never deleted";
}

TEST_P(S3Attributes, ConsolidationListingPagesThroughTheBucket) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2001; ++i) keys.push_back("many/f" + std::to_string(10000 + i));
  PutEmpty(keys);
  SetEnv("TAVO_POSIX", "1", 1);
  fs_->Shutdown(false);
  MakeFileSystem();
  proxy_->ClearRequestLog();
  consolidation::ConsolidationListingQueue queue(S3ClientManager::Inst());
  EXPECT_EQ(fs_->FillConsolidationListing(Uri(""), queue), 0);
  UnsetEnv("TAVO_POSIX");
  int lists = 0;
  for (const auto& request : Requests())
    if (request["method"] == "GET" && request["query"].get<std::string>().find("list-type") != std::string::npos)
      ++lists;
  EXPECT_EQ(lists, 3) << "pages of 1000 keys";
  // The keys and the bucket root's own directory record.
  EXPECT_EQ(queue.Pending(), 2002);

  // A page the bucket refuses ends the listing as a failure.
  consolidation::ConsolidationListingQueue failing(S3ClientManager::Inst());
  proxy_->Inject(R"({"kind":"status","status":403,"count":-1,"method":"GET","query":"list-type"})");
  NoSleepHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  SetEnv("TAVO_POSIX", "1", 1);
  fs_->Shutdown(false);
  MakeFileSystem();
  EXPECT_EQ(fs_->FillConsolidationListing(Uri(""), failing), -1);
  UnsetEnv("TAVO_POSIX");
  SetDefaultRetryHooksForTesting(nullptr);
  proxy_->Clear();
}

// Two threads starting the worker at once used to destroy the running
// one's thread object (a joinable thread: the process ends).
TEST_P(S3Attributes, WorkerStartsOnceFromManyThreads) {
  Credentials posix;
  posix.posix_mode = Credentials::PosixMode::Enabled;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { fs_->StartAttributeWorker(posix); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(fs_->AttributeWorkerStarted());
  fs_->Shutdown(false);
  EXPECT_FALSE(fs_->AttributeWorkerStarted());
  Credentials plain;
  plain.posix_mode = Credentials::PosixMode::Disabled;
  fs_->StartAttributeWorker(plain);
  EXPECT_FALSE(fs_->AttributeWorkerStarted()) << "no worker without POSIX attributes";
}

TAVO_S3_SERVERS(S3Attributes);

// getfattr, setfattr and setfacl on s3:// paths under preload.
class S3AttributesPreload : public S3BucketClientTest {
 protected:
  // The program's output; with errors, its standard error too.
  std::string Run(const std::string& command, bool errors = true) {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
                               "'",
                           command + (errors ? " 2>&1" : " 2>/dev/null"));
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  TempDir cacheHome_;
  TempDir local_;
};

TEST_P(S3AttributesPreload, ControlAttributesThroughTheTools) {
  Put("dir/file", "x");
  struct {
    std::string command;
    std::string expected;  // the output's start
  } cases[] = {
      // The value's first four bytes, as an integer.
      {"getfattr --only-values -n user.lv.qkmanBucket " + Uri("dir/file") + " | od -An -tu4 -N4 | tr -d ' '", "1\n"},
      {"getfattr --only-values -n user.lv.pathconf_PC_PATH_MAX " + Uri("dir/file") + " | od -An -tu4 -N4 | tr -d ' '",
       "1014\n"},
      {"getfattr --only-values -n user.lv.isPinned " + Uri("dir/file"), "invalid"},
      {"getfattr -d " + Uri("dir/file") + " && echo listed", "listed\n"},
      {"setfattr -n user.lv.isPinned -v pinned s3://" + bucket_ + " || echo refused", ""},
      {"setfattr -n user.comment -v x " + Uri("dir/file") + " || echo refused", ""},
      {"setfacl -m u:0:r " + Uri("dir/file") + " || echo refused", ""},
      {"setfattr -n user.lv.dircacheReset -v ALL " + Uri("dir/file") + " && echo cleared", "cleared\n"},
      {"setfattr -n user.lv.posixAttrTrace -v 1 " + Uri("dir"), "posix_mappings:\n  directory: " + Uri("dir/")},
  };
  for (const auto& c : cases) {
    const std::string out = Run(c.command);
    if (c.expected.empty())
      EXPECT_NE(out.find("refused"), std::string::npos) << c.command << "\n" << out;
    else
      EXPECT_EQ(out.rfind(c.expected, 0), 0u) << c.command << "\n" << out;
  }
  EXPECT_NE(Run("setfattr -n user.comment -v x " + Uri("dir/file")).find("Operation not supported"),
            std::string::npos);
  EXPECT_NE(Run("setfattr -n user.lv.isPinned -v pinned s3://" + bucket_).find("Operation not permitted"),
            std::string::npos);
}

// A metadata-mode bucket: the upload carries the attributes, and a chmod
// is written by the time the program has exited.
TEST_P(S3AttributesPreload, ChmodReachesTheObjectByExit) {
  PairBucketWithPosix(store_, bucket_, proxy_->endpoint(), "metadata");
  const std::string local = local_ / "small";
  WriteFileText(local, "hello");
  // One program: a second one does not find the new object yet (an open
  // fault of the S3 file system's store, left to its owners). The upload
  // used to read its closed file's target after the file was gone, which
  // crashed this program at exit.
  WriteFileText(local_ / "t.pl", "use File::Copy; copy(\"" + local + "\", \"" + Uri("small") +
                                     "\") or die; chmod(0640, \"" + Uri("small") + "\") or die; print \"done\\n\";\n");
  EXPECT_EQ(Run("perl " + (local_ / "t.pl"), false), "done\n");
  s3::HeadObjectRequest head;
  head.bucket = bucket_;
  head.key = "small";
  auto outcome = client_->HeadObject(head);
  ASSERT_TRUE(outcome);
  std::map<std::string, std::string> metadata = outcome.value().metadata;
  EXPECT_EQ(metadata["tavo-permissions"], "0100640");
  EXPECT_EQ(metadata["tavo-owner"], std::to_string(getuid()));
  EXPECT_EQ(GetBody("small"), "hello");
}

// A bucket can ask for its POSIX handling through its own tags, without
// any setting in the bucket store: only a POSIX tag together with the
// metadata tag keeps the attributes on the objects, from the upload of cp
// on, and a later chmod (another process) reaches them by its exit.
TEST_P(S3AttributesPreload, BucketTagsChooseMetadataMode) {
  const char* const kKeys[] = {"tavo-owner", "tavo-group", "tavo-permissions",
                               "tavo-atime", "tavo-ctime", "tavo-mtime"};
  struct {
    s3::TagSet tags;
    bool keepsAttributes;
    bool posix;  // without POSIX handling chmod is refused
  } cases[] = {
      {{{"tavoposix", "true"}, {"tavoposixmetadata", "yes"}}, true, true},
      {{{"team", "blue"}, {"TavoPosix", "permissive"}, {"TAVOPOSIXMETADATA", "1"}}, true, true},
      {{{"tavoposix", "true"}}, false, true},
      {{{"tavoposixmetadata", "true"}}, false, false},
      // "enforce" turns POSIX handling on, but is no word for the metadata.
      {{{"tavoposix", "enforce"}, {"tavoposixmetadata", "enforce"}}, false, true},
      {{{"tavoposix", "false"}, {"tavoposixmetadata", "true"}}, false, false},
  };
  const std::string local = local_ / "small";
  WriteFileText(local, "hello");
  int row = 0;
  for (const auto& c : cases) {
    const std::string key = "tagged-" + std::to_string(row++);
    SCOPED_TRACE(key);
    ASSERT_TRUE(client_->PutBucketTagging(bucket_, c.tags).ok());
    // A store of its own: the bucket's mode is remembered there.
    TempDir store;
    EXPECT_EQ(RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + store.path() + "'",
                              "sh -c 'cp " + local + " " + Uri(key) + " && echo copied && { chmod 640 " +
                                  Uri(key) + " || echo refused; }' 2>/dev/null",
                              "cachehome=" + store.path() + "/"),
              c.posix ? "copied\n" : "copied\nrefused\n");
    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = key;
    auto outcome = client_->HeadObject(head);
    ASSERT_TRUE(outcome);
    const std::map<std::string, std::string>& metadata = outcome.value().metadata;
    for (const char* name : kKeys) EXPECT_EQ(metadata.count(name), c.keepsAttributes ? 1u : 0u) << name;
    auto permissions = metadata.find("tavo-permissions");
    if (c.keepsAttributes && permissions != metadata.end()) {
      EXPECT_EQ(permissions->second, "0100640");
    }
    EXPECT_EQ(GetBody(key), "hello");
  }
}

// tar x sets each entry's mode and times only after its data is written
// (a folder's after its contents): in a metadata-mode bucket those later
// values must be the ones the objects carry, not those of the creat.
TEST_P(S3AttributesPreload, TarExtractKeepsModesAndTimesInMetadata) {
  ASSERT_TRUE(client_->PutBucketTagging(bucket_, {{"tavoposix", "true"}, {"tavoposixmetadata", "true"}}).ok());
  struct {
    const char* key;
    mode_t mode;
    const char* mtime;  // seconds since the epoch, as tar and touch -d take them
  } cases[] = {
      {"t/ro", 0400, "1000000000"},
      {"t/exec", 0755, "1234567890"},
      {"t/d/deep", 0640, "86400"},
      {"t/d/", 040750, "1500000000"},  // set after "deep" was written into it
  };
  const std::string tree = local_ / "tree";
  ASSERT_EQ(RunCommand("mkdir -p '" + tree + "/t/d'"), "");
  for (const auto& c : cases) {
    const std::string path = tree + "/" + c.key;
    if (path.back() != '/') WriteFileText(path, c.key);
  }
  // Modes and times last: writing "deep" would move its folder's mtime.
  for (const auto& c : cases) {
    const std::string path = tree + "/" + c.key;
    ASSERT_EQ(chmod(path.c_str(), c.mode & 07777), 0) << path;
    ASSERT_EQ(RunCommand("touch -d @" + std::string(c.mtime) + " '" + path + "'"), "") << path;
  }
  const std::string archive = local_ / "tree.tar";
  ASSERT_EQ(RunCommand("tar -C '" + tree + "' -cf '" + archive + "' t"), "");
  const std::string before = std::to_string(time(nullptr));
  TempDir store;
  EXPECT_EQ(RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + store.path() + "'",
                            "tar -xf '" + archive + "' -C s3://" + bucket_ + "/ 2>&1 && echo extracted",
                            "cachehome=" + store.path() + "/"),
            "extracted\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    s3::HeadObjectRequest head;
    head.bucket = bucket_;
    head.key = c.key;
    auto outcome = client_->HeadObject(head);
    ASSERT_TRUE(outcome);
    std::map<std::string, std::string> metadata = outcome.value().metadata;
    char permissions[16];
    const mode_t full = c.mode & S_IFDIR ? c.mode : c.mode | S_IFREG;
    std::snprintf(permissions, sizeof permissions, "0%o", static_cast<unsigned>(full));
    EXPECT_EQ(metadata["tavo-permissions"], permissions);
    EXPECT_EQ(metadata["tavo-owner"], std::to_string(getuid()));
    EXPECT_EQ(metadata["tavo-group"], std::to_string(getgid()));
    // The archive holds whole seconds.
    EXPECT_EQ(metadata["tavo-mtime"], std::string(c.mtime) + "000000000ns");
    // The change is the extraction's own; access shows the later of the two.
    EXPECT_GE(metadata["tavo-ctime"], before) << "ctime before the extraction";
    EXPECT_EQ(metadata["tavo-ctime"].size(), before.size() + 11);
    EXPECT_EQ(metadata["tavo-atime"], metadata["tavo-ctime"]);
  }
}

TAVO_S3_SERVERS(S3AttributesPreload);

}  // namespace
}  // namespace tavo::test
