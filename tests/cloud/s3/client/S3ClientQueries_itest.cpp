// The S3 client's queries on moto and the RADOS gateway through the fault
// proxy, whose log counts the requests: tags and ACLs cloned between two
// buckets and carried in a record, directory status by one small listing,
// dead directories, the POSIX mode of bucket tags, the bucket listing,
// Retry-After honoured within its bound, and the reload of a client whose
// instance-role keys run out.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientMetadata.h"
#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "common/RetryExponential.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3Servers.h"

namespace tavo::test {
namespace {

// Initialising a namespace-scope constant registers the environment before main runs, as
// GoogleTest needs it ahead of RUN_ALL_TESTS. GoogleTest takes ownership of the pointer, so
// nothing here may delete it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

// Folder name used by the directory status test: a key below it gives "hid/" the status 64, and a
// failed listing inside it logs no message.
const std::string kHidden = ".\xF3\xBB\xBE\x80";

// Stands in for the real back-off: Sleep notes the milliseconds and returns at once. Tests can
// therefore check exact waits, and a run through every attempt costs no waiting time.
struct RecordingHooks : RetryHooks {
  std::vector<int> sleeps;
  std::vector<std::string> lines;
  void Sleep(int ms) override { sleeps.push_back(ms); }
  void Log(const char* text) override { lines.emplace_back(text); }
};

class S3Queries : public S3BucketClientTest {
 protected:
  // An ASSERT or a skip in the base SetUp leaves only that function, so both are checked here
  // before the hooks are installed on a half-built fixture.
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetDefaultRetryHooksForTesting(&hooks_);
  }
  // These settings outlive a single test, so each is put back. The hooks point to a member of this
  // fixture, and the reload clock may hold references to locals of a finished test body.
  // GoogleTest also calls TearDown after a failed SetUp, hence the null check on the proxy. Clear
  // drops faults not yet used up, such as the rest of an injection with count 1000.
  void TearDown() override {
    SetDefaultRetryHooksForTesting(nullptr);
    SetRetryFactor(1.0f);
    SetS3ReloadClockForTesting({});
    if (proxy_) proxy_->Clear();
  }

  CLOUDURI At(const std::string& bucket, const std::string& prefix, const std::string& name) const {
    CLOUDURI uri;
    uri.bucket = bucket;
    uri.prefix = prefix;
    uri.name = name;
    uri.scheme = "s3";
    return uri;
  }
  // The three-argument form above hides a base class At, so the short form is declared here as
  // well, fixed to the bucket of the test.
  CLOUDURI At(const std::string& prefix, const std::string& name) const { return At(bucket_, prefix, name); }

  // Requests of a method whose query holds the text.
  int Count(const std::string& method, const std::string& query = "") {
    // Each comparison adds 0 or 1. The default query "" is found in every string, so Count("HEAD")
    // counts all HEAD requests, while Count("PUT", "acl") takes only those with "acl" in the
    // query.
    int n = 0;
    for (const auto& r : Requests())
      n += r["method"] == method && r.value("query", "").find(query) != std::string::npos;
    return n;
  }

  // A second bucket on the same server with its own paired client.
  std::shared_ptr<S3Client> SecondBucket(std::string* name) {
    *name = UniqueBucketName(GetParam() + "-dst");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. Callers check the returned client instead.
    EXPECT_TRUE(client_->CreateBucket(*name).ok());
    // The endpoint is the fault proxy, so requests of the second client appear in the same log and
    // meet the same injected faults as those of the first.
    std::string path = store_.ImportCredentialFile("s3", *name,
                                                   std::string("aws_access_key_id = ") + kTestAccessKey +
                                                       "\naws_secret_access_key = " + kTestSecretKey +
                                                       "\nendpoint = " + proxy_->endpoint() + "\npathstyle\n");
    PairingFields fields;
    fields.credpath = path;
    store_.PairBucket("s3", *name, fields);
    // The pairing has to be stored before this lookup, which gets nothing but the URI to find the
    // bucket's credentials by.
    return GetClient<S3Client>(manager_, "s3://" + *name + "/k", true);
  }

  void PutIn(const std::string& bucket, const std::string& key) {
    s3::PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.body = std::make_shared<http::StringBody>("x");
    // A failed assertion leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(client_->PutObject(r).ok()) << key;
  }

  // Gives everyone read access to the object, so its ACL is more than its
  // owner's full control.
  void MakePublic(const std::string& key) {
    s3::PutObjectAclRequest publicRead;
    publicRead.bucket = bucket_;
    publicRead.key = key;
    publicRead.cannedAcl = "public-read";
    ASSERT_TRUE(client_->PutObjectAcl(publicRead).ok()) << key;
  }

  // GoogleTest builds a new fixture for each test, so both lists start empty. Within one test they
  // keep growing until cleared.
  RecordingHooks hooks_;
};

TEST_P(S3Queries, CloneTagsAndAclBetweenBuckets) {
  std::string other;
  auto destinationClient = SecondBucket(&other);
  ASSERT_TRUE(destinationClient);
  Put("src", "data");
  PutIn(other, "dst");
  const s3::TagSet tags = {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}};
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, "src", tags).ok());
  MakePublic("src");
  proxy_->ClearRequestLog();

  LogCapture log;
  // The clone runs on the destination's client and is handed the source's client as third
  // argument. Tests that stay within one bucket pass nullptr there.
  EXPECT_EQ(destinationClient->CloneTags(At("/", "src"), At(other, "/", "dst"), bucketClient_), 0);
  auto cloned = client_->GetObjectTagging(other, "dst");
  ASSERT_TRUE(cloned.ok());
  // The order in which a server returns tags is not part of the check: both sets are sorted as key
  // and value pairs, here to alpha, mid, zeta.
  s3::TagSet sorted = tags, got = cloned.value();
  std::sort(sorted.begin(), sorted.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sorted);

  EXPECT_EQ(destinationClient->CloneACL(At("/", "src"), At(other, "/", "dst"), bucketClient_), 0);
  auto source = client_->GetObjectAcl(bucket_, "src");
  auto destination = client_->GetObjectAcl(other, "dst");
  ASSERT_TRUE(source.ok() && destination.ok());
  // Turns each grant into one line of grantee type, id or URI, and permission, then sorts the
  // lines, so that two ACLs compare equal whatever order their grants come in.
  auto describe = [](const std::vector<s3::Grant>& grants) {
    std::vector<std::string> out;
    for (const auto& g : grants) out.push_back(g.granteeType + " " + g.id + g.uri + " " + g.permission);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto sourceGrants = describe(source.value().grants);
  // This loop names any grant the destination has beyond the source's; the comparison after it
  // also catches one that went missing.
  for (const std::string& grant : describe(destination.value().grants))
    EXPECT_NE(std::find(sourceGrants.begin(), sourceGrants.end(), grant), sourceGrants.end()) << "added: " << grant;
  // Sent as headers, the grants are kept whole by both servers (moto keeps
  // only the owner's grant of an ACL document).
  EXPECT_EQ(describe(destination.value().grants), sourceGrants) << "no grant lost";
  EXPECT_FALSE(destination.value().ownerId.empty());
  EXPECT_EQ(log.Count("dst receives the grant READ to http://acs.amazonaws.com/groups/global/AllUsers"), 1)
      << log.Text();
}

// A copy's ACL write is left out when the source is private to the copy's
// own owner; a clone onto an object that was there keeps writing it, or a
// shared destination would stay shared.
TEST_P(S3Queries, PrivateSourceAclReplacesASharedDestinations) {
  Put("src", "data");
  Put("dst", "data");
  MakePublic("dst");
  proxy_->ClearRequestLog();
  EXPECT_EQ(bucketClient_->CloneACL(At("/", "src"), At("/", "dst"), nullptr), 0);
  EXPECT_EQ(Count("PUT", "acl"), 1);
  auto destination = client_->GetObjectAcl(bucket_, "dst");
  ASSERT_TRUE(destination.ok());
  // One grant left means that the public read from MakePublic was replaced, not kept beside the
  // owner's full control.
  ASSERT_EQ(destination.value().grants.size(), 1u);
  EXPECT_EQ(destination.value().grants[0].permission, "FULL_CONTROL");
}

TEST_P(S3Queries, SwitchesSendNothingAndFailuresAreTold) {
  Put("src", "data");
  Put("dst", "data");
  bucketClient_->credentials.no_object_tagging = true;
  bucketClient_->credentials.no_object_acl = true;
  proxy_->ClearRequestLog();
  EXPECT_EQ(bucketClient_->CloneTags(At("/", "src"), At("/", "dst"), nullptr), 0);
  EXPECT_EQ(bucketClient_->CloneACL(At("/", "src"), At("/", "dst"), nullptr), 0);
  // A clone that is switched off counts as success: it returns 0 without reading the source. The
  // switches must go back on below, or the failure cases would also return 0.
  EXPECT_EQ(Requests().size(), 0u);
  bucketClient_->credentials.no_object_tagging = false;
  bucketClient_->credentials.no_object_acl = false;

  // A source still missing is retried while it answers 404 (64 attempts
  // scaled by the retry factor); access denied ends at once.
  SetRetryFactor(0.125f);
  // Asks a helper with the same policy for its limit instead of writing the number down, so the
  // expected count follows the factor. The factor must be set before this line.
  const int scaled = RetryHelper("x", 64, 10, 1000).AttemptLimit();
  EXPECT_EQ(bucketClient_->CloneACL(At("/", "missing"), At("/", "dst"), nullptr), -1);
  EXPECT_EQ(Count("GET", "acl"), scaled);
  proxy_->ClearRequestLog();
  // The fault hits one GET only. If the client retried, its second read would reach the existing
  // source, so both the -1 and the count of 1 show that it stopped at once.
  proxy_->Inject(R"({"kind":"status","status":403,"code":"AccessDenied","method":"GET","query":"acl","count":1})");
  LogCapture log;
  EXPECT_EQ(bucketClient_->CloneACL(At("/", "src"), At("/", "dst"), nullptr), -1);
  EXPECT_EQ(Count("GET", "acl"), 1);
  EXPECT_EQ(log.Count("Failed to fetch ACL for src: "), 1);
}

TEST_P(S3Queries, MetadataRecordRoundTrip) {
  Put("a", "data");
  Put("b", "data");
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, "a", {{"k1", "v1"}, {"k2", "v2"}}).ok());
  MakePublic("a");
  auto record = bucketClient_->DownloadMetadata(At("/", "a"), 0);
  ASSERT_TRUE(record);
  // The record arrives as its base type. This checked cast proves it is the S3 kind, which the
  // static casts further down take for granted.
  auto* s3Record = dynamic_cast<S3ObjectRemoteMetadata*>(record.get());
  ASSERT_TRUE(s3Record);
  EXPECT_EQ(s3Record->tags.size(), 2u);
  EXPECT_EQ(s3Record->aclValid, 1);
  ASSERT_FALSE(s3Record->grants.empty());
  EXPECT_TRUE(std::any_of(s3Record->grants.begin(), s3Record->grants.end(),
                          [](const s3::Grant& g) { return g.granteeType == "CanonicalUser"; }));
  EXPECT_TRUE(bucketClient_->UploadMetadata(At("/", "b"), record.get(), 0x40));
  auto tags = client_->GetObjectTagging(bucket_, "b");
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(tags.value().size(), 2u);
  auto grants = client_->GetObjectAcl(bucket_, "b");
  ASSERT_TRUE(grants.ok());
  EXPECT_EQ(grants.value().grants.size(), 2u) << "the owner's and the public read grant";

  // ACL switched off: no grants, not valid; tagging off: no record at all.
  bucketClient_->credentials.no_object_acl = true;
  record = bucketClient_->DownloadMetadata(At("/", "a"), 0);
  ASSERT_TRUE(record);
  EXPECT_TRUE(static_cast<S3ObjectRemoteMetadata*>(record.get())->grants.empty());
  EXPECT_EQ(static_cast<S3ObjectRemoteMetadata*>(record.get())->aclValid, 0);
  bucketClient_->credentials.no_object_acl = false;
  bucketClient_->credentials.no_object_tagging = true;
  EXPECT_FALSE(bucketClient_->DownloadMetadata(At("/", "a"), 0));
  bucketClient_->credentials.no_object_tagging = false;

  // Nothing to write sends nothing; a record of another cloud is refused.
  proxy_->ClearRequestLog();
  // No tags, no grants and an ACL marked not valid: the upload reports success and leaves the
  // object's present ACL alone.
  S3ObjectRemoteMetadata empty({}, {}, 0);
  EXPECT_TRUE(bucketClient_->UploadMetadata(At("/", "b"), &empty, 0));
  EXPECT_EQ(Requests().size(), 0u);
  struct Foreign : ObjectRemoteMetadata {};
  Foreign foreign;
  EXPECT_FALSE(bucketClient_->UploadMetadata(At("/", "b"), &foreign, 0));
}

TEST_P(S3Queries, DirectoryStatusFromOneSmallListing) {
  // Each directory has a marker key of its own. "empty/" has nothing else (2), "full/" has a plain
  // child (16), "hid/" has only the hidden folder below it (64), and "dots//x" is a child whose
  // first name part is empty (32).
  const std::vector<std::string> keys = {"empty/", "full/", "full/x", "hid/", "hid/" + kHidden + "/attr",
                                         "dots/", "dots//x"};
  for (const std::string& key : keys) Put(key, "");
  struct Case {
    const char* prefix;
    const char* name;
    int32_t status;
  } cases[] = {
      {"/", "none", 0}, {"/", "empty", 2}, {"/", "full", 16}, {"/", "hid/", 64}, {"/", "dots", 32},
  };
  for (const Case& c : cases) {
    proxy_->ClearRequestLog();
    EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At(c.prefix, c.name), 0, -1), c.status) << c.name;
    EXPECT_EQ(Count("GET", "max-keys=10"), 1) << c.name;
    // Together with the count above, this shows that the one small listing was the whole traffic,
    // with no HEAD beside it.
    EXPECT_EQ(Requests().size(), 1u) << c.name;
  }

  // Bit 0x40 retries an empty listing, then gives 0.
  SetRetryFactor(0.125f);
  const int scaled = RetryHelper("x", 64, 10, 1000).AttemptLimit();
  proxy_->ClearRequestLog();
  EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At("/", "none"), 0x40, 0), 0);
  EXPECT_EQ(Count("GET", "list-type=2"), scaled);

  // A failure is told, except inside the hidden folder.
  LogCapture log;
  // One failure for each of the two calls below. Without bit 0x40 neither call retries; otherwise
  // the first would use up both faults and the second would find "full" and return 16.
  proxy_->Inject(R"({"kind":"status","status":500,"method":"GET","count":2})");
  EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At("hid/" + kHidden + "/", "sub"), 0, 0), 0);
  EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At("/", "full"), 0, 0), 0);
  // The shorter text matches a message for either directory. One match here and one for "full/"
  // below mean that the hidden folder's failure logged nothing.
  EXPECT_EQ(log.Count("Failed to detect empty dir "), 1);
  EXPECT_EQ(log.Count("Failed to detect empty dir full/: "), 1);
}

TEST_P(S3Queries, DeadDirectoryIsOneHeadThenOneKey) {
  Put("obj", "x");
  Put("live/x", "x");
  bucketClient_->credentials.invalid_dir_detection = true;
  // "obj" is settled by the HEAD, so no listing follows. "live" has no object of its own, but the
  // listing finds "live/x". "gone" has neither and is the only dead one.
  struct Case {
    const char* name;
    bool dead;
    int listings;
  } cases[] = {{"obj", false, 0}, {"live", false, 1}, {"gone", true, 1}};
  for (const Case& c : cases) {
    proxy_->ClearRequestLog();
    EXPECT_EQ(bucketClient_->IsDeadDir(At("/", c.name)), c.dead) << c.name;
    EXPECT_EQ(Count("HEAD"), 1) << c.name;
    EXPECT_EQ(Count("GET", "max-keys=1"), c.listings) << c.name;
    EXPECT_EQ(static_cast<int>(Requests().size()), 1 + c.listings) << c.name;
  }
  bucketClient_->credentials.invalid_dir_detection = false;
  proxy_->ClearRequestLog();
  EXPECT_EQ(bucketClient_->IsDeadDir(At("/", "gone")), false);
  EXPECT_EQ(Requests().size(), 0u) << "switched off: nothing asked";
}

TEST_P(S3Queries, PosixModeFromBucketTags) {
  using Mode = Credentials::PosixMode;
  const std::string uri = "s3://" + bucket_ + "/";
  // Has to come before the cases, whose tags stay on the bucket.
  EXPECT_EQ(bucketClient_->QueryBucketPosixMode(uri), Mode::Unset) << "no tags";
  // The cases fix these rules: tag names and values match in either letter case, the order of tags
  // does not matter, and tavoposixmetadata has no effect without a valid tavoposix. "yes" and "1"
  // switch metadata on, but "enforce" does not, so the fifth case gives plain Enabled.
  struct Case {
    s3::TagSet tags;
    Mode mode;
  } cases[] = {
      {{{"TAVOPOSIX", "ENFORCE"}}, Mode::Enabled},
      {{{"tavoposix", "permissive"}, {"tavoposixmetadata", "yes"}}, Mode::PermissiveWithMetadata},
      {{{"tavoposixmetadata", "true"}}, Mode::Unset},
      {{{"tavoposix", "sometimes"}}, Mode::Unset},
      {{{"tavoposixmetadata", "enforce"}, {"tavoposix", "true"}}, Mode::Enabled},
      {{{"tavoposix", "true"}, {"tavoposixmetadata", "1"}}, Mode::EnabledWithMetadata},
      {{{"tavoposix", "no"}, {"other", "true"}}, Mode::Disabled},
  };
  for (const Case& c : cases) {
    // S3 replaces the whole tag set on each put, so no case sees tags of the one before.
    auto put = client_->PutBucketTagging(bucket_, c.tags);
    ASSERT_TRUE(put.ok()) << put.error().Describe();
    EXPECT_EQ(bucketClient_->QueryBucketPosixMode(uri), c.mode) << c.tags[0].first << "=" << c.tags[0].second;
  }
}

TEST_P(S3Queries, ListBucketsGivesTheRootAndEveryBucket) {
  bucketClient_->credentials.uses_credential_store = false;  // ask the server, not the store
  CloudList::RecordList records;
  bucketClient_->ListBuckets(records);
  // The root and this test's bucket are certain; other buckets on the shared server may add more,
  // so only a lower bound holds.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]->path, "s3://");
  EXPECT_EQ(records[0]->name, ".");
  bool found = false;
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->kind, CloudList::kDirectory);
    if (records[i]->name != bucket_) continue;
    found = true;
    EXPECT_EQ(records[i]->path, "s3://" + bucket_ + "/");
    // A time in seconds would be near 1.7 billion, far below this bound, so a wrong unit fails
    // here.
    EXPECT_GT(records[i]->mtimeMs, 1600000000000ull) << "the creation time in milliseconds";
  }
  EXPECT_TRUE(found);
}

TEST_P(S3Queries, RetryAfterWithinItsBound) {
  Put("full/x", "x");
  const std::string name = "S3Client::RequestDirectoryStatus::ListObjectsV2";
  struct Case {
    const char* fault;
    int sleep;  // -1: the policy's own back-off (10 ms +- 30 %)
  } cases[] = {
      {R"({"kind":"status","status":429,"retry_after":"2","method":"GET","count":1})", 2000},
      {R"({"kind":"status","status":503,"retry_after":"2","method":"GET","count":1})", 2000},
      {R"({"kind":"status","status":429,"method":"GET","count":1})", -1},
      {R"({"kind":"status","status":429,"retry_after":"soon","method":"GET","count":1})", -1},
      {R"({"kind":"status","status":429,"retry_after":"99999","method":"GET","count":1})", 20000},
  };
  for (const Case& c : cases) {
    // The hooks gather over the whole test; without clearing, the single sleep expected below
    // would hold for the first case only.
    hooks_.sleeps.clear();
    hooks_.lines.clear();
    proxy_->Inject(c.fault);
    EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At("/", "full"), 0x40, 0), 16) << c.fault;
    ASSERT_EQ(hooks_.sleeps.size(), 1u) << c.fault;
    if (c.sleep == -1) {
      // The policy's 10 ms plus 30 % gives 13 ms at most. A missing header and the unreadable
      // "soon" both end here.
      EXPECT_LE(hooks_.sleeps[0], 13) << c.fault;
    } else {
      // "2" seconds become 2000 ms, while "99999" is cut to the bound of 20000 ms. The log line
      // numbers the attempt about to start, hence "2 of 64" after one failure.
      EXPECT_EQ(hooks_.sleeps[0], c.sleep) << c.fault;
      EXPECT_EQ(hooks_.lines[0], name + ": Retrying after " + std::to_string(c.sleep) +
                                     "ms (2 of 64), cooldown overridden by caller");
    }
  }

  // A server that answers 429 for ever ends at the attempt limit.
  SetRetryFactor(0.125f);
  const int scaled = RetryHelper("x", 64, 10, 1000).AttemptLimit();
  proxy_->ClearRequestLog();
  // The count lies far above the attempt limit, so the server never recovers during the call and
  // the status ends as 0.
  proxy_->Inject(R"({"kind":"status","status":429,"retry_after":"1","method":"GET","count":1000})");
  EXPECT_EQ(bucketClient_->RequestDirectoryStatus(At("/", "full"), 0x40, 0), 0);
  EXPECT_EQ(Count("GET"), scaled);
}

// Instance-role keys that expire: the client is rebuilt in their last hour,
// at most every 300 s while they are still good, and at every lookup once
// they have run out; the rebuilt client works.
TEST_P(S3Queries, ExpiringKeysReloadWithoutRebuildingOnEveryLookup) {
  MetadataFixture imds;
  std::string why;
  ASSERT_TRUE(imds.Start("token", &why)) << why;
  sandbox_.SetEc2(true);
  // Sends the lookup of role keys to the local fixture instead of the real metadata service.
  sandbox_.env().Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint());
  // The bucket made below is never paired, so no credential file gives its client an endpoint;
  // this transport leads its requests to the proxy.
  sandbox_.UseTransport(std::make_shared<RedirectingTransport>(proxy_->endpoint()));
  // The fixture's keys expire at 2099-01-01T00:00:00Z.
  const int64_t expiry = 4070908800;
  int64_t real = expiry - 1800;
  int64_t mono = 1;
  const int64_t second = 1000000000;
  // Both clocks read the locals by reference, so changing mono or real moves time on. mono counts
  // nanoseconds, real counts seconds since 1970. They must be in place before the first lookup.
  SetS3ReloadClockForTesting({[&] { return mono; }, [&] { return real; }});
  std::string bucket = UniqueBucketName(GetParam() + "-role");
  ASSERT_TRUE(client_->CreateBucket(bucket).ok());
  S3ClientManager manager;
  auto lookup = [&] { return GetClient<S3Client>(manager, "s3://" + bucket + "/k", true); };

  LogCapture log;
  const std::string line = "Reloading S3Client for bucket:[" + bucket + "]";
  auto first = lookup();
  ASSERT_TRUE(first);
  ASSERT_LT(first->SdkCredentials().expiration, first->referenceExpiry);
  EXPECT_EQ(log.Count(line), 1) << "thirty minutes left: the new client is rebuilt at once";
  EXPECT_EQ(lookup().get(), first.get());
  mono += 299 * second;
  EXPECT_EQ(lookup().get(), first.get()) << "not again within 300 s";
  // Completes 300 s after 299 s gave no reload, so the limit itself already allows one.
  mono += second;
  auto later = lookup();
  EXPECT_NE(later.get(), first.get()) << "300 s later it may reload again";
  EXPECT_EQ(log.Count(line), 2);

  // mono stays where it is, so the 300 s spacing alone would forbid a reload. The two lookups that
  // follow still rebuild, which takes the logged count from 2 to 4.
  real = expiry + 10;  // run out: every lookup rebuilds
  auto rebuilt = lookup();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt.get(), later.get());
  // rebuilt still holds its client, so a new one can't be given the same address and the
  // comparison is reliable.
  EXPECT_NE(lookup().get(), rebuilt.get());
  EXPECT_EQ(log.Count(line), 4);
  if (IsRgw()) return;  // the gateway does not know the fixture's role keys
  s3::PutObjectRequest r;
  r.bucket = bucket;
  r.key = "after-reload";
  r.body = std::make_shared<http::StringBody>("x");
  // This lookup rebuilds once more, as the keys are still past their expiry; the write shows that
  // a client fresh from a reload can be used.
  EXPECT_TRUE(lookup()->GetSdkClient()->PutObject(r).ok());
}

// GoogleTest runs TEST_P cases only for an instantiated suite; this line provides the servers that
// GetParam names.
TAVO_S3_SERVERS(S3Queries);

}  // namespace
}  // namespace tavo::test
