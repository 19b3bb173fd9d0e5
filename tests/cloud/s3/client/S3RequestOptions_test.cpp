// AWS_S3OPTIONS and TAVO_DIR_SWAP as request options.
#include "cloud/s3/client/S3RequestOptions.h"

#include <gtest/gtest.h>

#include "cloud/http/Digest.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"

namespace {

// Thirty-two ASCII characters, used both as the raw key given in the options text and as the
// string the log must not contain.
const std::string kRawKey = "0123456789abcdef0123456789ABCDEF";

std::string B64(const std::string& raw) { return tavo::http::Base64Encode(raw); }
// The digest is taken over the raw key, not over its Base64 text, and only the digest is encoded.
std::string Md5B64(const std::string& raw) { return B64(tavo::http::Md5(raw)); }

TEST(S3RequestOptionsTest, Table) {
  struct Case {
    const char* options;
    int32_t sse, acl, storage;
    const char* kms;
    // Both algorithm columns hold what the options text says, before the direction swap is
    // applied.
    const char* writeAlgorithm;
    const char* readAlgorithm;
    int warnings;
  } cases[] = {
      {nullptr, 0, 0, 0, "", "", "", 0},
      {"--sse --acl private_", 1, 1, 0, "", "", "", 0},
      {"--acl private", 0, 0, 0, "", "", "", 0},
      {"--sse aws:kms --sse-kms-key-id key-1", 2, 0, 0, "key-1", "", "", 0},
      {"--sse AES256", 1, 0, 0, "", "", "", 0},
      {"--storage-class GLACIER", 0, 0, 0, "", "", "", 0},
      {"--storage-class STANDARD_IA", 0, 0, 3, "", "", "", 0},
      {"--bogus x --sse-write-c --acl bucket_owner_read", 0, 6, 0, "", "AES256", "", 1},
      {"--acl bucket_owner_full_control --sse-read-c aws:x", 0, 7, 0, "", "", "aws:x", 0},
      {"--sse", 0, 0, 0, "", "", "", 0},  // a trailing name alone has no effect
      // Two blanks give an empty token, which replaces the pending value.
      {"--acl public_read  --sse", 0, 0, 0, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "unset");
    // A capture for each row keeps one row's warnings out of the next row's count.
    tavo::test::LogCapture log;
    S3RequestOptions o = ParseS3OptionsText(c.options, "yes");
    EXPECT_EQ(o.serverSideEncryption, c.sse);
    EXPECT_EQ(o.cannedAcl, c.acl);
    EXPECT_EQ(o.storageClass, c.storage);
    EXPECT_EQ(o.kmsKeyId, c.kms);
    // "yes" swaps the triples whenever options are set.
    EXPECT_EQ(c.options ? o.readKeyAlgorithm : o.writeKeyAlgorithm, c.writeAlgorithm);
    // For "--sse-write-c --acl bucket_owner_read" the write algorithm defaults to AES256, since
    // the next token is another option name. The swap then moves it to readKeyAlgorithm and leaves
    // writeKeyAlgorithm empty.
    EXPECT_EQ(c.options ? o.writeKeyAlgorithm : o.readKeyAlgorithm, c.readAlgorithm);
    // Only an unknown option name warns. "--bogus x" counts once and parsing goes on to the later
    // options, while an unknown value such as "--acl private" gives 0 silently.
    EXPECT_EQ(log.Count("Invalid option in AWS_S3OPTIONS"), c.warnings);
  }
}

// The text sets only the write triple, so whichever fields come out empty show which triple each
// direction took.
TEST(S3RequestOptionsTest, CustomerKeysAndDirectionSwap) {
  const std::string text = "--sse-write-c AES256 --sse-write-c-key " + kRawKey;
  tavo::test::LogCapture log;
  S3RequestOptions plain = ParseS3OptionsText(text.c_str(), nullptr);
  EXPECT_EQ(plain.writeKeyAlgorithm, "AES256");
  EXPECT_EQ(plain.writeKey, B64(kRawKey));
  EXPECT_EQ(plain.writeKeyMd5, Md5B64(kRawKey));
  EXPECT_TRUE(plain.readKey.empty());
  EXPECT_FALSE(log.Contains(kRawKey)) << "customer keys stay out of the log";
  // The encoded form must stay out as well, because anyone can decode it back to the key.
  EXPECT_FALSE(log.Contains(B64(kRawKey)));

  // The trailing blank is deliberate: "dst " must still count as "dst", which gives both
  // directions the write settings.
  S3RequestOptions dst = ParseS3OptionsText(text.c_str(), "dst ");
  EXPECT_EQ(dst.readKeyAlgorithm, "AES256");
  EXPECT_EQ(dst.readKey, plain.writeKey);
  EXPECT_EQ(dst.readKeyMd5, plain.writeKeyMd5);
  EXPECT_EQ(dst.writeKey, plain.writeKey);

  S3RequestOptions swapped = ParseS3OptionsText(text.c_str(), "yes");
  // A swap exchanges the triples, so the write side receives the empty read settings instead of
  // keeping a copy.
  EXPECT_TRUE(swapped.writeKey.empty());
  EXPECT_TRUE(swapped.writeKeyAlgorithm.empty());
  EXPECT_EQ(swapped.readKey, plain.writeKey);

  S3RequestOptions src = ParseS3OptionsText(text.c_str(), "src");
  EXPECT_TRUE(src.writeKey.empty()) << "both directions use the (empty) read settings";
  // An unknown word leaves both directions as written, just as a null one does.
  EXPECT_EQ(ParseS3OptionsText(text.c_str(), "sideways").writeKey, plain.writeKey);

  S3RequestOptions read =
      ParseS3OptionsText(("--sse-read-c --sse-read-c-key " + kRawKey).c_str(), nullptr);
  EXPECT_EQ(read.readKeyAlgorithm, "AES256");
  tavo::s3::CustomerKey key = ReadCustomerKey(read);
  tavo::s3::CustomerKey expected = tavo::s3::CustomerKey::FromRawKey(kRawKey);
  // The options already hold the key in Base64. Encoding it a second time in ReadCustomerKey would
  // make this differ from the key built from raw bytes.
  EXPECT_EQ(key.keyBase64, expected.keyBase64);
  EXPECT_EQ(key.keyMd5Base64, expected.keyMd5Base64);
  EXPECT_TRUE(WriteCustomerKey(read).empty());
}

TEST(S3RequestOptionsTest, WriteOptionsTakeTheHeaderWords) {
  S3RequestOptions o = ParseS3OptionsText(
      "--sse aws:kms --sse-kms-key-id k1 --acl bucket_owner_full_control --storage-class "
      "REDUCED_REDUNDANCY",
      nullptr);
  tavo::s3::WriteOptions w = ToWriteOptions(o);
  EXPECT_EQ(w.sse, tavo::s3::ServerSideEncryption::Kms);
  EXPECT_EQ(w.kmsKeyId, "k1");
  // The option is spelled with underscores but the header word has hyphens, so the parsed number 7
  // has to be mapped and the option text cannot be passed through.
  EXPECT_EQ(w.cannedAcl, "bucket-owner-full-control");
  EXPECT_EQ(w.storageClass, "REDUCED_REDUNDANCY");
  EXPECT_TRUE(w.customerKey.empty());
  EXPECT_TRUE(ToWriteOptions(S3RequestOptions()).cannedAcl.empty());
}

TEST(S3RequestOptionsTest, AclNames) {
  const char* names[] = {"private_",      "public_read",       "public_read_write",
                         "authenticated_read", "aws_exec_read", "bucket_owner_read",
                         "bucket_owner_full_control"};
  // A name's number is its position plus one: "bucket_owner_read" at index 5 gives 6. That leaves
  // 0 for no ACL or an unknown name.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ParseCannedAcl(names[i]), i + 1) << names[i];
  EXPECT_EQ(ParseCannedAcl("private"), 0);
  // The hyphenated header spelling is not accepted as an option value.
  EXPECT_EQ(ParseCannedAcl("public-read"), 0);
}

// Read afresh on every call; the private override wins and stays private.
TEST(S3RequestOptionsTest, ManagerReadsTheVariableEachTime) {
  tavo::test::S3ClientSandbox sandbox;
  EXPECT_EQ(S3ClientManager::ParseS3Options().serverSideEncryption, 0);
  sandbox.env().Set("AWS_S3OPTIONS", "--sse aws:kms --acl private_");
  EXPECT_EQ(S3ClientManager::ParseS3Options().serverSideEncryption, 2);
  // The trailing "--sse" has no value and no following name, so only the ACL takes effect.
  sandbox.env().Set("AWS_S3OPTIONS", "--acl public_read --sse");
  EXPECT_EQ(S3ClientManager::ParseS3Options().cannedAcl, 2);
  // The variable still says public_read here, so an ACL of 1 instead of 2 shows that the override
  // was used.
  SetS3OptionsOverride("--storage-class STANDARD --acl private_");
  S3RequestOptions o = S3ClientManager::ParseS3Options();
  EXPECT_EQ(o.storageClass, 1);
  EXPECT_EQ(o.cannedAcl, 1);
}

}  // namespace
