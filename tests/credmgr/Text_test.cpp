// The text forms tavomgr writes: quoted names, the JSON of the store's
// files and of the import summary, time texts, and the URI conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "credmgr/Cloud.h"
#include "credmgr/Console.h"
#include "credmgr/CredStore.h"
#include "credmgr/Import.h"
#include "credmgr/Text.h"

using namespace tavo::credmgr;

TEST(CredmgrText, QuoteKeepsPrintableUtf8AndEscapesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"creds.s3c", "\"creds.s3c\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é and € stay
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f\xff\xc3", "\"\\x7f\\xff\\xc3\""},  // DEL, a stray byte, a cut sequence
      {"\xc2\x85", "\"\\xc2\\x85\""},            // a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(CredmgrText, JsonStringEscapesMarkupCharacters) {
  EXPECT_EQ(JsonString("a<b>&c\"d\\e"), "\"a\\u003cb\\u003e\\u0026c\\\"d\\\\e\"");
  EXPECT_EQ(JsonString("\n\t\x01"), "\"\\n\\t\\u0001\"");
  EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(CredmgrText, PairingFileIsIndentedWithoutFinalLineEnd) {
  BucketAttrs a{"s3/credstore/creds.s3c", "us-east-2", "1700000000", "BucketOwner", ""};
  EXPECT_EQ(PairingFileText(a),
            "{\n    \"Credpath\": \"s3/credstore/creds.s3c\",\n    \"Region\": \"us-east-2\",\n"
            "    \"Timestamp\": \"1700000000\",\n    \"Billing\": \"BucketOwner\",\n    \"SAS\": \"\"\n}");
  a.Credpath = "s3/credstore/a&b<c>.s3c";
  EXPECT_NE(PairingFileText(a).find("a\\u0026b\\u003cc\\u003e.s3c"), std::string::npos);
}

TEST(CredmgrText, ImportedBucketsJsonLeavesOutEmptyMembers) {
  std::vector<BucketInfo> buckets = {{"alpha", "us-east-1", "12", "", "BucketOwner"}, {"beta", "", "", "", ""}};
  EXPECT_EQ(BuildImportedBucketsJSON({"alpha.s3c", "beta.s3c", "gone.s3c", "noext"}, buckets),
            "[{\"uri\":\"s3://alpha\",\"region\":\"us-east-1\",\"billing\":\"BucketOwner\",\"timestamp\":\"12\"},"
            "{\"uri\":\"s3://beta\"}]");
  EXPECT_EQ(BuildImportedBucketsJSON({}, buckets), "[]");
}

TEST(CredmgrText, TimesInRfc3339AndFileNameForms) {
  EXPECT_EQ(Rfc3339Nano({1714558830, 0}), "2024-05-01T10:20:30Z");
  EXPECT_EQ(Rfc3339Nano({1714558830, 120000000}), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(Rfc3339Nano({1714558830, 123456789}), "2024-05-01T10:20:30.123456789Z");
  EXPECT_EQ(FileNameTime(1714558830), "2024-05-01T10-20-30Z");
  EXPECT_EQ(EpochSecondsText("2024-05-01T10:20:30.000Z"), "1714558830");
  EXPECT_EQ(EpochSecondsText("yesterday"), "");
}

TEST(CredmgrText, StemDropsEveryExtension) {
  EXPECT_EQ(Stem("/x/creds.prod.s3c"), "creds");
  EXPECT_EQ(Stem("_public_.x.s3c"), "_public_");
  EXPECT_EQ(Stem(".hidden"), "");
  EXPECT_EQ(Extension("a/b.c.s3c"), ".s3c");
}

// Without the interactive switch a question is answered by the force switch:
// no (and "[Error] Invalid URI provided") without it, yes with it.
TEST(CredmgrUri, ProcessUriTable) {
  const struct {
    const char* uri;
    bool force;
    const char* provider;  // null: fails
    const char* bucket;
  } cases[] = {
      {"s3://bucket", false, "s3", "bucket"},
      {"s3://bucket/", false, "s3", "bucket"},
      {"gs://bucket/dir/", false, nullptr, nullptr},
      {"gs://bucket/dir/", true, "gs", "bucket"},
      {"s3://arn:aws:s3:eu-west-1:acct:accesspoint/ap/", false, "s3", "arn:aws:s3:eu-west-1:acct:accesspoint:ap"},
      {"az://acct/cont", false, "az", "acct_cont"},
      {"az://acct", false, nullptr, nullptr},
      {"az://acct/", false, nullptr, nullptr},
      {"az://acct/cont/dir", false, nullptr, nullptr},
      {"az://acct/cont/dir", true, "az", "acct_cont"},
      {"ftp://x", false, nullptr, nullptr},
      {"xs3://b/", false, "s3", "b"},
      {"", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Global() = Switches{};
    Global().force = c.force;
    testing::internal::CaptureStdout();
    Result<ProcessedUri> r = ProcessURI(c.uri);
    testing::internal::GetCapturedStdout();
    if (!c.provider) {
      EXPECT_EQ(r.error.value_or(""), "[Error] Invalid URI provided") << c.uri;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.uri << ": " << *r.error;
    EXPECT_EQ(r.value.provider, c.provider) << c.uri;
    EXPECT_EQ(r.value.bucket, c.bucket) << c.uri;
  }
  Global() = Switches{};
  EXPECT_EQ(URIToLocalURI("az://acct/cont").value, "acct_cont.azc");
  EXPECT_EQ(URIToLocalURI("s3://b").value, "b.s3c");
}

TEST(CredmgrUri, LocalUriToUriTable) {
  const struct {
    const char* entry;
    const char* uri;
  } cases[] = {
      {"b.s3c", "s3://b"},
      {"my_bucket.s3c", "s3://my_bucket"},
      {"acct_cont.azc", "az://acct/cont"},
      {"data.gsc", "gs://data"},
      {"noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalURIToURI(c.entry), c.uri) << c.entry;
}

// The confirmation reads its answer from standard input: it asks again after
// an answer that is neither yes nor no, takes a padded capital YES, and
// fails at the end of the input.
TEST(CredmgrConsole, ConfirmReadsUntilYesOrNo) {
  const struct {
    const char* input;
    bool ok, yes;
    int prompts;
  } cases[] = {
      {"maybe\n YES \n", true, true, 2},
      {"n\n", true, false, 1},
      {"Y\n", true, true, 1},
      {"what\n", false, false, 2},
      {"", false, false, 1},
  };
  int saved = dup(0);
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input, strlen(c.input)), static_cast<ssize_t>(strlen(c.input)));
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
    Global() = Switches{};
    Global().interactive = true;
    testing::internal::CaptureStdout();
    Result<bool> r = Confirm("\"x\" has been already imported", "Remove the old entry and proceed?");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(r.value, c.yes) << c.input;
    size_t prompts = 0;
    for (size_t at = out.find("[y/n]: "); at != std::string::npos; at = out.find("[y/n]: ", at + 1)) ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << c.input;
  }
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  Global() = Switches{};
}

TEST(CredmgrConsole, ConfirmWithoutTerminalAnswersFromForce) {
  Global() = Switches{};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Confirm("\"b\" is currently paired with \"c.s3c\"", "Update it?").value);
  Global().force = true;
  EXPECT_TRUE(Confirm("\"b\" is currently paired with \"c.s3c\"", "Update it?").value);
  EXPECT_TRUE(Confirm("\"s3://b/d/\" is not a bucket", "Use \"s3://b\" instead?").value);
  Global().json = true;
  EXPECT_TRUE(Confirm("quiet", "Update it?").value);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Warning] \"b\" is currently paired with \"c.s3c\". No changes made.\n"
            "[Warning] \"b\" is currently paired with \"c.s3c\". Replacing it.\n"
            "[Warning] \"s3://b/d/\" is not a bucket. Using \"s3://b\" instead.\n");
  Global() = Switches{};
}
