/*
 * Checks the reading of credential files, from single lines up to whole files. ReadCredentialLine
 * splits a line into a key and a value, ParseCredentialLine gives the same key and logs what it
 * found, and the two Apply functions carry a file's values into a Credentials. The Apply tests
 * write a temporary file and then look at the fields, including those that a host name or a limit
 * changes indirectly.
 */
#include "cloud/client/CredentialFile.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::LogCapture;

TEST(CredentialsTest, Defaults) {
  Credentials c;
  EXPECT_EQ(c.posix_mode, Credentials::PosixMode::Unset);
  EXPECT_EQ(c.server_type, 5);
  EXPECT_EQ(c.min_part_size_mb, -1);
  EXPECT_EQ(c.max_part_size_mb, -1);
  EXPECT_EQ(c.part_size_mb, -1);
  EXPECT_EQ(c.part_inc_interval, -1);
  EXPECT_EQ(c.split_at, 250);
  EXPECT_EQ(c.max_path_size, 1024);
  EXPECT_EQ(c.max_path_element_size, 1024);
}

// Keys are matched without regard to case, and blanks are dropped throughout the line. What counts
// as a value depends on the key: "region=a=b" gives "a", while a secret keeps its later "=" signs,
// since base64 text may end in them. A key that needs a value is unknown without "=", but a flag
// is recognised by its name alone.
TEST(CredentialFileTest, ClassifiesLines) {
  struct Case {
    const char* line;
    int key;
    const char* value;
  } cases[] = {
      {"Region = x", kKeyRegion, "x"},
      {"REGION=x", kKeyRegion, "x"},
      {"region=a=b", kKeyRegion, "a"},  // region-like values end at a second "="
      {"aws_secret_access_key = ab=cd", kKeySecretAccessKey, "ab=cd"},  // secrets stay whole
      {"aws_access_key_id=AK ID", kKeyAccessKeyId, "AKID"},  // every blank goes
      {"azure_storage_access_key=k==", kKeyAccessKeyId, "k=="},
      {"posix", kKeyUnknown, ""},  // a valued key needs "="
      {"posix=yes", kKeyPosix, "yes"},
      {"pathstyle=false", kKeyPathStyle, ""},  // a flag ignores its value
      {"Path-Style", kKeyPathStyle, ""},
      {"no-parallel-listing", kKeyNoParallelListing, ""},
      {"no-parallel-listing=false", kKeyNoParallelListing, "false"},
      {"max-path-element=100", kKeyMaxPathElement, "100"},
      {"host = minio", kKeyHost, "minio"},
      {"#", kKeyComment, ""},
      {"   # region=x", kKeyComment, ""},
      {"", kKeyUnknown, ""},
      {"   ", kKeyUnknown, ""},
      {"nonsense=1", kKeyUnknown, ""},
  };
  for (const Case& c : cases) {
    CredentialLine line = ReadCredentialLine(c.line);
    EXPECT_EQ(line.key, c.key) << c.line;
    EXPECT_EQ(line.value, c.value) << c.line;
    // Both functions must agree on the key for every line, comments and blank lines included.
    EXPECT_EQ(ParseCredentialLine(c.line), c.key) << c.line;
  }
}

// A secret pasted on a line of its own used to be logged whole as an
// unknown option; only its first four characters may reach the log.
TEST(CredentialFileTest, UnknownLineWithoutEqualsLogsOnlyItsStart) {
  LogCapture log;
  EXPECT_EQ(ParseCredentialLine("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), kKeyUnknown);
  EXPECT_EQ(ParseCredentialLine("bogus-key = value"), kKeyUnknown);
  EXPECT_EQ(ParseCredentialLine(""), kKeyUnknown);
  EXPECT_EQ(ParseCredentialLine("region=x"), kKeyRegion);
  const std::string text = log.Text();
  // The fragment lies beyond the first four characters, so finding it would mean that more of the
  // line was logged than its start.
  EXPECT_EQ(text.find("K7MDENG"), std::string::npos) << text;
  EXPECT_TRUE(log.Contains("Unknown option [wJal...]")) << text;
  // With an "=" the name before it is logged in full, but not the value.
  EXPECT_TRUE(log.Contains("Unknown option [bogus-key]")) << text;
  EXPECT_TRUE(log.Contains("Found option [region]")) << text;
  EXPECT_EQ(log.Count("Unknown option"), 2) << "an empty line is not logged";
}

class CredentialFileApplyTest : public testing::Test {
 protected:
  Credentials ApplyS3(const std::string& content) {
    tavo::test::WriteFileText(path_, content);
    Credentials c;
    // Set beforehand because a failed read clears it. Each call starts from fresh defaults and
    // overwrites the same file, so nothing carries over from one case to the next.
    c.uses_credential_store = true;
    EXPECT_TRUE(ApplyS3CredentialFile(c, path_));
    return c;
  }
  // Must stay ahead of path_, whose initialiser uses it; members are initialised in the order they
  // are declared.
  tavo::test::TempDir dir_;
  std::string path_ = dir_ / "creds.s3c";
};

TEST_F(CredentialFileApplyTest, S3KeysAndSwitches) {
  Credentials c = ApplyS3(
      "# imported\r\n"
      "aws_access_key_id = AKID\r\n"
      "aws_secret_access_key = se cr=et\r\n"
      "wJiejBTlvKCXP/J8GAMUQ\r\n"  // a secret pasted on its own line is passed over
      "aws_endpoint = http://127.0.0.1:9000\r\n"
      "region = eu-west-1\r\n"
      "pathstyle\r\n"
      "part-size-mb = 16MB\r\n"
      "min-part-size-mb = x\r\n"
      "posix = maybe\r\n"
      "no-remote-copy\r\n"
      "max-path-element = 10\r\n"
      "max-path = 9000\r\n");
  EXPECT_EQ(c.access_key_id, "AKID");
  EXPECT_EQ(c.secret_access_key, "secr=et");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(c.region, "eu-west-1");  // CRLF: the CR is dropped
  EXPECT_TRUE(c.path_style);
  // Only the leading number counts, so "16MB" gives 16. Text with no number gives 0, as below,
  // which differs from the default of -1 for a key that is absent.
  EXPECT_EQ(c.part_size_mb, 16);
  EXPECT_EQ(c.min_part_size_mb, 0);
  // A posix value that is not recognised turns the mode off; it does not leave it Unset.
  EXPECT_EQ(c.posix_mode, Credentials::PosixMode::Disabled);
  EXPECT_TRUE(c.no_remote_copy);
  // Limits are forced into range instead of being refused: 10 is raised to 20 here, and the path
  // limit of 9000 is lowered to 4096.
  EXPECT_EQ(c.max_path_element_size, 20);
  EXPECT_EQ(c.split_at, 20);
  EXPECT_EQ(c.max_path_size, 4096);
  EXPECT_TRUE(c.write_condition) << "on unless a host is named";
  EXPECT_FALSE(c.keys_missing);
  EXPECT_EQ(c.server_type, Credentials::kDefaultServer);
}

// The host is matched without regard to case and may be part of a longer name, as in
// "my-scality-ring". A name that matches nothing gives kOtherServer, which is not the same case as
// a file with no host line, where the type is kDefaultServer.
TEST_F(CredentialFileApplyTest, S3HostDetection) {
  struct Case {
    const char* host;
    int serverType;
  } cases[] = {{"vipr", Credentials::kVipr},           {"MINIO", Credentials::kMinio},
               {"storagegrid", Credentials::kStorageGrid}, {"storagegrid=x", Credentials::kStorageGrid},
               {"my-scality-ring", Credentials::kScality}, {"IBM COS", Credentials::kIbm},
               {"UploadServer", Credentials::kGcsInterop}, {"corvex1", Credentials::kCorvex},
               {"nginx", Credentials::kOtherServer}};
  for (const Case& c : cases) {
    Credentials got = ApplyS3(std::string("host = ") + c.host + "\n");
    EXPECT_EQ(got.server_type, c.serverType) << c.host;
    // These files hold only a host line, so the missing keys are flagged while the read itself
    // still succeeds.
    EXPECT_TRUE(got.keys_missing);
  }
  Credentials minio = ApplyS3("host = MINIO\n");
  EXPECT_EQ(minio.max_path_size, 1015);
  EXPECT_EQ(minio.max_path_element_size, 255);
  EXPECT_TRUE(minio.directory_markers);
  // Naming a host normally turns this off, but the corvex case below shows a host that keeps it
  // on.
  EXPECT_FALSE(minio.write_condition);
  Credentials gcs = ApplyS3("host=UPLOADSERVER\n");
  EXPECT_TRUE(gcs.no_delete_objects && gcs.no_object_tagging);
  Credentials corvex = ApplyS3("host=corvex\nno-parallel-listing=no\n");
  EXPECT_TRUE(corvex.listing_increased_timeout);
  EXPECT_TRUE(corvex.write_condition);
  EXPECT_FALSE(corvex.no_parallel_listing) << "the file's own setting comes last";
  Credentials condition = ApplyS3("write-condition=false\nno-parallel-listing\n");
  EXPECT_FALSE(condition.write_condition);
  EXPECT_TRUE(condition.no_parallel_listing);
  Credentials limits = ApplyS3("host=minio\nmax-path=2000\nmax-path-element=100\n");
  // The file's own limits replace the 1015 and 255 that this host brings.
  EXPECT_EQ(limits.max_path_size, 2000);
  EXPECT_EQ(limits.max_path_element_size, 100);
  // The split point sits three below the element limit, 100 - 3 = 97. It does not go under 20,
  // which is why a limit of 20 in the test above also gives 20.
  EXPECT_EQ(limits.split_at, 97);
}

// A missing file and an empty path are handled alike: the call returns false and values set
// earlier stay. write_condition is still off at the end, so it is a successful read that turns it
// on, not the defaults.
TEST_F(CredentialFileApplyTest, UnreadableFileClearsTheStoreFlagOnly) {
  Credentials c;
  c.uses_credential_store = true;
  c.region = "kept";
  EXPECT_FALSE(ApplyS3CredentialFile(c, dir_ / "missing"));
  EXPECT_FALSE(ApplyS3CredentialFile(c, ""));
  EXPECT_FALSE(c.uses_credential_store);
  EXPECT_EQ(c.region, "kept");
  EXPECT_FALSE(c.write_condition);
}

// The Azure reader shares the line format but takes its own set of keys. The storage key goes into
// access_key_id, and the S3 secret and region are passed over without failing the read.
TEST_F(CredentialFileApplyTest, AzureColumn) {
  tavo::test::WriteFileText(path_,
                            "azure_storage_account = acct\n"
                            "azure_storage_access_key = k3y==\n"
                            "aws_secret_access_key = ignored\n"
                            "region = ignored\n"
                            "no-ssl\n"
                            "posix = 1\n");
  Credentials c;
  EXPECT_TRUE(ApplyAzureCredentialFile(c, path_));
  EXPECT_EQ(c.account, "acct");
  EXPECT_EQ(c.access_key_id, "k3y==");
  EXPECT_TRUE(c.secret_access_key.empty());
  EXPECT_TRUE(c.region.empty());
  EXPECT_TRUE(c.disable_ssl);
  EXPECT_EQ(c.posix_mode, Credentials::PosixMode::Enabled);
}

}  // namespace
