/*
 * Tests how credentials and the default region are looked up in profile files and environment
 * variables, and how ISO 8601 expiration times are parsed. The fixture writes both AWS files into
 * a temporary directory and points the environment at them, so results do not depend on the
 * machine's own settings. Lookups read process-wide variables, so each change goes through a guard
 * that undoes it when its scope ends.
 */
#include "cloud/s3/protocol/S3Credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cloud/s3/protocol/S3InstanceMetadata.h"
#include "tests/support/TestEnv.h"

namespace tavo::s3 {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // The old value is copied before the change, since a later environment update may invalidate
    // the pointer from getenv. A null value means the variable was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) tavo::test::SetEnv(name, value, 1);
    else tavo::test::UnsetEnv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, because one name can be set repeatedly: AWS_PROFILE is cleared in SetUp
    // and then set to "work", so the last undo must be the one holding the value from before the
    // test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) tavo::test::SetEnv(it->first.c_str(), it->second->c_str(), 1);
      else tavo::test::UnsetEnv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // lookup reads it. Spacing around "=" differs between the sections on purpose of coverage:
    // both forms must parse.
    std::ofstream(dir_ / "credentials") << "[default]\naws_access_key_id = AKIDDEFAULT\n"
                                           "aws_secret_access_key = secretdefault\n\n"
                                           "# comment\n[work]\naws_access_key_id=AKIDWORK\n"
                                           "aws_secret_access_key=secret/work\naws_session_token = tok\n";
    // In this file a named profile needs the "profile " prefix; the bare [work] section is a decoy
    // whose region must never be returned.
    std::ofstream(dir_ / "config") << "[default]\nregion = eu-central-1\n[profile work]\nregion = ap-south-1\n"
                                      "[profile cfgonly]\naws_access_key_id = AKIDCFG\n"
                                      "aws_secret_access_key = secretcfg\n[work]\nregion = wrong-section\n";
    env_.Set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").c_str());
    env_.Set("AWS_CONFIG_FILE", (dir_ / "config").c_str());
    for (const char* v : {"AWS_PROFILE", "AWS_DEFAULT_REGION", "AWS_REGION", "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
      env_.Set(v, nullptr);
    env_.Set("AWS_EC2_METADATA_DISABLED", "true");
  }
  test::TempDir dir_;
  // Declared after dir_, so the variables are restored before the directory they point into goes
  // away.
  ScopedEnv env_;
};

TEST_F(ProfileFiles, ProfilesFromBothFiles) {
  // An explicit profile beats AWS_PROFILE: "work" with "default" yields AKIDDEFAULT. An unknown
  // profile yields empty credentials, not the default ones.
  struct Case {
    const char* profileEnv;
    const char* explicitProfile;
    const char* keyId;
    const char* token;
  } cases[] = {
      {nullptr, "", "AKIDDEFAULT", ""},
      {"work", "", "AKIDWORK", "tok"},
      {"work", "default", "AKIDDEFAULT", ""},
      {nullptr, "cfgonly", "AKIDCFG", ""},
      {nullptr, "missing", "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("AWS_PROFILE", c.profileEnv);
    ProfileCredentialsProvider p(c.explicitProfile, std::chrono::milliseconds(0));
    AwsCredentials got = p.GetCredentials();
    EXPECT_EQ(got.accessKeyId, c.keyId) << c.explicitProfile;
    EXPECT_EQ(got.sessionToken, c.token) << c.explicitProfile;
  }
}

TEST_F(ProfileFiles, RegionOrder) {
  EXPECT_EQ(ResolveDefaultRegion(), "eu-central-1");
  env_.Set("AWS_PROFILE", "work");
  EXPECT_EQ(ResolveDefaultRegion(), "ap-south-1");
  env_.Set("AWS_REGION", "us-west-2");
  EXPECT_EQ(ResolveDefaultRegion(), "us-west-2");
  env_.Set("AWS_DEFAULT_REGION", "sa-east-1");
  EXPECT_EQ(ResolveDefaultRegion(), "sa-east-1");
  // Destroyed before env_, so the two guards unwind in nested order.
  ScopedEnv none;
  none.Set("AWS_REGION", nullptr);
  none.Set("AWS_DEFAULT_REGION", nullptr);
  none.Set("AWS_CONFIG_FILE", (dir_ / "absent").c_str());
  EXPECT_EQ(ResolveDefaultRegion(), "us-east-1");
}

TEST_F(ProfileFiles, ChainOrderEnvironmentFirst) {
  auto chain = DefaultCredentialsChain();
  EXPECT_EQ(chain->GetCredentials().accessKeyId, "AKIDDEFAULT");
  env_.Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env_.Set("AWS_SECRET_ACCESS_KEY", "secretenv");
  // The same chain object now answers differently, so it must not hold on to its first result.
  EXPECT_EQ(chain->GetCredentials().accessKeyId, "AKIDENV");
  env_.Set("AWS_SECRET_ACCESS_KEY", nullptr);  // half a key pair is no key
  // Asks the environment provider alone, as the profile files could otherwise supply a key.
  EXPECT_EQ(EnvironmentCredentialsProvider().GetCredentials().accessKeyId, "");
}

TEST(S3Credentials, Iso8601Expirations) {
  struct Case {
    const char* text;
    long long epoch;  // -1: refused
  } cases[] = {
      {"2026-12-19T05:00:00Z", 1797656400},
      {"2026-12-19T05:00:00.123Z", 1797656400},
      {"2026-12-19T07:00:00+02:00", 1797656400},
      {"2026-12-19", -1},
      {"yesterday", -1},
  };
  for (const Case& c : cases) {
    auto t = ParseIso8601(c.text);
    // A date without a time is refused too; 07:00 at +02:00 equals 05:00Z, hence the shared epoch.
    if (c.epoch < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), c.epoch) << c.text;
    }
  }
  AwsCredentials c{"AKID", "s", ""};
  // Credentials without an expiration never count as expired.
  EXPECT_FALSE(c.Expired());
  c.expiration = std::chrono::system_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(c.Expired());
}

}  // namespace
}  // namespace tavo::s3
