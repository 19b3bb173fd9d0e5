// What the S3 file system makes of a POSIX bucket's hidden folders when
// they hold what no writer of ours leaves, when their listing fails, and
// when a link's records cannot be named within the bucket's path limit:
// called in process over a private store, on moto and the RADOS gateway
// through the fault proxy.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/BucketStore.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/Hash128.h"
#include "consolidation/AttributeObjectNames.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidatedAttributes.h"
#include "consolidation/ConsolidationTable.h"
#include "consolidation/LinkRecordGrouping.h"
#include "consolidation/LinkRecordNames.h"
#include "metacache/S3CachedMetadata.h"
#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3ProcessFixture.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

const std::string kHidden(kHiddenMetadataFolder);

AttributeCacheEntry EntryOf(const std::string& objectKey) {
  AttributeCacheEntry e;
  e.uid = e.gid = e.mode = -1;
  e.key = Hash128ToBytes(consolidation::EntryPathHash(objectKey));
  return e;
}

class S3HiddenFolders : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    StartProcess();
  }
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    if (proxy_) proxy_->Clear();
    EndProcess();
  }
  // What a new process starts with: its own file system over an empty
  // store. The previous one ends first, flushing its pending changes.
  void StartProcess() { fs_.Start(); }
  void EndProcess() { fs_.End(); }
  // Pairs the bucket again with the credential-file lines given, before
  // the file system first touches it; returns the bucket's settings.
  Credentials Configure(const std::string& lines) {
    PairThroughProxy(bucket_, lines, kTestAccessKey, bucket_ + "-x");
    std::shared_ptr<S3Client> client = GetClient<S3Client>(S3ClientManager::Inst(), Uri("k"), true);
    return client ? client->credentials : Credentials();
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  std::set<std::string> Listed(const std::string& folder) {
    DirEntryList entries;
    std::set<std::string> names;
    if (fs_->readDir(Uri(folder).c_str(), &entries, 0) != 0) return {"error " + std::to_string(errno)};
    for (const auto& e : entries) names.insert(e->name);
    return names;
  }
  int StatMode(const std::string& key) {
    struct stat st;
    if (fs_->stat(Uri(key).c_str(), &st, false, nullptr) != 0) return -errno;
    return static_cast<int>(st.st_mode & 07777);
  }
  int Writes() {
    int n = 0;
    for (const auto& request : Requests())
      if (request["method"] != "GET" && request["method"] != "HEAD") ++n;
    return n;
  }

  S3Process fs_;
};

// A hidden folder seeded with garbage beside good records, as a foreign
// or broken writer may leave it: the folder still lists, its good entries
// keep their mode and link, and each bad object is passed over, the ones
// that can be told apart with their own log line.
TEST_P(S3HiddenFolders, GarbageBesideGoodRecordsIsPassedOver) {
  const Credentials c = Configure("posix = true\n");
  const int split = c.split_at, maxPath = c.max_path_size;
  const std::string hidden = "g/" + kHidden + "/";
  Put("g/file", "x");
  std::vector<std::string> good;
  AttributeCacheEntry mode = EntryOf("g/file");
  mode.mode = 0640;
  for (const auto& [folder, part] : consolidation::EncodeSingleAttributeRecord(mode, static_cast<int>(hidden.size()),
                                                                                 split, maxPath, false))
    good.push_back(hidden + folder + part);
  for (const auto& name : consolidation::BuildAttributeObjectNames("g/link", "file", consolidation::kLinkSymbolic, 0,
                                                                   false, split, maxPath))
    good.push_back(name);

  // Two first chunks of one back link's sidefile that disagree (cut for two
  // path limits), the later one listed last: the name order decides which
  // of them is read second.
  const std::string backLink = "/g/" + std::string(300, 'b');
  auto sidefile = [&](int limit) {
    return consolidation::BuildHardLinkOriginalPath("g/orig", backLink, false, split, limit);
  };
  std::vector<std::string> wide = sidefile(maxPath);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later name time stamp (1/256 s)
  std::vector<std::string> narrow = sidefile(256);
  if (narrow.front() < wide.front()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wide = sidefile(maxPath);
  }
  ASSERT_NE(wide.size(), narrow.size());

  std::vector<std::string> cutLink = consolidation::BuildAttributeObjectNames(
      "g/cut", std::string(900, 'y'), consolidation::kLinkSymbolic, 0, false, split, maxPath);
  ASSERT_GT(cutLink.size(), 2u);
  cutLink.erase(cutLink.begin() + 1);
  std::vector<AttributeCacheEntry> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back(EntryOf("g/row" + std::to_string(i)));
    rows.back().mode = 0600;
  }
  std::vector<std::string> cutTable = consolidation::EncodePosixConsolidation(rows, hidden, split, maxPath);
  ASSERT_GT(cutTable.size(), 2u);
  cutTable.erase(cutTable.begin() + 1);
  // A record whose folder is no entry hash.
  const auto single = consolidation::EncodeSingleAttributeRecord(mode, static_cast<int>(hidden.size()), split,
                                                                 maxPath, false);
  const std::string acl = hidden + "A/";

  const struct {
    const char* what;
    std::vector<std::string> names;
    const char* logged;  // "": nothing to tell it by
  } garbage[] = {
      {"odd texts", {hidden + "S/odd/bE8=", hidden + "S/short/b", hidden + "S/form/z0000", hidden + "S//b"}, ""},
      {"bad digits", {hidden + "S/digits/b!!~~", hidden + "AAAA/" + single[0].second},
       "Error reading hash of single attr in ParseRecords ["},
      {"a long link missing a chunk", cutLink, ""},
      {"a table missing a part", cutTable, "parts are not consecutive from 0"},
      {"two disagreeing first sidefile chunks", {wide.front(), narrow.front()},
       "Part building has changed and there are disparate object sizes here! 2 first records!"},
      {"a 2-byte ACL payload", {}, ""},
  };
  std::vector<std::string> keys = good;
  for (const auto& g : garbage) keys.insert(keys.end(), g.names.begin(), g.names.end());
  for (const auto& name : consolidation::EncodeAclPayloadNames("ab", static_cast<int>(acl.size()), "ACL2", split,
                                                               maxPath))
    keys.push_back(acl + name);
  PutEmpty(keys);

  LogCapture log;
  EXPECT_EQ(Listed("g/"), (std::set<std::string>{"file", "link"}));
  EXPECT_EQ(StatMode("g/file"), 0640);
  EXPECT_EQ(fs_->readlink(Uri("g/link").c_str(), nullptr), "file");
  for (const auto& g : garbage) {
    if (*g.logged) {
      EXPECT_TRUE(log.Contains(g.logged)) << g.what << "\n" << log.Text();
    }
  }
  // The attribute trace names the table whose parts do not join.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fs_->setXattr(Uri("g").c_str(), "user.lv.posixAttrTrace", "", 0, 0));
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("Failed to join payload parts"), std::string::npos) << trace;
}

// A hidden-folder listing that fails past its retries (a 503 burst) or is
// cut by a reset says nothing about the attributes of the folder's
// entries: the stat fails with EIO, nothing is written, and once the
// bucket answers again the entry has the attributes the bucket holds, not
// those of a listing stored without its hidden folder.
TEST_P(S3HiddenFolders, FailedHiddenFolderListingGivesEioAndStoresNothing) {
  Configure("posix = true\n");
  Put("h/f", "x");
  NFSSetAttrib change;
  change.mode = 0640;
  ASSERT_TRUE(fs_->setAttr(Uri("h/f").c_str(), change));
  NoSleepRetryHooks hooks;
  SetDefaultRetryHooksForTesting(&hooks);
  for (const char* kind : {"status", "reset"}) {
    SCOPED_TRACE(kind);
    StartProcess();
    proxy_->ClearRequestLog();
    proxy_->Inject(std::string(R"({"kind":")") + kind +
                   R"(","status":503,"count":-1,"method":"GET","query":"list-type","query_has":")" + kHidden +
                   R"("})");
    EXPECT_EQ(StatMode("h/f"), -EIO);
    EXPECT_EQ(Listed("h/"), (std::set<std::string>{"error " + std::to_string(EIO)}));
    EXPECT_EQ(Writes(), 0);
    proxy_->Clear();
    EXPECT_EQ(StatMode("h/f"), 0640);
  }
}

// A link whose records do not fit the bucket's path limit is refused with
// EACCES before anything is written: a hard link used to make its
// original's records first, and the original then counted a link that was
// never made.
TEST_P(S3HiddenFolders, LinkThatCannotBeNamedWithinThePathLimitWritesNothing) {
  Configure("posix = true\nmax-path = 256\n");
  const std::string deep = std::string(236, 'd') + "/";
  Put("f", "x");
  Put(deep + "f", "x");
  const std::set<std::string> before = ListKeys();
  const struct {
    const char* what;
    bool hard;
    std::string from, to;  // link to (or link text) from
  } cases[] = {
      {"symbolic link in the deep folder", false, "f", deep + "l"},
      {"hard link in the deep folder", true, "f", deep + "h"},
      {"hard link to an original in the deep folder", true, deep + "f", "h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->ClearRequestLog();
    errno = 0;
    EXPECT_FALSE(c.hard ? fs_->link(Uri(c.from).c_str(), Uri(c.to).c_str())
                        : fs_->symlink(c.from.c_str(), Uri(c.to).c_str()));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(StatMode(c.to), -ENOENT);
    struct stat st;
    ASSERT_EQ(fs_->stat(Uri(c.hard ? c.from : "f").c_str(), &st, false, nullptr), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  StartProcess();
  EXPECT_EQ(ListKeys(), before);
  struct stat st;
  ASSERT_EQ(fs_->stat(Uri("f").c_str(), &st, false, nullptr), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TAVO_S3_SERVERS(S3HiddenFolders);

}  // namespace
}  // namespace tavo::test
