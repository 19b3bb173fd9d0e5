// The store commands that reach a cloud, against moto and the RADOS
// gateway, in process: pair (one bucket, replacement, public buckets
// through the test seam), setposix with the tags read back, and feature
// detection, whole and probe by probe behind the fault proxy's scripted
// refusals.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for every case.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "credmgr/CredStore.h"
#include "credmgr/FeatureDetect.h"
#include "credmgr/Pairing.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using namespace tavo::credmgr;
using test::ReadFileText;
using test::RunTavomgrInProcess;
using test::TavomgrRun;

namespace {
// Probe limits are given in whole megabytes but the proxy's body_over rule counts bytes, so
// thresholds are built from this: 8 * kMiB is 8388608. It is 64-bit so the products cannot
// overflow an int.
constexpr int64_t kMiB = 1024 * 1024;

// Two routes lead to the same moto. Commands go through proxy_, because the imported credential
// file names its endpoint, while client_ talks to moto directly. Checks made with client_ are
// therefore untouched by injected refusals and add nothing to the request log that Logged counts.
class StoreCommandsTest : public testing::Test {
 protected:
  // A skip leaves SetUp early with some of the pointers still null. googletest then passes over
  // the test body but still runs TearDown, so TearDown must not use moto_, proxy_ or client_.
  void SetUp() override {
    moto_ = test::S3TestEnvironment::Server("moto");
    if (!moto_) GTEST_SKIP() << "moto: " << test::S3TestEnvironment::Why("moto");
    moto_->Reset();
    proxy_ = test::S3TestEnvironment::Proxy("moto");
    if (!proxy_) GTEST_SKIP() << "no fault proxy";
    // The proxy is shared by the cases, and a rule with count -1 stays until it is cleared. A case
    // that stopped at a failed ASSERT would otherwise hand its rules and its log to the next one.
    proxy_->Clear();
    proxy_->ClearRequestLog();
    client_ = std::make_unique<s3::S3ProtocolClient>(moto_->ClientConfig());
    for (const char* b : {"alpha", "beta"}) ASSERT_TRUE(client_->CreateBucket(b).ok());
    // Commands run in this process and find their store through this variable, so it has to be set
    // before the first one runs.
    setenv("TAVO_CREDENTIALS", (dir_ / "store").c_str(), 1);
    home_ = dir_ / "store/bindpoint/";
  }
  // The variable, the endpoint seam and the switches are state of the whole process. Without this
  // reset an -i or a gateway endpoint from one case could change how the next one behaves.
  void TearDown() override {
    unsetenv("TAVO_CREDENTIALS");
    SetPublicS3EndpointForTesting("");
    Global() = Switches{};
  }
  // Imports creds.s3c for moto behind the fault proxy.
  void ImportCreds() {
    const std::string source = dir_ / "creds.s3c";
    test::WriteFileText(source, "aws_access_key_id = AKIDMOTO\naws_secret_access_key = motosecret\nendpoint = " +
                                    proxy_->endpoint() + "\n");
    chmod(source.c_str(), 0600);
    TavomgrRun r = RunTavomgrInProcess({"import", source});
    // A failed ASSERT here returns from this helper only. The calling test goes on, so later
    // failures in it may merely follow from a failed import.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // The command with text as its standard input.
  TavomgrRun WithInput(const std::string& text, std::vector<std::string> args) {
    // A file gives input with a definite end: once text is used up, the next read meets end of
    // file. Empty text therefore stands for a user who gives no answer at all.
    const std::string input = dir_ / "answers";
    test::WriteFileText(input, text);
    return test::RunTavomgrWithInput(input, std::move(args));
  }
  s3::TagSet Tags(const std::string& bucket) {
    auto got = client_->GetBucketTagging(bucket);
    return got.ok() ? got.value() : s3::TagSet{};
  }
  // Counts logged requests by plain text search. Each match of the method opens a slice that runs
  // to the entry's "headers" key, and queryPart must occur in that slice, so header values cannot
  // match by accident. An empty queryPart is found in every slice and counts all requests of that
  // method.
  int Logged(const std::string& method, const std::string& queryPart) {
    const std::string log = proxy_->RequestLog();
    int n = 0;
    const std::string m = "\"method\": \"" + method + "\"";
    for (size_t at = log.find(m); at != std::string::npos; at = log.find(m, at + 1)) {
      const size_t end = log.find("\"headers\"", at);
      if (log.substr(at, end - at).find(queryPart) != std::string::npos) ++n;
    }
    return n;
  }
  // Test objects left in the bucket.
  std::vector<std::string> Leftovers(const std::string& bucket) {
    s3::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = kTestPrefix;
    auto listed = client_->ListObjectsV2(list);
    std::vector<std::string> keys;
    if (listed.ok())
      for (const auto& o : listed.value().objects) keys.push_back(o.key);
    return keys;
  }
  // A client of moto behind the fault proxy, for the probes alone.
  std::unique_ptr<s3::S3ProtocolClient> ProxiedClient() {
    s3::S3ClientConfig config = moto_->ClientConfig();
    config.endpoint = proxy_->endpoint();
    // Without retries one refused request is one log entry, which the count of PUTs in
    // ProbesOfARefusingStore depends on.
    config.retry = std::make_shared<s3::NoRetryStrategy>();
    return std::make_unique<s3::S3ProtocolClient>(config);
  }

  test::S3Server* moto_ = nullptr;
  test::FaultProxy* proxy_ = nullptr;
  std::unique_ptr<s3::S3ProtocolClient> client_;
  test::TempDir dir_;
  // Ends in a slash, so tests append paths such as "s3/bucketstore/gamma.s3c" directly.
  std::string home_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST_F(StoreCommandsTest, PairsOneBucketAndAsksBeforeReplacing) {
  ImportCreds();
  ASSERT_TRUE(client_->CreateBucket("gamma").ok());
  TavomgrRun r = RunTavomgrInProcess({"pair", "s3://gamma", "creds.s3c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Result<BucketAttrs> paired = ReadPairingFile(home_ + "s3/bucketstore/gamma.s3c");
  ASSERT_TRUE(paired.ok());
  // The command was given a bare file name, but the pairing records the path relative to home_.
  EXPECT_EQ(paired.value.Credpath, "s3/credstore/creds.s3c");
  EXPECT_FALSE(paired.value.Timestamp.empty());
  // The whole text is kept, timestamp included, to show that neither a refusal nor a missing
  // answer below touches the pairing.
  const std::string before = ReadFileText(home_ + "s3/bucketstore/gamma.s3c");

  r = WithInput("n\n", {"-i", "pair", "s3://gamma", "creds.s3c"});
  // Declining is a normal outcome, so the status is 0, unlike the unreadable answer that follows.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\"gamma\" is currently paired with \"creds.s3c\". Update it? [y/n]: ")) << r.out;
  // An answer that cannot be read fails the command instead of ending it
  // quietly with status 0.
  r = WithInput("", {"-i", "pair", "s3://gamma", "creds.s3c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[Error] failed to read the answer: end of input\n");
  EXPECT_EQ(ReadFileText(home_ + "s3/bucketstore/gamma.s3c"), before);

  // The credentials are good and only the bucket is missing, so this shows that access is tried
  // before a pairing is accepted.
  r = RunTavomgrInProcess({"pair", "s3://nosuch", "creds.s3c"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "[Error] Cannot access \"s3://nosuch\" using \"creds.s3c\".\nPlease check")) << r.err;
}

TEST_F(StoreCommandsTest, PublicPairingOnTheGateway) {
  test::S3Server* rgw = test::S3TestEnvironment::Server("rgw");
  if (!rgw) GTEST_SKIP() << "rgw: " << test::S3TestEnvironment::Why("rgw");
  s3::S3ProtocolClient owner(rgw->ClientConfig());
  // Unlike moto, the gateway is not reset between cases, so fixed names could collide with buckets
  // that are already there.
  const std::string open = test::UniqueBucketName("pub"), closed = test::UniqueBucketName("priv");
  ASSERT_TRUE(owner.CreateBucket(open).ok());
  ASSERT_TRUE(owner.CreateBucket(closed).ok());
  s3::S3ProtocolClient::Call acl = s3::S3ProtocolClient::BucketCall("PutBucketAcl", http::Method::Put, open, {{"acl", ""}});
  // The canned ACL opens the first bucket to anonymous readers. The second keeps its default and
  // must be refused, so the two pairings differ in nothing but access.
  acl.headers.emplace_back("x-amz-acl", "public-read");
  ASSERT_TRUE(owner.Execute(acl, {}).ok());
  ASSERT_EQ(RunTavomgrInProcess({"list"}).status, 0);  // lays out the store

  // From here on "public" is tried against the gateway instead of the normal public endpoint.
  // TearDown clears it with an empty string.
  SetPublicS3EndpointForTesting(rgw->endpoint());
  TavomgrRun r = RunTavomgrInProcess({"pair", "s3://" + open, "public"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadPairingFile(home_ + "s3/bucketstore/" + open + ".s3c").value.Credpath, "s3/credstore/_public_.s3c");
  r = RunTavomgrInProcess({"list", "pairings"});
  EXPECT_TRUE(Has(r.out, "-> public access")) << r.out;

  r = RunTavomgrInProcess({"pair", "s3://" + closed, "public"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[Error] Provided URI does not correspond to a public bucket/container \n");
  // The refusal has to come before anything is written, or a private bucket would be left listed
  // as public.
  EXPECT_FALSE(PathExists(home_ + "s3/bucketstore/" + closed + ".s3c"));
}

TEST_F(StoreCommandsTest, SetPosixWritesTheModeTags) {
  ImportCreds();
  // S3 replaces a bucket's whole tag set on each write. The command must read the set, change its
  // own tags and send all of it back, and the foreign "owner" tag shows whether it does.
  ASSERT_TRUE(client_->PutBucketTagging("alpha", {{"owner", "me"}, {"tavoposix", "false"}}).ok());
  TavomgrRun r = RunTavomgrInProcess({"setposix", "s3://alpha/", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tags("alpha"), (s3::TagSet{{"owner", "me"}, {"tavoposix", "true"}}));

  // Clearing the log first makes the count below cover this one command and not the PUT made for
  // alpha.
  proxy_->ClearRequestLog();
  r = RunTavomgrInProcess({"setposix", "s3://beta", "unset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Logged("PUT", "tagging"), 0) << "nothing to unset, nothing written";

  // Puts both tags in place first, so that the run after the cleared log meets values that are
  // already set.
  ASSERT_EQ(RunTavomgrInProcess({"setposix", "s3://beta", "metadata"}).status, 0);
  proxy_->ClearRequestLog();
  r = RunTavomgrInProcess({"setposix", "s3://beta", "metadata"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "[warn] 'tavoposix' already set to 'true'\n")) << r.out;
  EXPECT_EQ(Logged("PUT", "tagging"), 1) << "written all the same";
  EXPECT_EQ(Tags("beta"), (s3::TagSet{{"tavoposix", "true"}, {"tavoposixmetadata", "true"}}));

  // A bucket in another region: the tagging request is redirected, the
  // region is enquired and the whole step runs again there.
  proxy_->Inject(R"({"kind":"status","status":301,"method":"GET","path":"/alpha","query":"tagging","region":"eu-west-3"})");
  // Neither rule asks for count -1, since the repeated GET has to get through for the command to
  // end with status 0. The HEAD answer is where the enquiry learns the region.
  proxy_->Inject(R"({"kind":"status","status":301,"method":"HEAD","path":"/alpha","region":"eu-west-3"})");
  r = RunTavomgrInProcess({"setposix", "s3://alpha", "permissive"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tags("alpha"), (s3::TagSet{{"owner", "me"}, {"tavoposix", "permissive"}}));
  // A version 4 signature carries its scope as date/region/service/aws4_request, so finding this
  // text in the logged headers proves which region was signed for.
  EXPECT_NE(proxy_->RequestLog().find("eu-west-3/s3/aws4_request"), std::string::npos) << "signed for the new region";
}

TEST_F(StoreCommandsTest, DetectFeaturesRecordsTheLimitsOnce) {
  ImportCreds();
  const std::string stored = home_ + "s3/credstore/creds.s3c";
  struct stat st {};
  stat(stored.c_str(), &st);
  // The inode number tells a replaced file from one rewritten in place, which the file's text
  // alone could not show.
  const ino_t before = st.st_ino;
  // The option caps the search at 16 MB, so the 16 expected below is this ceiling and not a limit
  // of moto.
  TavomgrRun r = RunTavomgrInProcess({"detectfeatures", "--maxchunksize", "16", "s3://alpha", "creds.s3c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"Metadata character set support: ", "Long keys support: true", "Long path elements supported length: ",
        "Multipart upload support: true", "Multipart upload chunk size limits: 5 16",
        "Server-side part copy support: true", "Server-side copy support: true", "Multi-objects delete: true",
        "Ranged download support: true"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  const std::string text = ReadFileText(stored);
  EXPECT_TRUE(Has(text, "\nmin-chunk-size=5\n") && Has(text, "\nmax-chunk-size=16\n")) << text;
  EXPECT_TRUE(Leftovers("alpha").empty());
  stat(stored.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rewritten file keeps its mode";
  // A new file took the old one's place: the keys were never truncated
  // in place, so a failed write could not lose them.
  EXPECT_NE(st.st_ino, before);
  // The pattern wants a dot after the full name, so creds.s3c itself is not counted. grep exits
  // with 1 when it counts 0, and the closing true hides that status.
  EXPECT_EQ(test::RunCommand("ls '" + home_ + "s3/credstore/' | grep -c 'creds.s3c[.]'; true"), "0\n") << "no temporary left";

  // The reported element length is what a direct PUT takes.
  const std::string reported = "Long path elements supported length: ";
  const int64_t length = std::stoll(r.out.substr(r.out.find(reported) + reported.size()));
  s3::PutObjectRequest put;
  put.bucket = "alpha";
  put.key = GetLongPathElement(length, -1);
  EXPECT_TRUE(client_->PutObject(put).ok()) << length;
  // One character more must fail, which proves the reported length is the exact limit and not just
  // some length that works. At 4095 this second half is left out.
  if (length < 4095) {
    put.key = GetLongPathElement(length + 1, -1);
    EXPECT_FALSE(client_->PutObject(put).ok()) << length + 1;
  }

  r = RunTavomgrInProcess({"detectfeatures", "--maxchunksize", "16", "s3://alpha", "creds.s3c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileText(stored), text) << "a second run changes nothing";
}

TEST_F(StoreCommandsTest, DetectFeaturesOnTheGateway) {
  test::S3Server* rgw = test::S3TestEnvironment::Server("rgw");
  if (!rgw) GTEST_SKIP() << "rgw: " << test::S3TestEnvironment::Why("rgw");
  s3::S3ProtocolClient owner(rgw->ClientConfig());
  const std::string bucket = test::UniqueBucketName("detect");
  ASSERT_TRUE(owner.CreateBucket(bucket).ok());
  const std::string source = dir_ / "gw.s3c";
  test::WriteFileText(source, std::string("aws_access_key_id=") + test::kTestAccessKey + "\naws_secret_access_key=" +
                                  test::kTestSecretKey + "\nendpoint=" + rgw->endpoint() + "\nregion=us-east-1\n");
  chmod(source.c_str(), 0600);
  ASSERT_EQ(RunTavomgrInProcess({"import", source}).status, 0);

  TavomgrRun r = RunTavomgrInProcess({"detectfeatures", "--maxchunksize", "16", "s3://" + bucket, "gw.s3c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Multipart upload chunk size limits: 5 16")) << r.out;
  const std::string text = ReadFileText(home_ + "s3/credstore/gw.s3c");
  EXPECT_TRUE(Has(text, "\nmin-chunk-size=5\nmax-chunk-size=16\n")) << text;
  s3::ListObjectsV2Request list;
  list.bucket = bucket;
  auto listed = owner.ListObjectsV2(list);
  ASSERT_TRUE(listed.ok());
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(listed.value().objects.empty()) << listed.value().objects.front().key;
}

// Each probe alone, behind a store that the fault proxy makes refuse one
// kind of request.
TEST_F(StoreCommandsTest, ProbesOfARefusingStore) {
  std::unique_ptr<s3::S3ProtocolClient> client = ProxiedClient();
  testing::internal::CaptureStdout();  // the probes' own lines

  proxy_->Inject(R"({"kind":"status","status":400,"code":"InvalidArgument","method":"PUT","path_has":"!","count":-1})");
  Features charset;
  EXPECT_FALSE(charset.CheckMetadataCharsetSupport(*client, "alpha"));
  EXPECT_EQ(charset.EncodeCaps(), "posix=false\n");
  // The log holds every PUT since SetUp, yet the count is 1: the buckets were created through
  // client_, past the proxy, and this case imports no credentials.
  EXPECT_EQ(Logged("PUT", ""), 1) << "no later piece is tried";
  proxy_->Clear();

  proxy_->Inject(R"({"kind":"status","status":400,"code":"KeyTooLongError","method":"PUT","element_over":1000,"count":-1})");
  Features elements;
  // The rule refuses elements longer than 1000 characters, so 1000 passes and 1001 fails. The
  // search must land exactly on that edge.
  EXPECT_EQ(elements.CheckLongPathElementSupport(*client, "alpha"), 1000);
  proxy_->Clear();

  proxy_->Inject(R"({"kind":"status","status":501,"code":"NotImplemented","method":"POST","query":"delete","count":-1})");
  Features deletes;
  EXPECT_FALSE(deletes.CheckMultiObjectsDelete(*client, "alpha", "multi_delete"));
  EXPECT_EQ(deletes.EncodeCaps(), "no-delete-objects\n");
  // The bulk request was refused, so an empty bucket means the probe removed its test objects
  // another way.
  EXPECT_TRUE(Leftovers("alpha").empty());
  proxy_->Clear();

  proxy_->Inject(R"({"kind":"status","status":501,"code":"NotImplemented","method":"GET","header":{"range":"bytes=0-9"},"count":-1})");
  Features ranges;
  EXPECT_FALSE(ranges.CheckRangeDownload(*client, "alpha", std::string(kTestPrefix) + "_range"));
  EXPECT_EQ(ranges.EncodeCaps(), "no-range-download\n");
  EXPECT_EQ(Leftovers("alpha"), std::vector<std::string>{std::string(kTestPrefix) + "_range"}) << "left behind";
  proxy_->Clear();

  // The JSON stops at body_over on purpose: each use appends its own byte count and the closing
  // brace.
  const std::string tooLarge =
      R"({"kind":"status","status":400,"code":"EntityTooLarge","method":"PUT","query":"partNumber","count":-1,"body_over":)";
  proxy_->Inject(tooLarge + std::to_string(8 * kMiB) + "}");
  Features parts;
  ChunkSizes sizes = parts.CheckMultipartUploadChunkSizeLimits(*client, "alpha", 16, 0);
  EXPECT_EQ(sizes.MinMB, 5);
  // A part of exactly 8 MiB is not over the limit and passes, while the 16 MB ceiling is refused.
  EXPECT_EQ(sizes.MaxMB, 8);
  proxy_->Clear();

  // Every size above the smallest refused as too large: the smallest is
  // the largest that is known to work, not the untried starting value.
  proxy_->Inject(tooLarge + std::to_string(9 * kMiB) + "}");
  Features capped;
  // With a ceiling of 10 the rule would still let 6 to 9 MiB through. The expected maximum of 5
  // shows that the result is a size the probe really tried, not the store's exact limit.
  sizes = capped.CheckMultipartUploadChunkSizeLimits(*client, "alpha", 10, 0);
  EXPECT_EQ(sizes.MinMB, 5);
  EXPECT_EQ(sizes.MaxMB, 5);
  proxy_->Clear();

  // No size works at all: no sizes are recorded rather than known-bad ones.
  proxy_->Inject(R"({"kind":"status","status":400,"code":"EntityTooSmall","method":"POST","query":"uploadId","count":-1})");
  Features none;
  // Here the parts upload normally and the POST that completes the upload is what fails, so a size
  // counts as working only after completion. Both limits stay 0, and EncodeCaps then writes no
  // size lines although the check has run.
  sizes = none.CheckMultipartUploadChunkSizeLimits(*client, "alpha", 16, 0);
  EXPECT_EQ(sizes.MinMB, 0);
  EXPECT_EQ(sizes.MaxMB, 0);
  EXPECT_EQ(none.EncodeCaps(), "");
  proxy_->Clear();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(printed, "this shouldn't happen")) << printed;
}

int main(int argc, char** argv) {
  // This goes first so that googletest takes its own flags out of argv. The environment must be
  // registered before RUN_ALL_TESTS, and googletest owns and deletes it, hence the bare new.
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new test::S3TestEnvironment);
  return RUN_ALL_TESTS();
}
