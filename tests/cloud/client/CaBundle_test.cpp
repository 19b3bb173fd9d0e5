/*
 * Checks which certificate bundle is chosen: the setting if there is one, otherwise the first
 * candidate that exists, otherwise the packaged bundle with a line on standard error. Most checks
 * pass their own candidate list to ChooseCaBundle, and the last test goes through the environment
 * and SetupCaBundle.
 */
#include "cloud/client/CaBundle.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using ca_bundle_detail::ChooseCaBundle;
using tavo::test::TempDir;
using tavo::test::WriteFileText;

class CaBundleTest : public testing::Test {
 protected:
  // first.pem is left out on purpose, so the search has to step past a missing file and then
  // prefer second.pem to third.pem.
  void SetUp() override {
    WriteFileText(dir_ / "second.pem", "x");
    WriteFileText(dir_ / "third.pem", "x");
    candidates_ = {dir_ / "first.pem", dir_ / "second.pem", dir_ / "third.pem"};
  }
  // The choice and what it wrote to standard error.
  std::pair<std::string, std::string> Choose(const char* crtPath) {
    testing::internal::CaptureStderr();
    // The packaged path is never created, so a test that gets it back also shows that the last
    // resort is returned without a check that it exists.
    std::string chosen = ChooseCaBundle(candidates_, dir_ / "packaged.crt", crtPath);
    return {chosen, testing::internal::GetCapturedStderr()};
  }
  TempDir dir_;
  std::vector<std::string> candidates_;
};

TEST_F(CaBundleTest, FirstExistingCandidateWins) {
  tavo::test::LogCapture log;
  auto [chosen, err] = Choose(nullptr);
  EXPECT_EQ(chosen, dir_ / "second.pem");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(log.Contains("Attempting to find CaCerts."));
  EXPECT_TRUE(log.Contains("Using Certs: " + dir_ / "second.pem"));
}

// The path does not exist, yet it comes back silently: a setting is not probed and does not fall
// back.
TEST_F(CaBundleTest, SettingIsTakenAsGiven) {
  auto [chosen, err] = Choose("/nowhere/ca.pem");
  EXPECT_EQ(chosen, "/nowhere/ca.pem");
  EXPECT_EQ(err, "");
}

TEST_F(CaBundleTest, DefaultAndNothingFoundGiveThePackagedBundle) {
  // The message names the last candidate, whichever way the packaged bundle was reached. In the
  // first half third.pem even exists, because "default" skips the search.
  const std::string line = "TAVO: failed to load cert '" + dir_ / "third.pem" + "'; using '" +
                           dir_ / "packaged.crt" + "'\n";
  auto [chosen, err] = Choose("default");  // no candidate is tried
  EXPECT_EQ(chosen, dir_ / "packaged.crt");
  EXPECT_EQ(err, line);

  candidates_ = {dir_ / "none1", dir_ / "third.pem"};
  std::remove((dir_ / "third.pem").c_str());
  std::tie(chosen, err) = Choose(nullptr);
  EXPECT_EQ(chosen, dir_ / "packaged.crt");
  EXPECT_EQ(err, line);
}

TEST(SetupCaBundleTest, ReadsTheSettingAndTheInstallationRoot) {
  tavo::test::SetEnv("TAVO_BINPATH", "/opt/tavo/bin");
  EXPECT_EQ(InstallBinaryPathKind2(), "/opt/tavo/");
  tavo::test::SetEnv("TAVO_CRT_PATH", "/etc/private-ca.pem");
  EXPECT_EQ(SetupCaBundle(), "/etc/private-ca.pem");
  tavo::test::SetEnv("TAVO_CRT_PATH", "default");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetupCaBundle(), "/opt/tavo/bin/internal/certs.crt");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TAVO: failed to load cert '/opt/tavo/etc/ssl/certs/certs.crt'; using "
            "'/opt/tavo/bin/internal/certs.crt'\n");
  // The environment belongs to the whole process, so both variables are removed again for the
  // tests that run after this one.
  tavo::test::UnsetEnv("TAVO_CRT_PATH");
  tavo::test::UnsetEnv("TAVO_BINPATH");
}

}  // namespace
