// What the S3 file system answers and keeps when the bucket's answers fail
// (503 bursts past every retry, connections reset mid-answer), called in
// process over a private store on moto and the RADOS gateway through the
// fault proxy: a failed lookup or listing is an error, never "absent", and
// leaves nothing behind; a queued mkdir or removal that fails is undone in
// the records, so that the next look shows what the bucket holds.
//
// Jobs and mkdir's writes run on "gen_pool"; Settle waits until the pool
// is idle again.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/client/UpstreamManager.h"
#include "common/RetryExponential.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3ProcessFixture.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

void Settle() { UpstreamManager::Instance().GeneralPool().WaitIdle(); }

// A fault on every request that matches, as the proxy's JSON.
std::string Always(const std::string& kind, const std::string& method, const std::string& query) {
  return R"({"kind":")" + kind + R"(","status":503,"count":-1,"method":")" + method + R"(","query":")" + query +
         R"("})";
}

class S3FailedRequests : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
    StartProcess();
  }
  void TearDown() override {
    if (proxy_) proxy_->Clear();
    EndProcess();
    SetDefaultRetryHooksForTesting(nullptr);
  }
  // What a new process starts with: its own file system over an empty
  // store, once the work queued by the one before has run.
  void StartProcess() {
    Settle();
    fs_.Start();
  }
  void EndProcess() {
    Settle();
    fs_.End();
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  // 0 for an entry, else minus the errno.
  int Stat(const std::string& key) {
    struct stat st;
    return fs_->stat(Uri(key).c_str(), &st, false, nullptr) == 0 ? 0 : -errno;
  }
  std::set<std::string> Listed(const std::string& folder) {
    DirEntryList entries;
    std::set<std::string> names;
    if (fs_->readDir(Uri(folder).c_str(), &entries, 0) < 0) return {"error " + std::to_string(errno)};
    for (const auto& e : entries) names.insert(e->name);
    return names;
  }
  bool Has(const std::string& key) { return ListKeys().count(key) != 0; }

  NoSleepRetryHooks hooks_;
  S3Process fs_;
};

// A listing that fails (past its retries, or cut by a reset, on its first
// page or a later one) says nothing about the names it would have shown:
// every lookup and listing made while it fails answers EIO, again and
// again, and none answers ENOENT for a name the bucket holds. Once the
// bucket answers, the same calls succeed. An EIO used to be followed by
// ENOENT for every file of the folder for minutes, with no request sent.
TEST_P(S3FailedRequests, FailedListingIsAnErrorAndNeverAbsent) {
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back("big/" + std::to_string(i));
  PutEmpty(many);
  Put("d/f", "x");
  Put("d/sub/g", "y");
  const struct {
    const char* what;
    std::string fault;
  } cases[] = {
      {"a 503 burst", Always("status", "GET", "list-type")},
      {"a reset", Always("reset", "GET", "list-type")},
      {"a reset on a later page", Always("reset", "GET", "continuation-token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartProcess();
    proxy_->Inject(c.fault);
    const bool laterPage = c.fault.find("continuation-token") != std::string::npos;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (!laterPage) {
        EXPECT_EQ(Stat("d/f"), -EIO);
        EXPECT_EQ(Stat("d/sub"), -EIO);
        EXPECT_EQ(Stat("d/sub/g"), -EIO);
        EXPECT_EQ(Stat("d/missing"), -EIO);
        EXPECT_EQ(Listed("d"), (std::set<std::string>{"error " + std::to_string(EIO)}));
      }
      EXPECT_EQ(Listed("big"), (std::set<std::string>{"error " + std::to_string(EIO)}));
      for (const char* name : {"big/0", "big/999", "big/1000"}) {
        const int answer = Stat(name);
        EXPECT_NE(answer, -ENOENT) << name;
      }
    }
    proxy_->Clear();
    EXPECT_EQ(Stat("d/f"), 0);
    EXPECT_EQ(Stat("d/sub/g"), 0);
    EXPECT_EQ(Stat("d/missing"), -ENOENT);
    EXPECT_EQ(Listed("d"), (std::set<std::string>{"f", "sub"}));
    EXPECT_EQ(Listed("big").size(), 1001u);
    EXPECT_EQ(Stat("big/1000"), 0);
  }
}

// On a bucket with "ignore-empty-prefixes", a listed folder that has no
// marker yet is asked for (HeadObject, then a one-key listing). When those
// requests fail the folder is not dead: it stays in its parent's listing
// and gets no "-" marker. It used to be dropped from the listing and given
// a "-" marker in the bucket, which hid it from every later listing.
TEST_P(S3FailedRequests, FolderWhoseCheckFailsIsNotDead) {
  PairThroughProxy(bucket_, "ignore-empty-prefixes\n", kTestAccessKey, bucket_ + "-x");
  StartProcess();
  Put("q/d/f", "x");  // made by another tool: no marker
  const std::set<std::string> before = ListKeys();
  proxy_->Inject(R"({"kind":"status","status":503,"count":-1,"method":"HEAD"})");
  proxy_->Inject(R"({"kind":"status","status":503,"count":-1,"method":"GET","query_has":"prefix=q/d/"})");
  const std::set<std::string> listed = Listed("q");
  EXPECT_TRUE(listed == (std::set<std::string>{"d"}) || listed == (std::set<std::string>{"error 5"}))
      << listed.size() << " names";
  proxy_->Clear();
  EXPECT_EQ(ListKeys(), before);
  EXPECT_EQ(Stat("q/d/f"), 0);
  EXPECT_EQ(Listed("q"), (std::set<std::string>{"d"}));
}

// A call that must look the name up first answers that lookup's error
// when it fails, writes nothing and forgets nothing: mkdir went on and
// made the folder, rmdir answered ENOENT and recorded the folder as gone,
// chmod and truncate answered ENOENT.
TEST_P(S3FailedRequests, CallsOverAFailedLookupAnswerItsError) {
  Put("x/dir/", "");
  Put("x/file", "data");
  const struct {
    const char* what;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {"mkdir", [&] { return fs_->mkdir(Uri("x/new").c_str(), 0755) == 0; }},
      {"rmdir", [&] { return fs_->rmdir(Uri("x/dir").c_str()) == 0; }},
      {"chmod", [&] {
         NFSSetAttrib change;
         change.mode = 0600;
         return fs_->setAttr(Uri("x/file").c_str(), change);
       }},
      {"truncate", [&] { return fs_->truncate(Uri("x/file").c_str(), 1); }},
  };
  const std::set<std::string> before = ListKeys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartProcess();
    proxy_->Inject(Always("status", "GET", "list-type"));
    errno = 0;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(errno, EIO);
    Settle();
    proxy_->Clear();
    EXPECT_EQ(ListKeys(), before);
    EXPECT_EQ(Stat("x/dir"), 0);
    EXPECT_EQ(Stat("x/new"), -ENOENT);
    EXPECT_EQ(Listed("x"), (std::set<std::string>{"dir", "file"}));
  }
  EXPECT_EQ(GetBody("x/file"), "data");
}

// mkdir answers before its directory object is written (its caller does
// not wait for the bucket). When that write fails past its retries, the
// directory the records made for it goes again: the path is logged, the
// folder is neither stat'ed nor listed, and its parent stays. It used to
// be shown until the records expired, and never existed.
TEST_P(S3FailedRequests, QueuedMkdirThatFailsIsUndone) {
  Put("p/keep", "x");
  ASSERT_EQ(Listed("p"), (std::set<std::string>{"keep"}));
  LogCapture log;
  proxy_->Inject(Always("status", "PUT", ""));
  ASSERT_EQ(fs_->mkdir(Uri("p/new").c_str(), 0755), 0);
  Settle();
  proxy_->Clear();
  EXPECT_TRUE(log.Contains("Failed to create directory " + Uri("p/new/"))) << log.Text();
  EXPECT_FALSE(Has("p/new/"));
  EXPECT_EQ(Stat("p/new"), -ENOENT);
  EXPECT_EQ(Listed("p"), (std::set<std::string>{"keep"}));
  EXPECT_EQ(Listed(""), (std::set<std::string>{"p"}));
  EXPECT_EQ(fs_->mkdir(Uri("p/new").c_str(), 0755), 0);
  Settle();
  EXPECT_TRUE(Has("p/new/"));
}

// A queued removal whose delete fails (refused key by key, or the whole
// request failing past its retries) is undone: the file or folder is
// listed and stat'ed again, its folder stays in its own parent's listing,
// and the path is logged. The folder used to vanish from its parent's
// listing.
TEST_P(S3FailedRequests, QueuedRemovalThatFailsIsUndone) {
  const std::string refused = R"({"kind":"delete_errors","count":-1,"method":"POST","query":"delete"})";
  const struct {
    const char* what;
    std::string fault;
    bool folder;  // rmdir of a/e, else remove of a/b/f
  } cases[] = {
      {"a file, every key refused", refused, false},
      {"a file, a 503 burst", Always("status", "POST", "delete"), false},
      {"a folder, a 503 burst", Always("status", "POST", "delete"), true},
  };
  Put("a/b/f", "x");
  Put("a/b/g", "y");
  Put("a/e/", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartProcess();
    ASSERT_EQ(Listed("a"), (std::set<std::string>{"b", "e"}));
    ASSERT_EQ(Listed("a/b"), (std::set<std::string>{"f", "g"}));
    const std::string key = c.folder ? "a/e/" : "a/b/f";
    LogCapture log;
    proxy_->Inject(c.fault);
    ASSERT_EQ(c.folder ? fs_->rmdir(Uri("a/e").c_str()) : fs_->remove(Uri(key).c_str()), 0);
    Settle();
    proxy_->Clear();
    EXPECT_TRUE(log.Contains("Failed to delete " + bucket_ + "/" + key)) << log.Text();
    EXPECT_TRUE(Has(key));
    EXPECT_EQ(Stat(key), 0);
    EXPECT_EQ(Listed("a/b"), (std::set<std::string>{"f", "g"}));
    EXPECT_EQ(Listed("a"), (std::set<std::string>{"b", "e"}));
    EXPECT_EQ(Listed(""), (std::set<std::string>{"a"}));
  }
}

TAVO_S3_SERVERS(S3FailedRequests);

}  // namespace
}  // namespace tavo::test
