// Server-side copy and rename on S3, called in process over a private
// store, on moto and the RADOS gateway: files moved within a bucket and
// into a second bucket by one CopyObject with no GET of the
// data, tags and ACL cloned; the rename table (self, EISDIR, ENOTDIR,
// EINVAL, the destinations removed first, EXDEV between accounts);
// RENAME_NOREPLACE for every kind; whole trees; a copy that fails for
// good and a listing that fails inside the tree, with nothing lost; a
// Corvex host's second attempt; a file moved, copied or written onto a key
// whose delete is still being retried.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3PreloadTest.h"
#include "tests/support/UnderPreload.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

// The lines of text that hold part.
std::string Lines(const std::string& text, const std::string& part) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, part) != 0 && text.substr(at, end - at).find(part) != std::string::npos)
      out += text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

// The object's body, or nullopt when the bucket has no such key.
std::optional<std::string> BodyOf(s3::S3ProtocolClient& client, const std::string& bucket, const std::string& key) {
  s3::GetObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  auto out = client.GetObject(r);
  if (!out.ok()) return std::nullopt;
  return out.value().body;
}

// The first DeleteObjects request answered with every key failed, so that
// the job deleting files is still at work (retrying after its delay) while
// later jobs run.
const char* const kSlowFirstDelete = R"({"kind":"delete_errors","count":1,"method":"POST","query":"delete"})";

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3Rename : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    other_ = bucket_ + "-2";
    auto made = client_->CreateBucket(other_);
    ASSERT_TRUE(made.ok()) << made.error().Describe();
    PairThroughProxy(other_);
    cache_ = std::make_unique<S3CachedMetadata>("", 0, store_db_.store.get());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (fs_) fs_->Shutdown(false);
    fs_.reset();
    cache_.reset();
    if (proxy_) proxy_->Clear();
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::string Other(const std::string& key) const { return "s3://" + other_ + "/" + key; }
  void PutIn(const std::string& bucket, const std::string& key, const std::string& data) {
    s3::PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.body = std::make_shared<http::StringBody>(data);
    auto out = client_->PutObject(r);
    ASSERT_TRUE(out.ok()) << key << ": " << out.error().Describe();
  }
  std::optional<std::string> BodyIn(const std::string& bucket, const std::string& key) {
    return BodyOf(*client_, bucket, key);
  }
  bool Exists(const std::string& uri) {
    struct stat st;
    return fs_->stat(uri.c_str(), &st, false, nullptr) == 0;
  }
  // Requests whose method is method, whose path holds pathPart, and whose
  // query holds queryPart.
  int Count(const std::string& method, const std::string& pathPart, const std::string& queryPart = "",
            const std::string& header = "") {
    int n = 0;
    for (const auto& request : Requests()) {
      if (request["method"] != method) continue;
      if (request["path"].get<std::string>().find(pathPart) == std::string::npos) continue;
      if (request["query"].get<std::string>().find(queryPart) == std::string::npos) continue;
      if (!header.empty() && !request["headers"].contains(header)) continue;
      ++n;
    }
    return n;
  }

  std::string other_;
  sptest::TestStore store_db_;
  std::unique_ptr<S3CachedMetadata> cache_;
  std::unique_ptr<S3ClientFS> fs_;
};

// shared: the source has a public read grant besides its owner's. A
// private source's ACL is what the copy gets anyway and is not written.
TEST_P(S3Rename, FilesMoveOnTheServerWithTagsAndAcl) {
  struct {
    const char* name;
    size_t size;
    bool otherBucket;
    bool shared;
  } cases[] = {
      {"empty", 0, false, true},
      {"one", 1, true, true},
      {"big", 100u << 20, false, true},
      {"private", 1, false, false},
      {"private-empty", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    const std::string key = std::string("src-") + c.name;
    Put(key, data);
    if (c.shared) {
      TagAndShare(key);
    } else {
      ASSERT_TRUE(client_->PutObjectTagging(bucket_, key, {{"colour", "blue"}}).ok());
    }
    const std::string to = c.otherBucket ? Other(std::string("moved-") + c.name) : Uri(std::string("moved-") + c.name);
    const std::string& toBucket = c.otherBucket ? other_ : bucket_;
    ASSERT_TRUE(Exists(Uri(key)));
    // Read before the rename: the source's delete job may run at any time after it.
    auto sourceAcl = client_->GetObjectAcl(bucket_, key);
    ASSERT_TRUE(sourceAcl.ok());
    proxy_->ClearRequestLog();
    LogCapture log;
    ASSERT_EQ(fs_->rename(Uri(key).c_str(), to.c_str(), false), 0) << errno;
    EXPECT_FALSE(log.Contains("Failed to clone")) << Lines(log.Text(), "ACL");

    const std::string toKey = std::string("moved-") + c.name;
    if (c.size == 0) {
      EXPECT_GE(Count("PUT", "/" + toKey), 1) << "an empty PutObject";
    } else {
      // Any size up to 5 GiB (the 100 MiB is past one part): one CopyObject.
      EXPECT_EQ(Count("PUT", "/" + toKey, "", "x-amz-copy-source"), 1) << "one CopyObject";
      EXPECT_EQ(Count("POST", "/" + toKey, "uploads"), 0) << "no multipart upload";
    }
    EXPECT_EQ(Count("GET", "/" + key), Count("GET", "/" + key, "acl") + Count("GET", "/" + key, "tagging"))
        << "no GET of the data";
    if (c.shared) {
      EXPECT_GE(Count("PUT", "/" + toKey, "acl"), 1) << "the ACL cloned";
      EXPECT_EQ(Count("GET", "/" + toKey, "acl"), 0) << "the grants go in headers: the owner is not read";
    } else {
      EXPECT_EQ(Count("PUT", "/" + toKey, "acl"), 0) << "the copy's own ACL is the source's";
      // The owner of the client's new objects, read once per client.
      EXPECT_LE(Count("GET", "/" + toKey, "acl"), 1);
    }
    auto movedAcl = client_->GetObjectAcl(toBucket, toKey);
    ASSERT_TRUE(movedAcl.ok());
    EXPECT_EQ(movedAcl.value().grants.size(), sourceAcl.value().grants.size()) << "the public read grant too";
    EXPECT_EQ(movedAcl.value().ownerId, sourceAcl.value().ownerId);
    if (!c.shared && movedAcl.value().grants.size() == 1) {
      EXPECT_EQ(movedAcl.value().grants[0].permission, "FULL_CONTROL");
      EXPECT_EQ(movedAcl.value().grants[0].id, sourceAcl.value().ownerId);
    }
    std::optional<std::string> body = BodyIn(toBucket, toKey);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), c.size);
    EXPECT_TRUE(*body == data) << "byte-exact";
    auto tags = client_->GetObjectTagging(toBucket, toKey);
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(tags.value(), (s3::TagSet{{"colour", "blue"}}));
    struct stat st;
    ASSERT_EQ(fs_->stat(to.c_str(), &st, false, nullptr), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
    EXPECT_FALSE(Exists(Uri(key)));
    fs_->Shutdown(false);  // the delete jobs have run
    EXPECT_FALSE(BodyIn(bucket_, key).has_value());
    fs_ = std::make_unique<S3ClientFS>(cache_.get());  // a shut-down queue schedules nothing
  }
}

// The source's tags and ACL are read while the copy runs: read after it,
// one after the other, they added two round trips to every rename (80 ms
// on the gateway, a third of a rename of 1 GiB). The proxy holds each of
// the three until all three are held at once, which only requests sent
// side by side ever are (one sent alone goes on after 20 s).
TEST_P(S3Rename, SourceTagsAndAclAreReadWhileTheCopyRuns) {
  Put("src", "data");
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, "src", {{"colour", "blue"}}).ok());
  ASSERT_TRUE(Exists(Uri("src")));
  const std::string held = R"("kind":"gather","parties":3,"seconds":20,"count":1,)";
  proxy_->Inject("{" + held + R"("method":"GET","path":"/)" + bucket_ + R"(/src","query":"tagging"})");
  proxy_->Inject("{" + held + R"("method":"GET","path":"/)" + bucket_ + R"(/src","query":"acl"})");
  // The first PUT of the destination is the copy; the ACL's comes after it.
  proxy_->Inject("{" + held + R"("method":"PUT","path":"/)" + bucket_ + R"(/dst"})");
  ASSERT_EQ(fs_->rename(Uri("src").c_str(), Uri("dst").c_str(), false), 0) << errno;
  EXPECT_EQ(nlohmann::json::parse(proxy_->Stats())["gathered"], 3) << "the reads waited for the copy";
  EXPECT_EQ(BodyIn(bucket_, "dst"), "data");
  auto tags = client_->GetObjectTagging(bucket_, "dst");
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(tags.value(), (s3::TagSet{{"colour", "blue"}}));
}

TEST_P(S3Rename, RenameAnswersAsPosixDoes) {
  Put("f", "file");
  Put("g", "other file");
  Put("d/x", "in d");
  Put("d/e/y", "in d/e");
  Put("empty/", "");
  ASSERT_TRUE(Exists(Uri("d/x")) && Exists(Uri("empty")));
  struct {
    const char* what;
    std::string from, to;
    int result, error;
  } cases[] = {
      {"to itself", Uri("f"), Uri("f"), 0, 0},
      {"a file onto a directory", Uri("f"), Uri("d"), -1, EISDIR},
      {"a directory onto a file", Uri("d"), Uri("f"), -1, ENOTDIR},
      {"a directory into itself", Uri("d"), Uri("d/e/z"), -1, EINVAL},
      {"onto its non-empty parent", Uri("d/e"), Uri("d"), -1, ENOTEMPTY},
      {"a missing source", Uri("none"), Uri("n2"), -1, ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fs_->rename(c.from.c_str(), c.to.c_str(), false), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error) << c.what;
    }
  }
  EXPECT_EQ(BodyIn(bucket_, "f"), "file");
  EXPECT_EQ(BodyIn(bucket_, "d/e/y"), "in d/e");
  EXPECT_TRUE(Exists(Uri("d/x")));

  // A plain destination is overwritten by the copy.
  ASSERT_EQ(fs_->rename(Uri("g").c_str(), Uri("f").c_str(), false), 0) << errno;
  EXPECT_EQ(BodyIn(bucket_, "f"), "other file");
  // An empty destination directory is removed first.
  ASSERT_EQ(fs_->rename(Uri("d").c_str(), Uri("empty").c_str(), false), 0) << errno;
  EXPECT_EQ(BodyIn(bucket_, "empty/e/y"), "in d/e");
}

// Another access key: no server-side copy, so rename answers EXDEV and mv
// copies by itself.
TEST_P(S3Rename, OtherAccountIsCrossDevice) {
  TAVO_SKIP_ON("rgw", "the gateway knows one user only");
  const std::string third = bucket_ + "-3";
  ASSERT_TRUE(client_->CreateBucket(third).ok());
  PairThroughProxy(third, "", "AKIDOTHERACCOUNT0000");
  Put("f", "file");
  errno = 0;
  EXPECT_EQ(fs_->rename(Uri("f").c_str(), ("s3://" + third + "/f").c_str(), false), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(BodyIn(bucket_, "f"), "file");
}

// RENAME_NOREPLACE used to reach only the copy of a plain file, and was
// dropped there without conditional writes: the destination was replaced.
TEST_P(S3Rename, NoReplaceRefusesEveryExistingKind) {
  Put("f", "source");
  Put("g", "target");
  Put("d/x", "in d");
  Put("e/y", "in e");
  struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"file onto file", Uri("f"), Uri("g")},
      {"directory onto directory", Uri("d"), Uri("e")},
      {"file onto directory", Uri("f"), Uri("e")},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fs_->rename(c.from.c_str(), c.to.c_str(), true), -1) << c.what;
    EXPECT_EQ(errno, EEXIST) << c.what;
  }
  EXPECT_EQ(BodyIn(bucket_, "f"), "source");
  EXPECT_EQ(BodyIn(bucket_, "g"), "target");
  EXPECT_EQ(BodyIn(bucket_, "d/x"), "in d");
  EXPECT_EQ(BodyIn(bucket_, "e/y"), "in e");
  // Without a destination it is an ordinary rename.
  EXPECT_EQ(fs_->rename(Uri("f").c_str(), Uri("h").c_str(), true), 0) << errno;
  EXPECT_EQ(BodyIn(bucket_, "h"), "source");
}

// mv renames with RENAME_NOREPLACE, and the credential files tavomgr
// writes turn write conditions on: each such rename was a multipart copy
// (one CopyObject is six times faster on the gateway), and the gateway
// ignores the guard of that form, so a destination that another client
// had made since this one looked was overwritten.
TEST_P(S3Rename, NoReplaceRenameIsOneCopyAndKeepsADestinationThatAppeared) {
  ASSERT_TRUE(bucketClient_->credentials.write_condition) << "as the credential import writes it";
  Put("f", "source");
  ASSERT_FALSE(Exists(Uri("g"))) << "looked up: absent";
  PutIn(bucket_, "g", "theirs");  // made behind this file system's back
  errno = 0;
  EXPECT_EQ(fs_->rename(Uri("f").c_str(), Uri("g").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(BodyIn(bucket_, "g"), "theirs");
  EXPECT_EQ(BodyIn(bucket_, "f"), "source");

  proxy_->ClearRequestLog();
  ASSERT_EQ(fs_->rename(Uri("f").c_str(), Uri("h").c_str(), true), 0) << errno;
  EXPECT_EQ(Count("PUT", "/h", "", "x-amz-copy-source"), 1) << "one CopyObject";
  EXPECT_EQ(Count("POST", "/h", "uploads"), 0) << "no multipart upload";
  EXPECT_EQ(BodyIn(bucket_, "h"), "source");
}

TEST_P(S3Rename, TreeOfThreeDirectoriesAndTenFiles) {
  for (int i = 0; i < 4; ++i) Put("t/f" + std::to_string(i), "top " + std::to_string(i));
  for (int i = 0; i < 3; ++i) Put("t/a/f" + std::to_string(i), "a " + std::to_string(i));
  for (int i = 0; i < 3; ++i) Put("t/b/f" + std::to_string(i), "b " + std::to_string(i));
  ASSERT_TRUE(Exists(Uri("t")));
  EXPECT_EQ(fs_->MoveDirectoryTree(Uri("t/"), Uri("n/")), 13);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BodyIn(bucket_, "n/a/f" + std::to_string(i)), "a " + std::to_string(i));
    EXPECT_FALSE(Exists(Uri("t/b/f" + std::to_string(i))));
  }
  EXPECT_EQ(BodyIn(bucket_, "n/f3"), "top 3");
  DirEntryList entries;
  ASSERT_EQ(fs_->readDir(Uri("n/").c_str(), &entries, 0), 0);
  EXPECT_EQ(entries.size(), 6u);

  // And back through rename: the emptied source folder goes.
  ASSERT_EQ(fs_->rename(Uri("n").c_str(), Uri("t").c_str(), false), 0) << errno;
  EXPECT_EQ(BodyIn(bucket_, "t/b/f2"), "b 2");
}

// A key whose copy fails for good stops the walk: the rename fails, no
// source directory goes, and every file is whole at one of its names.
TEST_P(S3Rename, CopyFailingForGoodLosesNothing) {
  NoSleepRetryHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  for (int i = 0; i < 6; ++i) Put("t/e/f" + std::to_string(i), "e " + std::to_string(i));
  for (int i = 0; i < 4; ++i) Put("t/f" + std::to_string(i), "t " + std::to_string(i));
  ASSERT_TRUE(Exists(Uri("t")));
  proxy_->Inject(R"({"kind":"status","status":500,"count":-1,"method":"PUT","path_has":"/n/e/f3"})");
  LogCapture log;
  errno = 0;
  EXPECT_EQ(fs_->rename(Uri("t").c_str(), Uri("n").c_str(), false), -1);
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(log.Contains("Failed to move " + Uri("t/e/f3") + " to " + Uri("n/e/f3"))) << log.Text();
  proxy_->Clear();
  EXPECT_TRUE(Exists(Uri("t/e/f3")));
  EXPECT_TRUE(Exists(Uri("t")));
  auto whole = [&](const std::string& rest, const std::string& data) {
    std::optional<std::string> at = BodyIn(bucket_, "t/" + rest);
    std::optional<std::string> moved = BodyIn(bucket_, "n/" + rest);
    EXPECT_TRUE(at == data || moved == data) << rest;
  };
  for (int i = 0; i < 6; ++i) whole("e/f" + std::to_string(i), "e " + std::to_string(i));
  for (int i = 0; i < 4; ++i) whole("f" + std::to_string(i), "t " + std::to_string(i));
}

// A directory the bucket refuses to list used to be moved as an empty one
// and the rename reported success; `mv a b && rm -rf a` then lost its files.
TEST_P(S3Rename, ListingFailingInsideTheTreeFailsTheRename) {
  NoSleepRetryHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  Put("t/f", "top");
  Put("t/sub/g", "below");
  ASSERT_TRUE(Exists(Uri("t/f")));
  proxy_->Inject(R"({"kind":"status","status":403,"count":-1,"method":"GET","query":"sub"})");
  errno = 0;
  EXPECT_EQ(fs_->rename(Uri("t").c_str(), Uri("n").c_str(), false), -1);
  EXPECT_NE(errno, 0);
  proxy_->Clear();
  EXPECT_EQ(BodyIn(bucket_, "t/sub/g"), "below");
  EXPECT_EQ(BodyIn(bucket_, "t/f"), "top");
  EXPECT_TRUE(Exists(Uri("t/sub/g")));
}

// A Corvex host first asks for one flat CopyObject; when it fails for good
// the normal copy follows once. Elsewhere a failed copy is not repeated.
TEST_P(S3Rename, CorvexRetriesAFailedFlatCopyOnce) {
  NoSleepRetryHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  const std::string corvex = bucket_ + "-c";
  ASSERT_TRUE(client_->CreateBucket(corvex).ok());
  PairThroughProxy(corvex, "host = corvex\n");
  PutIn(corvex, "f", "flat");
  Put("f", "flat");
  proxy_->Inject(R"({"kind":"status","status":500,"count":-1,"method":"PUT","path_has":"/copy"})");
  auto copies = [&](const std::string& from, const std::string& to) {
    proxy_->ClearRequestLog();
    errno = 0;
    EXPECT_EQ(fs_->copyFile(from, to, -2), -1);
    EXPECT_NE(errno, 0);
    return Count("PUT", "/copy", "", "x-amz-copy-source");
  };
  const int plain = copies(Uri("f"), Uri("copy"));
  const int twice = copies("s3://" + corvex + "/f", "s3://" + corvex + "/copy");
  proxy_->Clear();
  EXPECT_GE(plain, 1);
  EXPECT_EQ(twice, 2 * plain) << "one flat attempt, then one normal one";
  EXPECT_FALSE(BodyIn(corvex, "copy").has_value());
}

TEST_P(S3Rename, CopyOfBucketRootsAndMixedSuffixes) {
  NoSleepRetryHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  Put("f", "x");
  struct {
    std::string from, to;
    int error;
  } cases[] = {
      {"s3://" + bucket_, Uri("f2"), ENOSYS},
      {Uri("f"), "s3://" + bucket_ + "/", ENOSYS},
      {Uri("d/"), Uri("f2"), ENOSYS},
      {Uri("missing"), Uri("f2"), ENOENT},
  };
  proxy_->ClearRequestLog();
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fs_->copyFile(c.from, c.to, -2), -1) << c.from << " " << c.to;
    EXPECT_EQ(errno, c.error) << c.from << " " << c.to;
  }
  EXPECT_EQ(Count("PUT", "/f2"), 0);
}

// Links on a POSIX bucket: a symbolic link is made anew at its new name,
// in any bucket; the names of a hard link share one original and stay in
// its bucket (EOPNOTSUPP), within which a name and the original both move.
TEST_P(S3Rename, LinksMoveOnAPosixBucket) {
  PairThroughProxy(bucket_, "posix = true\n", kTestAccessKey, bucket_ + "-posix");
  PairThroughProxy(other_, "posix = true\n", kTestAccessKey, other_ + "-posix");
  Put("orig", "data");
  ASSERT_TRUE(Exists(Uri("orig")));
  ASSERT_TRUE(fs_->symlink("orig", Uri("sym").c_str())) << errno;
  ASSERT_TRUE(fs_->link(Uri("orig").c_str(), Uri("name").c_str())) << errno;
  // What a name says of its original (the file system answers a hard
  // link's readlink with the original's key).
  auto linksTo = [&](const std::string& path) {
    bool hard = false;
    std::string text = fs_->readlink(path.c_str(), &hard);
    return (hard ? "hard " : "symbolic ") + text;
  };
  const std::string originalKey = linksTo(Uri("name"));
  ASSERT_EQ(originalKey.rfind("hard ", 0), 0u) << originalKey;
  const struct {
    std::string from, to;
    int error;  // 0: moved
    std::string linksTo;  // what the new name says
  } cases[] = {
      {Uri("sym"), Uri("sym2"), 0, "symbolic orig"},
      {Uri("sym2"), Other("sym3"), 0, "symbolic orig"},
      {Uri("name"), Other("name2"), EOPNOTSUPP, ""},
      {Uri("name"), Uri("name2"), 0, originalKey},
      {Uri("orig"), Other("orig2"), EOPNOTSUPP, ""},
      {Uri("orig"), Uri("orig2"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    errno = 0;
    const int result = fs_->rename(c.from.c_str(), c.to.c_str(), false);
    if (c.error != 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_TRUE(Exists(c.from)) << "kept";
      continue;
    }
    EXPECT_EQ(result, 0) << errno;
    EXPECT_FALSE(Exists(c.from)) << "the old name is gone";
    EXPECT_TRUE(Exists(c.to));
    if (!c.linksTo.empty()) {
      EXPECT_EQ(linksTo(c.to), c.linksTo);
    }
  }
  // The moved original keeps its data and its other name, which follows it.
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("orig2").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_nlink, 2u);
  const std::string follows = linksTo(Uri("name2"));
  EXPECT_NE(follows, originalKey);
  EXPECT_NE(follows.find("orig2"), std::string::npos) << follows;
}

// A copy started while the source's upload is still running (the writer
// has closed; the proxy holds its PutObject back once) waits for that
// upload and copies what it wrote, not the object as it was before.
TEST_P(S3Rename, CopyWaitsForTheSourcesUpload) {
  Put("f", "before");
  ASSERT_TRUE(Exists(Uri("f")));
  std::unique_ptr<ClientFile> writer = fs_->open(Uri("f").c_str(), O_WRONLY | O_TRUNC, 0644);
  ASSERT_NE(writer, nullptr) << errno;
  const std::string after = "written while the copy waited";
  ASSERT_EQ(writer->write(after.data(), after.size()), static_cast<ssize_t>(after.size()));
  proxy_->Inject(R"({"kind":"stall","before_reply":true,"seconds":2,"count":1,"method":"PUT","path":"/)" + bucket_ +
                 R"(/f"})");
  EXPECT_EQ(writer->close(), 0);
  EXPECT_EQ(fs_->copyFile(Uri("f"), Uri("g"), -2), 0) << errno;
  EXPECT_EQ(BodyIn(bucket_, "g"), after);
  EXPECT_EQ(BodyIn(bucket_, "f"), after);
}

// Back and forth: every file is at its new name, whole, each round. A
// round removes the tree it moved; when the removal leaves a folder's
// object behind (its delete job ran beside the jobs deleting the folder's
// files and found it still filled), the source keeps folder objects, and
// moving back onto it fails with ENOTEMPTY.
TEST_P(S3Rename, TreeMovedBackAndForthLosesNothing) {
  constexpr int kDirs = 4, kFilesPerDir = 5, kRounds = 3;
  std::vector<std::string> keys;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFilesPerDir; ++f) keys.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
  for (const std::string& key : keys) Put("a/" + key, key);
  // The folders as mkdir leaves them, each with its own object.
  Put("a/", "");
  for (int d = 0; d < kDirs; ++d) Put("a/d" + std::to_string(d) + "/", "");
  ASSERT_TRUE(Exists(Uri("a")));
  std::string from = "a", to = "b";
  for (int round = 0; round < kRounds; ++round) {
    // In the first round every delete fails while the rename runs and is
    // retried after it: the jobs deleting the moved files are still at work
    // when the folders are queued, as on a loaded server. The source must
    // then empty out completely, folder objects too, before the next round
    // moves back onto it. (Only then: a later round's rename would wait for
    // the deletes of the round before while they fail.)
    if (round == 0) proxy_->Inject(R"({"kind":"delete_errors","count":-1,"method":"POST","query":"delete"})");
    const int renamed = fs_->rename(Uri(from).c_str(), Uri(to).c_str(), false);
    const int error = errno;
    proxy_->Clear();
    ASSERT_EQ(renamed, 0) << "round " << round << " errno " << error;
    if (round == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ListKeys(from + "/").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(ListKeys(from + "/"), std::set<std::string>{}) << "left in the moved tree's source";
    }
    for (const std::string& key : {keys.front(), keys[keys.size() / 2], keys.back()})
      ASSERT_EQ(BodyIn(bucket_, to + "/" + key), key) << "round " << round;
    std::swap(from, to);
  }
  fs_->Shutdown(false);
  for (const std::string& key : keys) EXPECT_EQ(BodyIn(bucket_, from + "/" + key), key);
  s3::ListObjectsV2Request list;
  list.bucket = bucket_;
  list.prefix = to + "/";
  auto left = client_->ListObjectsV2(list);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value().objects.empty()) << "no source key left";
}

// A file removed while every DeleteObjects fails: its delete job is in its
// retry loop when something new lands on the key. Once the deletes go
// through again, the key must hold the new file.
TEST_P(S3Rename, WhatLandsOnAKeyWhoseDeleteIsRetriedStays) {
  // kElsewhere: a writer that did not wait (another client, or a process
  // that found no mark) put the object and the store's record back.
  enum class Lands { kMove, kCopy, kCreate, kElsewhere };
  struct {
    const char* name;
    Lands how;
    bool relisted;  // the folder's listing expired and read again meanwhile
  } cases[] = {{"move", Lands::kMove, false},
               {"copy", Lands::kCopy, false},
               {"create", Lands::kCreate, false},
               {"elsewhere", Lands::kElsewhere, false},
               {"move-relisted", Lands::kMove, true},
               {"create-relisted", Lands::kCreate, true}};
  auto land = [this](Lands how, const std::string& from, const std::string& to) {
    if (how == Lands::kMove) return fs_->rename(Uri(from).c_str(), Uri(to).c_str(), false);
    if (how == Lands::kCopy) return fs_->copyFile(Uri(from), Uri(to), -2);
    if (how == Lands::kElsewhere) {
      Put(to, "new");
      (void)cache_->map.AddFileEntry(cache_->map.NextCacheTransId(),
                                     CloudList::MakeTransportRecord(CloudList::kFile, Uri(to), "", "", 3, 0), nullptr,
                                     kOriginLocal);
      return Exists(Uri(to)) ? 0 : -1;
    }
    std::unique_ptr<ClientFile> file = fs_->open(Uri(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file || file->write("new", 3) != 3 || file->close() != 0) return -1;
    WriteCache::Instance()->Pool().WaitTransfers();  // the upload reaches back into the file object
    return 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("d-") + c.name + "/";
    const std::string key = folder + "k", from = folder + "x";
    Put(key, "old");
    Put(from, "new");
    ASSERT_TRUE(Exists(Uri(key)));
    ASSERT_TRUE(Exists(Uri(from)));
    proxy_->ClearRequestLog();
    proxy_->Inject(R"({"kind":"delete_errors","count":-1,"method":"POST","query":"delete"})");
    ASSERT_EQ(fs_->remoteRm(Uri(key).c_str(), 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count("POST", "/" + bucket_, "delete") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Count("POST", "/" + bucket_, "delete") == 0) {
      proxy_->Clear();
      FAIL() << "the delete job did not start";
    }
    if (c.relisted) {
      // What a failed delete of a sibling does: the folder is fetched again,
      // and the bucket still holds the key.
      (void)cache_->map.MakeExpired(cache_->map.NextCacheTransId(), Uri(folder), kFormDir);
      DirEntryList entries;
      ASSERT_EQ(fs_->readDir(Uri(folder).c_str(), &entries, 0), 0);
      EXPECT_FALSE(Exists(Uri(key))) << "removed, though its delete has not gone through";
    }
    // The deletes go through again a while after the new file is on its way.
    std::thread release([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      proxy_->Clear();
    });
    const int landed = land(c.how, from, key);
    const int error = errno;
    release.join();
    ASSERT_EQ(landed, 0) << error;
    fs_->Shutdown(false);  // the delete jobs have run
    EXPECT_EQ(BodyIn(bucket_, key), std::optional<std::string>("new"));
    EXPECT_EQ(BodyIn(bucket_, from).has_value(), c.how != Lands::kMove);
    fs_ = std::make_unique<S3ClientFS>(cache_.get());  // a shut-down queue schedules nothing
  }
}

TAVO_S3_SERVERS(S3Rename);

// mv, the program, under preload: rename(2) of a file within a bucket,
// into a second bucket of the account and back under the cloud root, and
// of a tree; what the bucket holds afterwards is checked from outside.
class S3RenamePreload : public S3PreloadTest {
 protected:
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::string Other(const std::string& key) const { return "s3://" + other_ + "/" + key; }
  std::optional<std::string> BodyIn(const std::string& bucket, const std::string& key) {
    return BodyOf(*client_, bucket, key);
  }
};

TEST_P(S3RenamePreload, MvOfFilesAndTrees) {
  Put("f", "file");
  Put("t/a", "a");
  Put("t/d/b", "b");
  const struct {
    std::string from, to;
  } moves[] = {
      {Uri("f"), Uri("g")},
      {Uri("g"), Other("g")},
      {"/tavo/s3/" + other_ + "/g", "/tavo/s3/" + bucket_ + "/h"},
      {Uri("t"), Uri("u")},
      {Uri("u"), Other("u")},
  };
  for (const auto& m : moves) EXPECT_EQ(Run("mv " + m.from + " " + m.to + " 2>&1"), "") << m.from << " -> " << m.to;
  EXPECT_EQ(Run("cat " + Uri("h") + " " + Other("u/a") + " " + Other("u/d/b")), "fileab");
  EXPECT_EQ(Run("ls " + Uri("")), "h\n");
  EXPECT_EQ(Keys(bucket_), std::set<std::string>{"h"});
  EXPECT_EQ(Keys(other_), (std::set<std::string>{"u/", "u/a", "u/d/", "u/d/b"}));
  EXPECT_EQ(BodyIn(bucket_, "h"), "file");
}

// rm -r runs one unlink after the other, each pushed to the deleted-objects
// queue on its own, and the folders last: the folders' objects must go too,
// although the jobs deleting their files may still be running when the
// folders' job asks what they hold. Nested and sibling folders, an empty
// one, and a folder holding only a folder.
TEST_P(S3RenamePreload, RmOfTreeLeavesNoKey) {
  Put("keep", "k");
  for (const char* key : {"t/a", "t/d/b", "t/d/c", "t/d/e/f", "t/g/h", "t/only/deeper/i"}) Put(key, key);
  // The folders as mkdir leaves them: each with its own object.
  for (const char* folder : {"t/", "t/d/", "t/d/e/", "t/g/", "t/only/", "t/only/deeper/", "t/empty/"}) Put(folder, "");
  // The first file delete is answered "slow down, retry in a second": the
  // folders' job runs within that second.
  proxy_->Inject(kSlowFirstDelete);
  EXPECT_EQ(Run("rm -r " + Uri("t") + " 2>&1"), "");
  EXPECT_EQ(Keys(bucket_), std::set<std::string>{"keep"});
  EXPECT_EQ(Run("ls " + Uri("")), "keep\n");
}

TAVO_S3_SERVERS(S3RenamePreload);

}  // namespace
}  // namespace tavo::test
