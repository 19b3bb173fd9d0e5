// The store commands that need no cloud: list, info and billing on stores
// laid by hand, unpair and purge, the argument checks of pair, setposix
// and detectfeatures, and the capability merge of detectfeatures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "credmgr/Commands.h"
#include "credmgr/Console.h"
#include "credmgr/FeatureDetect.h"
#include "credmgr/Listing.h"
#include "credmgr/Platform.h"
#include "credmgr/Text.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using test::PairingFields;
using test::RunTavomgrInProcess;
using test::TavomgrRun;

namespace {
// The endpoint is port 1 of the loopback address, so a request sent by mistake would not leave the
// machine. Spacing around "=" is mixed, as in files written by hand.
const char kS3File[] = "aws_access_key_id=k\naws_secret_access_key=s\nendpoint=http://127.0.0.1:1\nhost = x\n";

// Runs commands in this process on a store whose files the fixture writes directly, so pairings
// can be set up that the pair command would refuse, such as broken JSON or a missing credential
// file.
class StoreCommandsTest : public testing::Test {
 protected:
  // This must come first because the tests then place files in the directories it creates. A
  // failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(RunTavomgrInProcess({"list", "creds"}).status, 0); }  // lays out the store
  // Switches such as -j and -i are global to the process and could otherwise carry over into the
  // next case.
  void TearDown() override { credmgr::Global() = credmgr::Switches{}; }
  std::string Home() const { return store_.Home(); }
  test::CredentialStoreFixture store_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST_F(StoreCommandsTest, EmptyStoreListsBothBoxesAndWarnings) {
  TavomgrRun r = RunTavomgrInProcess({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "+-------------+\n| credentials |\n+-------------+\n"
            "[Warning] No credential files have been imported yet\n"
            "\n+----------+\n| pairings |\n+----------+\n"
            "[Warning] No URIs of this type have been paired\n");
  // In JSON an empty store gives null for both lists, not empty arrays, and the warnings of the
  // text form are absent.
  r = RunTavomgrInProcess({"-j", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"Credentials\":null,\"Pairings\":null}\n");
}

TEST_F(StoreCommandsTest, ListingsOfPairingsAndCredentials) {
  // The returned path is relative to Home(), the same form that a pairing stores.
  const std::string cred = store_.ImportCredentialFile("s3", "creds", kS3File);
  store_.ImportCredentialFile("gs", "g", "{}\n");
  store_.PairBucket("s3", "alpha", {cred, "", "1700000000", "", ""});
  store_.PairBucket("s3", "a-much-longer-bucket", {cred, "", "", "requester", ""});
  store_.PairBucket("gs", "photos", {"gs/credstore/g.gsc", "", "", "my-project", ""});
  // This pairing names a credential file that does not exist. It must still be listed, marked
  // <invalid>, whereas the unparsable one below is dropped without failing the command.
  store_.PairBucket("s3", "orphan", {"s3/credstore/deleted.s3c", "", "", "", ""});
  store_.PairBucket("s3", "open", {"s3/credstore/_public_.s3c", "", "", "", ""});
  store_.WriteRawPairing("s3", "broken", "not json");

  TavomgrRun r = RunTavomgrInProcess({"list", "pairings", "s3"});
  EXPECT_EQ(r.status, 0);
  const std::regex arrow(" \\[\\*\\] (s3://[a-z-]+) +-> (.*)");
  // Zero means no row has been seen yet. That is unambiguous, since each row starts with " [*] "
  // and its arrow can never be in column 0.
  size_t column = 0, rows = 0;
  for (const std::string& line : credmgr::Lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, arrow)) << line;
    if (column == 0) column = line.find("->");
    EXPECT_EQ(line.find("->"), column) << "arrows line up";
    ++rows;
    // Only three rows have their label checked. The long bucket name is there to force padding, so
    // the alignment check has something to prove.
    const std::map<std::string, std::string> labels = {
        {"s3://orphan", "<invalid>"}, {"s3://open", "public access"}, {"s3://alpha", "creds.s3c"}};
    if (auto it = labels.find(m[1]); it != labels.end()) {
      EXPECT_EQ(m[2], it->second);
    }
  }
  // The four are alpha, a-much-longer-bucket, orphan and open. The s3 filter takes out photos.
  EXPECT_EQ(rows, 4u) << "the broken pairing is passed over";

  // The entry type is accepted in any case, and providers may be joined with a comma.
  r = RunTavomgrInProcess({"list", "PAIRINGS", "s3,gs"});
  EXPECT_TRUE(Has(r.out, "gs://photos")) << r.out;
  // An unknown provider is treated as a filter that matches nothing, so it gives a warning and
  // status 0, while an unknown entry type below is an error with status 2.
  r = RunTavomgrInProcess({"list", "pairings", "xx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[Warning] No URIs of this type have been paired\n");
  r = RunTavomgrInProcess({"list", "files"});
  EXPECT_TRUE(Has(r.out, " [*] creds.s3c\n") && Has(r.out, " [*] g.gsc\n") && !Has(r.out, "_public_")) << r.out;
  r = RunTavomgrInProcess({"list", "buckets"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "What type of entries would you like to list?")) << r.err;

  r = RunTavomgrInProcess({"-j", "list"});
  EXPECT_TRUE(Has(r.out, "{\"URI\":\"s3://orphan\",\"credential_file_name\":\"\\u003cinvalid\\u003e\",")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"file_path\":\"" + Home() + "s3/credstore/creds.s3c\",\"provider_type\":\"s3\"")) << r.out;
  // The fraction may be absent or have up to nine digits, and the zone may be Z or an offset, so
  // the check holds in any time zone.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\"created_time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
                                                  "(\\.\\d{1,9})?(Z|[+-]\\d\\d:\\d\\d)\""))) << r.out;
}

TEST_F(StoreCommandsTest, InfoAndBilling) {
  const std::string cred = store_.ImportCredentialFile("s3", "creds", kS3File);
  store_.PairBucket("s3", "b", {cred, "", "", "", ""});
  TavomgrRun r = RunTavomgrInProcess({"info", "s3://b"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = credmgr::Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "URI             :   s3://b");
  EXPECT_EQ(lines[1], "Credential file :   creds.s3c");
  // Here the time is in UTC, and a fraction, if there is one, must not end in a zero. This is a
  // different layout from the created_time of the JSON listing.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("Creation time   :   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"
                                                    "(\\.\\d*[1-9])? \\+0000 UTC"))) << lines[2];
  // The pairing was stored with an empty billing field, which is shown as BucketOwner.
  EXPECT_EQ(lines[3], "Billing         :   BucketOwner");
  // info compares the URI as typed, so a final slash makes it unknown. unpair accepts the same
  // slash, as UnpairAndPurge shows.
  r = RunTavomgrInProcess({"info", "s3://b/"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Remote URI s3://b/ has not been paired\n");

  r = RunTavomgrInProcess({"billing"});
  // A pairing exists at this point, but the bucket owner pays for it, so the table has only its
  // placeholder row of dashes.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n-\\s+-\\s+-\\s*\n"))) << r.out;
  store_.PairBucket("s3", "payer", {cred, "", "", "requester", ""});
  store_.ImportCredentialFile("gs", "g", "{}\n");
  store_.PairBucket("gs", "photos", {"gs/credstore/g.gsc", "", "", "my-project", ""});
  r = RunTavomgrInProcess({"billing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("s3://payer\\s+enabled\\s+creds.s3c"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("gs://photos\\s+my-project\\s+g.gsc"))) << r.out;
  // The space after the name matches the column padding, so a longer bucket name starting with "b"
  // could not trigger this.
  EXPECT_FALSE(Has(r.out, "s3://b ")) << "a bucket-owner pairing is not shown";
}

TEST_F(StoreCommandsTest, UnpairAndPurge) {
  const std::string cred = store_.ImportCredentialFile("s3", "x", kS3File);
  store_.PairBucket("s3", "one", {cred, "", "", "", ""});
  store_.PairBucket("s3", "two", {cred, "", "", "", ""});

  TavomgrRun r = RunTavomgrInProcess({"unpair", "s3://b"});
  EXPECT_EQ(r.status, 2);
  // The message names the pairing file, b.s3c, and not the URI that was typed.
  EXPECT_EQ(r.err, "[Error] Cannot find an entry for URI \"b.s3c\" in Lumavault's credentials store.\n");

  r = RunTavomgrInProcess({"purge", "_public_.s3c"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "Please provide a valid cloud provider credential file")) << r.err;
  // The name must match in full: "x.s3" is not taken as a short form of x.s3c.
  r = RunTavomgrInProcess({"purge", "x.s3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "[Error] Cannot find an entry for credential file \"x.s3\" in Lumavault's credentials store.\n");
  r = RunTavomgrInProcess({"purge", "x.txt"});
  EXPECT_EQ(r.status, 2);

  r = RunTavomgrInProcess({"purge", "x.s3c"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Positions in the output stand for the order of the steps. Removing pairings first means that
  // none is left pointing at a purged file.
  const size_t one = r.out.find("Removed pairing with s3://one"), purged = r.out.find("Purged x.s3c");
  EXPECT_NE(one, std::string::npos) << r.out;
  EXPECT_LT(one, purged) << "pairings go before the file";
  EXPECT_FALSE(credmgr::PathExists(Home() + "s3/bucketstore/two.s3c"));
  EXPECT_FALSE(credmgr::PathExists(Home() + cred));

  // A public pairing has no credential file behind it in this store, and unpair must manage
  // without one.
  store_.PairBucket("s3", "three", {"s3/credstore/_public_.s3c", "", "", "", ""});
  r = RunTavomgrInProcess({"unpair", "s3://three/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(credmgr::PathExists(Home() + "s3/bucketstore/three.s3c"));
}

// Failures found before any request: argument checks of the commands that
// would reach a cloud.
TEST_F(StoreCommandsTest, ArgumentChecksBeforeAnyRequest) {
  store_.ImportCredentialFile("s3", "creds", kS3File);
  store_.ImportCredentialFile("s3", "other", kS3File);
  store_.ImportCredentialFile("gs", "g", "{}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"pair", "s3://b", "?sv=2020&sig=x"}, 2, "[Error] Shared Access Signature is only available for Azure.\n"},
      {{"pair", "s3://b", "g.gsc"}, 2, "[Error] URI and credential file missmatch. Please make sure that both "
                                        "correspond to the same cloud provider\n"},
      {{"pair", "s3://b", "dir/x.s3c"}, 2, "[Error] Invalid credential file provided. Please provide only the "
                                            "filename and not the full/partial path to filename. You can also leave "
                                            "it blank to select from a list\n"},
      {{"pair", "s3://b", "none.s3c"}, 2, "[Error] Cannot locate \"none.s3c\" in Lumavault's credentials store.\n"},
      {{"pair"}, 2, "[Error] Invalid arguments. Two arguments are required.\nRun 'tavo creds pair -h' for details.\n"},
      {{"pair", "s3://b", "public", "x"}, 2, "[Error] Invalid arguments. Two arguments are required.\nRun 'tavo "
                                              "creds pair -h' for details.\n"},
      {{"setposix", "s3://b", "TRUE"}, 2, "could not parse 'TRUE' as either 'true' or 'false'\n"},
      {{"setposix", "s3://b", "true"}, 5, "Remote URI s3://b has not been paired\n"},
      {{"setposix", "s3://b"}, 2, "[Error] Invalid arguments. Two arguments expected.\nRun 'qkman setposix -h' for "
                                  "details.\n"},
      {{"detectfeatures", "gs://b", "g.gsc"}, 0, ""},
      {{"upgrade", "x"}, 2, "[Error] Invalid arguments.\nRun 'tavo creds upgrade -h' for details.\n"},
  };
  for (const Case& c : cases) {
    TavomgrRun r = RunTavomgrInProcess(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args.back() : "");
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << (c.args.size() > 1 ? c.args.back() : "");
  }

  // Once any pairing exists, an unpaired URI gets a different message with the same status 5. This
  // line must therefore stay after the loop.
  store_.PairBucket("s3", "paired", {"s3/credstore/_public_.s3c", "", "", "", ""});
  TavomgrRun r = RunTavomgrInProcess({"setposix", "s3://other", "true"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "URI s3://other has not been paired with any credentials\n");

  // A URI alone outside interactive mode lists the choices and ends with
  // status 2 and nothing on standard error.
  r = RunTavomgrInProcess({"pair", "s3://b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Has(r.out, "providing one of the following imported credential files:\n\n")) << r.out;
  // Only credential files of the URI's own provider are offered, so g.gsc is left out.
  EXPECT_TRUE(Has(r.out, " [*] creds.s3c\n") && Has(r.out, " [*] other.s3c\n") && !Has(r.out, "g.gsc")) << r.out;
  // With -i and no terminal on standard input: one line, at once.
  r = test::RunTavomgrWithInput("/dev/null", {"-i", "unpair"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(credmgr::Lines(r.err).size(), 1u) << r.err;
}

// The file's lines come first in their old order, trimmed and without blank ones, and new
// capabilities follow at the end. In the third case 4 becomes 5 in place, posix=false stays
// although the new capabilities do not mention it, and max-chunk-size=16 is added last.
TEST(CapabilityMerge, ReplacesChangedKeysKeepsEqualOnesAndAddsNewOnes) {
  struct Case {
    std::string file, caps;
    std::vector<std::string> want;
  } cases[] = {
      {"a=1\n", "", {"a=1"}},
      {"  key = v \n\n\t\nmin-chunk-size=5\n", "min-chunk-size=5\n", {"key = v", "min-chunk-size=5"}},
      {"min-chunk-size = 4\nposix=false\n", "min-chunk-size=5\nmax-chunk-size=16\n",
       {"min-chunk-size=5", "posix=false", "max-chunk-size=16"}},
      {"no-remote-copy\n", "no-remote-copy\nno-copy-part\n", {"no-remote-copy", "no-copy-part"}},
      {"min-chunk-size = 5", "min-chunk-size=5\n", {"min-chunk-size = 5"}},  // equal values stay as written
  };
  // A line without "=", such as no-remote-copy, is its own key, so repeating it adds no second
  // copy.
  for (const Case& c : cases) EXPECT_EQ(credmgr::MergeCapLines(c.file, c.caps), c.want) << c.file;
}

TEST(FeatureRecord, FreshRecordEncodesNothingAndVerdictsEncodeTheirLines) {
  credmgr::Features f;
  // A probe that never ran must leave no line, or an untested feature would be recorded as
  // unsupported.
  EXPECT_EQ(f.EncodeCaps(), "");
  // Setting only the Checked flag leaves the verdict at its default of false, which is what
  // produces posix=false here and no-range-download below.
  f.CharsetSupportChecked = true;
  f.MultiPartUploadChunkSizesChecked = true;
  f.MultiPartUploadChunkSizes = {5, 200};
  f.RangeDownloadSupportChecked = true;
  // Checked and supported gives no line: for this feature only a refusal is recorded.
  f.MultiObjectsDeleteChecked = f.MultiObjectsDelete = true;
  f.LongKeySupportChecked = true;  // long keys give no line either way
  EXPECT_EQ(f.EncodeCaps(), "posix=false\nmin-chunk-size=5\nmax-chunk-size=200\nno-range-download\n");
}

TEST(FeatureRecord, LongPathElementsHaveTheirLengthAndSlashes) {
  // The fixed prefix is 24 characters long, so a length of 10 simply cuts it short.
  EXPECT_EQ(credmgr::GetLongPathElement(10, -1), ".DeleteMe_");
  const std::string e = credmgr::GetLongPathElement(300, -1);
  EXPECT_EQ(e.size(), 300u);
  EXPECT_EQ(e.substr(0, 24), ".DeleteMe_featuredetect_");
  EXPECT_EQ(e.find('/'), std::string::npos);
  // After the prefix each letter follows from its position: 24 % 26 is 24, which gives 'y'.
  EXPECT_EQ(e[24], 'a' + 24 % 26);
  // With a spacing of 4 the slashes fall on positions 3 and 7. Positions 4 and 5 take their
  // letters by position, 'e' and 'f'. A slash at 7 would end the key, so the last two characters
  // become "/a".
  EXPECT_EQ(credmgr::GetLongPathElement(8, 4), ".De/ef/a");  // a final "/" becomes "/a"
  credmgr::FiniteReader zeros(5);
  // The buffer starts as ones so that the zeros found later must have been written by the reader.
  char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Three of the five bytes lie before the offset, so 2 remain even though 8 are asked for.
  // Reading at offset 5 returns 0, which marks the end.
  EXPECT_EQ(zeros.ReadAt(3, buf, sizeof buf), 2u);
  EXPECT_EQ(buf[0] + buf[1], 0);
  EXPECT_EQ(zeros.ReadAt(5, buf, sizeof buf), 0u);
}
