// The upgrade of a store of the earlier layout: links with their settings
// in "user.qk." attributes, Azure signature files, a link to a missing
// file (partial upgrade, asked on standard input), pairing files already
// in the new form, and the attributes that are not the tool's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "credmgr/CredStore.h"
#include "credmgr/Platform.h"
#include "credmgr/Upgrade.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/TavomgrInProcess.h"

using namespace tavo;
using test::RunTavomgrInProcess;
using test::TavomgrRun;

namespace {
class UpgradeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunTavomgrInProcess({"upgrade"}).out, "No upgrade is required.\n");
    cred_ = Home() + "s3/credstore/c.s3c";
    test::WriteFileText(cred_, "aws_access_key_id=k\n");
    chmod(cred_.c_str(), 0640);
    if (setxattr(cred_.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  }
  void TearDown() override { credmgr::Global() = credmgr::Switches{}; }
  std::string Home() const { return store_.Home(); }
  void Attr(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
  }
  void Link(const std::string& entry, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (Home() + "s3/bucketstore/" + entry).c_str()), 0);
  }
  // Runs the upgrade with text as standard input.
  TavomgrRun UpgradeWithInput(const std::string& text) {
    const std::string input = Home() + "../answers";
    test::WriteFileText(input, text);
    return test::RunTavomgrWithInput(input, {"upgrade"});
  }
  credmgr::BucketAttrs Pairing(const std::string& p, const std::string& entry) {
    return credmgr::ReadPairingFile(Home() + p + "/bucketstore/" + entry).value;
  }
  test::CredentialStoreFixture store_;
  std::string cred_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST_F(UpgradeTest, LinksAndSignatureFilesBecomePairingFiles) {
  Link("b1.s3c", cred_);
  Attr(cred_, "user.qk.b1.region", "eu-west-1");
  Attr(cred_, "user.qk.b1.timestamp", "1700000000");
  Attr(cred_, "user.qk.b1.billing", "requester");
  Link("b2.s3c", cred_);
  Attr(cred_, "user.qk.default.region", "ap-south-1");
  const std::string sas = Home() + "az/bucketstore/acct_data.azc";
  test::WriteFileText(sas, "?sv=2020\\u0026sig=abc\\u003c");
  Attr(sas, "user.qk.acct_data.timestamp", "1600000000");
  // Already in the new form: carried over unchanged.
  const std::string kept = store_.PairBucket("s3", "fresh", {"s3/credstore/c.s3c", "r", "1", "BucketOwner", ""});
  const std::string keptText = test::ReadFileText(kept);

  TavomgrRun r = RunTavomgrInProcess({"upgrade"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Buckets/containers detected:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[s3: 3]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Upgrade completed successfully!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Proceed?"), std::string::npos) << r.out;

  credmgr::BucketAttrs b1 = Pairing("s3", "b1.s3c");
  EXPECT_EQ(b1.Credpath, cred_);
  EXPECT_EQ(b1.Region, "eu-west-1");
  EXPECT_EQ(b1.Timestamp, "1700000000");
  EXPECT_EQ(b1.Billing, "requester");
  EXPECT_EQ(ModeOf(Home() + "s3/bucketstore/b1.s3c"), 0640u) << "the credential file's mode";
  EXPECT_EQ(Pairing("s3", "b2.s3c").Region, "ap-south-1") << "the default region";
  EXPECT_EQ(test::ReadFileText(kept), keptText);

  credmgr::BucketAttrs az = Pairing("az", "acct_data.azc");
  EXPECT_EQ(az.SAS, "?sv=2020&sig=abc<");
  EXPECT_EQ(az.Timestamp, "1600000000");
  EXPECT_EQ(ModeOf(sas), 0600u);

  // Only the tool's own attributes go.
  char value[8];
  EXPECT_LT(getxattr(cred_.c_str(), "user.qk.b1.region", value, sizeof value), 0);
  EXPECT_EQ(getxattr(cred_.c_str(), "user.probe", value, sizeof value), 1);
  EXPECT_EQ(RunTavomgrInProcess({"upgrade"}).out, "No upgrade is required.\n");
  EXPECT_EQ(test::RunCommand("ls -d '" + Home() + "'UPG* 2>/dev/null | wc -l"), "0\n") << "no staging tree left";
}

TEST_F(UpgradeTest, PartialUpgradeAsksFirst) {
  Link("b1.s3c", cred_);
  Link("lost.s3c", Home() + "s3/credstore/missing.s3c");
  TavomgrRun r = UpgradeWithInput("n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Only partial upgrade can be performed. Proceed? [y/n]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No changes made."), std::string::npos) << r.out;
  struct stat st {};
  EXPECT_EQ(lstat((Home() + "s3/bucketstore/b1.s3c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "nothing was changed";

  // An answer that cannot be read is a failure, not a silent success.
  r = UpgradeWithInput("");
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;

  r = UpgradeWithInput("y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Pairing("s3", "b1.s3c").Credpath, cred_);
  EXPECT_FALSE(credmgr::PathExists(Home() + "s3/bucketstore/lost.s3c")) << "an unconvertible entry is dropped";
}
