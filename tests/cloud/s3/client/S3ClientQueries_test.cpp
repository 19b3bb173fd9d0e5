// The S3 client's queries that need no server: the directory key, the
// small parsers of bucket, tag, pin and hash texts, the reload rule under
// a test clock, the dead-marker repair with recorded marker operations,
// and dropping a cached client.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client/BucketStore.h"
#include "cloud/client/GetClient.h"
#include "cloud/s3/client/PinState.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3ClientMetadata.h"
#include "common/Hash128.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"

namespace {

using tavo::test::CredentialStoreFixture;
using tavo::test::LogCapture;
using tavo::test::PairingFields;
using tavo::test::S3ClientSandbox;

// Checks the S3 client's text parsers and its clock- and marker-driven behaviour in one process.
// The parser cases run tables of input and expected value. The client cases share a fixture that
// pairs bucket b with an imported credential file and swap a clock or a set of marker operations
// in through global test hooks, which have to be set before the call under test and are cleared in
// TearDown. Marker calls can arrive on pool threads, so a locked recorder collects them and is
// read after UpdateDeadDirMarkers has returned.
const std::string kHidden = ".\xF3\xBB\xBE\x80";

CLOUDURI Uri(const std::string& bucket, const std::string& prefix, const std::string& name) {
  CLOUDURI uri;
  uri.bucket = bucket;
  uri.prefix = prefix;
  uri.name = name;
  uri.scheme = "s3";
  return uri;
}

// A prefix of "/" counts as no prefix, so "/" and "b" give "b/". One slash is added unless the
// name already ends in one, and a name of "/" after "a/" adds nothing. Bare "/" with an empty name
// stays empty, whereas "/" with "/" gives "/".
TEST(S3DirectoryStatusKey, Table) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* key;
  } cases[] = {
      {"a/", "b", "a/b/"}, {"a/", "b/", "a/b/"}, {"/", "b", "b/"}, {"a/", "", "a/"},
      {"a/", "/", "a/"},   {"/", "", ""},        {"/", "/", "/"},  {"", "b", "b/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DirectoryStatusKey(Uri("bk", c.prefix, c.name)), c.key) << c.prefix << " + " << c.name;
}

// Only the first slash of a bucket name turns into a colon, so "a/b/c" becomes "a:b/c"; the ARN
// containing ":::" keeps its slash.
TEST(S3QueryParsers, BucketNamesAndTagWords) {
  struct Store {
    const char* bucket;
    const char* file;
  } stores[] = {
      {"data", "data"},
      {"arn:aws:s3:us-east-1:123456789012:accesspoint/ap", "arn:aws:s3:us-east-1:123456789012:accesspoint:ap"},
      {"arn:aws:s3:::us-east-1:1:accesspoint/ap", "arn:aws:s3:::us-east-1:1:accesspoint/ap"},  // six ':'
      {"a/b/c", "a:b/c"},
  };
  for (const Store& s : stores) EXPECT_EQ(BucketStoreFileName(s.bucket), s.file) << s.bucket;

  // A count of 2 means that the bucket name itself contains a slash: in the first path the bucket
  // is everything up to "accesspoint/ap" and the key starts after that.
  struct Count {
    const char* path;
    int components;
  } counts[] = {
      {"s3://arn:aws:s3:us-east-1:123456789012:accesspoint/ap/key", 2},
      {"s3://bucket/key", 1},
      {"s3://arn:aws:s3:a:b:c:d:e/key", 1},  // seven ':' is no access point
  };
  for (const Count& c : counts) EXPECT_EQ(S3BucketComponentCount(c.path), c.components) << c.path;

  // Positive values switch something on, -1 switches it off, and 0 covers both an empty tag and an
  // unknown word, so the result does not tell these two apart.
  struct Word {
    const char* value;
    int parsed;
  } words[] = {
      {"ENFORCE", 1}, {"y", 1}, {"Disable", -1}, {"DISABLE", -1}, {"0", -1},
      {"Permissive", 2}, {"", 0}, {"sometimes", 0},
  };
  for (const Word& w : words) EXPECT_EQ(ParsePosixTagValue(w.value), w.parsed) << w.value;
}

// Keywords match as whole words in either case, so "pin" is not taken for "pinned". The value 9 is
// the answer for an empty or unknown keyword as well as for "invalid".
TEST(S3QueryParsers, PinStatesHashesAndGrantees) {
  struct Pin {
    const char* keyword;
    uint8_t state;
  } pins[] = {
      {"pinned", 5}, {"PINNED", 5}, {"parent pinned", 6}, {"Not Cached", 0}, {"in progress", 4},
      {"reset", 8},  {"pin", 9},    {"", 9},              {"invalid", 9},    {"hot", 1}, {"unpinned", 2},
  };
  for (const Pin& p : pins) EXPECT_EQ(ParsePinState(p.keyword), p.state) << p.keyword;

  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(i));
  // The first byte is the most significant one: bytes 0 to 7 fill high and 8 to 15 fill low.
  // Anything after the sixteenth byte has no effect.
  Hash128 hash = HashBytesToUint128(bytes + "ignored");
  EXPECT_EQ(hash.high, 0x0001020304050607ull);
  EXPECT_EQ(hash.low, 0x08090a0b0c0d0e0full);
  // Where char is signed, 0xff reads as -1, and adding that up byte by byte gives -1, then -257,
  // instead of all ones.
  std::string high(16, '\xff');
  EXPECT_EQ(HashBytesToUint128(high), (Hash128{~0ull, ~0ull})) << "bytes read unsigned";

  std::vector<tavo::s3::Grant> grants(4);
  grants[0].uri = "http://acs.amazonaws.com/groups/global/AllUsers";
  grants[1].email = "a@example.com";
  grants[1].id = "canonical";
  grants[2].id = "canonical";
  grants[3].granteeType = "Unchanged";
  // Fills the type in place from whichever field is set: a uri gives Group, an e-mail address wins
  // over an id, and a grant with none of the three keeps the type it had.
  MakeGranteeTypesExplicit(grants);
  EXPECT_EQ(grants[0].granteeType, "Group");
  EXPECT_EQ(grants[1].granteeType, "AmazonCustomerByEmail") << "the e-mail address decides";
  EXPECT_EQ(grants[2].granteeType, "CanonicalUser");
  EXPECT_EQ(grants[3].granteeType, "Unchanged");
  EXPECT_TRUE(IsGlobalGroupGrant(grants[0]));
  EXPECT_FALSE(IsGlobalGroupGrant(grants[2]));
}

// Clients of the credential store: built without sending anything.
class S3ClientOffline : public testing::Test {
 protected:
  void SetUp() override {
    // The import comes first because the pairing refers to the file by the path it returns.
    std::string path = store_.ImportCredentialFile(
        "s3", "b", "aws_access_key_id = AKIAOFFLINE\naws_secret_access_key = s\nendpoint = http://127.0.0.1:9\n");
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", "b", fields);
  }
  // The hooks outlive a test while the clock and the marker operations refer to locals of the test
  // body, so leaving them installed would hand dangling references to the next test.
  void TearDown() override {
    SetS3ReloadClockForTesting({});
    SetDeadMarkerOpsForTesting({});
  }
  // Builds the client directly instead of through a manager, so each call gives a new one with no
  // cache involved.
  std::shared_ptr<S3Client> Build() {
    std::string text = "s3://b/";
    return std::make_shared<S3Client>(ParseS3Uri(text), false);
  }

  // Declared before store_, so it is constructed first and destroyed last.
  S3ClientSandbox sandbox_;
  CredentialStoreFixture store_;
};

// Keys that never expire: one reload after two hours, then none until two
// more hours have passed.
TEST_F(S3ClientOffline, NeverExpiringCredentialsReloadEveryTwoHours) {
  int64_t now = 1000;
  // The clock reads now by reference, in nanoseconds, so the test moves time by adding to the
  // variable. It is installed before Build so that the client never sees the real time.
  SetS3ReloadClockForTesting({[&] { return now; }, {}});
  auto client = Build();
  ASSERT_TRUE(client->GetSdkClient());
  const int64_t second = 1000000000;
  // 7199 seconds is one short of the two hours; the single second added below reaches exactly
  // 7200, which already counts as due.
  now += 7199 * second;
  EXPECT_FALSE(client->NeedsReload());
  LogCapture log;
  now += second;
  // Asking has a side effect: the call that answers true also logs the line and starts a new
  // period, which is why the same question a moment later gets false.
  EXPECT_TRUE(client->NeedsReload());
  EXPECT_EQ(log.Count("Reloading S3Client for bucket:[b]"), 1);
  EXPECT_FALSE(client->NeedsReload()) << "the reload restarted the period";
  now += 7199 * second;
  EXPECT_FALSE(client->NeedsReload());
}

// One recorded operation. The op text spells out the arguments, such as "rm0" for a removal with
// flags 0 or "createLA" for a creation with both booleans set; key is prefix and name joined.
struct MarkerCall {
  std::string op;
  std::string key;
  std::string thread;
};

// The operations hold a plain pointer to the recorder, so it has to outlive the calls made through
// them. The tests meet this because UpdateDeadDirMarkers finishes its tasks before it returns.
class MarkerRecorder {
 public:
  DeadMarkerOps Ops() {
    DeadMarkerOps ops;
    ops.remove = [this](const std::shared_ptr<S3Client>&, CLOUDURI uri, uint32_t flags) {
      Record("rm" + std::to_string(flags), uri);
      return 0;
    };
    ops.create = [this](const std::shared_ptr<S3Client>&, CLOUDURI uri, bool longRetry, bool ifAbsent) {
      Record(std::string("create") + (longRetry ? "L" : "") + (ifAbsent ? "A" : ""), uri);
      return -1;  // failures change nothing: the call still answers true
    };
    return ops;
  }
  std::vector<MarkerCall> Calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  // Runs on the thread that performs the operation, so the name read here tells a pool worker from
  // the caller. The sleep comes before the lock is taken; under the lock it would make the calls
  // wait for one another.
  void Record(std::string op, const CLOUDURI& uri) {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Slow the calls a little so that the pool has reason to grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back({std::move(op), uri.prefix + uri.name, name});
  }
  std::mutex mutex_;
  std::vector<MarkerCall> calls_;
};

TEST_F(S3ClientOffline, DeadMarkersOnlyInsideHiddenFolders) {
  MarkerRecorder recorder;
  SetDeadMarkerOpsForTesting(recorder.Ops());
  auto client = Build();
  char caller[32] = "";
  pthread_getname_np(pthread_self(), caller, sizeof caller);
  // Only m1 lies in a hidden folder. "d/" has no hidden part, and a prefix of "." is the leading
  // dot without the rest of the name.
  const std::vector<CLOUDURI> remove = {Uri("b", "d/" + kHidden + "/", "m1"), Uri("b", "d/", "plain"),
                                        Uri("b", ".", "x")};
  const std::vector<CLOUDURI> create = {Uri("b", kHidden + "/", "m2")};

  // With a thread count of 0 nothing runs in parallel, so removals come before creations and the
  // recorded calls can be checked by index. The result is true although the create operation
  // returns -1.
  EXPECT_TRUE(client->UpdateDeadDirMarkers(remove, create, 0));
  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 2u) << "locations outside a hidden folder are skipped";
  EXPECT_EQ(calls[0].op, "rm0");
  EXPECT_EQ(calls[0].key, "d/" + kHidden + "/m1");
  EXPECT_EQ(calls[1].op, "create");
  EXPECT_EQ(calls[1].key, kHidden + "/m2");
  EXPECT_EQ(calls[0].thread, caller) << "below two threads the caller does the work";
}

TEST_F(S3ClientOffline, DeadMarkerPoolGrowsOnlyToTheWork) {
  MarkerRecorder recorder;
  SetDeadMarkerOpsForTesting(recorder.Ops());
  auto client = Build();
  const std::vector<CLOUDURI> remove = {Uri("b", kHidden + "/", "r1"), Uri("b", kHidden + "/", "r2")};
  const std::vector<CLOUDURI> create = {Uri("b", kHidden + "/", "c1")};
  // Up to 50 threads are allowed for three tasks. The order in which the workers finish is open,
  // so the checks below look at counts and thread names and not at positions.
  EXPECT_TRUE(client->UpdateDeadDirMarkers(remove, create, 50));
  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 3u) << "every task ran before the call returned";
  std::set<std::string> threads;
  for (const MarkerCall& call : calls) {
    // Searching backwards from position 0 can match only at the start, so this tests for a name
    // beginning with the pool's name.
    EXPECT_EQ(call.thread.rfind("dir_markers", 0), 0u) << call.thread;
    threads.insert(call.thread);
  }
  // Fewer than three names are fine, since one worker may take several tasks.
  EXPECT_LE(threads.size(), 3u);
}

TEST_F(S3ClientOffline, DropClientForgetsTheClientAndTheUnreachableMark) {
  S3ClientManager manager;
  auto first = GetClient<S3Client>(manager, "s3://b/k", true);
  ASSERT_TRUE(first);
  manager.unreachable.MarkUnreachable("other");
  // The key differs from the one looked up, so the client is found by its bucket. A second drop
  // finds nothing and answers false.
  EXPECT_TRUE(manager.DropClient("s3://b/x/y"));
  EXPECT_FALSE(manager.DropClient("s3://b/"));
  // The answer speaks of clients alone: it is false here even though the call clears the mark.
  EXPECT_FALSE(manager.DropClient("s3://other/")) << "only the mark was there";
  EXPECT_FALSE(manager.unreachable.IsUnreachable("other"));
  auto second = GetClient<S3Client>(manager, "s3://b/k", true);
  ASSERT_TRUE(second);
  // first still holds the old client, so a new one cannot reuse its address and the pointers can
  // be compared.
  EXPECT_NE(first.get(), second.get()) << "the next lookup builds a new client";
  EXPECT_EQ(sandbox_.recorder().Requests().size(), 0u);
}

}  // namespace
