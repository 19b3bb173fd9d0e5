// Twine folder configuration: reading the folder's cookie (only a private
// regular file), taking its values over, and what the Twine hook receives.
#include "interpose/context/TwineConfiguration.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "interpose/context/ContextHooks.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

std::string CookiePath(const std::string& folder) { return folder + "/" + kTwineCookieName; }

void WriteCookie(const std::string& folder, const std::string& text, mode_t mode = 0600) {
  WriteFileText(CookiePath(folder), text);
  ASSERT_EQ(chmod(CookiePath(folder).c_str(), mode), 0);
}

TEST(TwineCookieTest, OnlyAPrivateRegularFileIsRead) {
  TempDir tmp;
  char buffer[kTwineCookieBufferSize];
  WriteCookie(tmp.path(), "TAVO_OPTIONS=\nhfs=/a:s3://b\n");
  EXPECT_EQ(ReadTwineCookie(tmp.path(), buffer), 28);
  EXPECT_STREQ(buffer, "TAVO_OPTIONS=\nhfs=/a:s3://b\n");

  errno = 0;
  EXPECT_EQ(ReadTwineCookie(tmp / "missing", buffer), -1);
  EXPECT_EQ(errno, ENOENT);

  // 4096 bytes do not fit with their NUL.
  TempDir big;
  WriteCookie(big.path(), std::string(4096, 'x'));
  errno = 0;
  EXPECT_EQ(ReadTwineCookie(big.path(), buffer), -1);
  EXPECT_EQ(errno, ERANGE);

  // What others could have written or redirected is not taken.
  TempDir shared;
  WriteCookie(shared.path(), "TAVO_OPTIONS=\n", 0620);
  TempDir linked;
  ASSERT_EQ(symlink(CookiePath(tmp.path()).c_str(), CookiePath(linked.path()).c_str()), 0);
  TempDir folder;
  ASSERT_EQ(mkdir(CookiePath(folder.path()).c_str(), 0700), 0);
  for (const std::string& where : {shared.path(), linked.path(), folder.path()}) {
    SCOPED_TRACE(where);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(ReadTwineCookie(where, buffer), -1);
    EXPECT_EQ(errno, EACCES);
    // The log shows the name's private-use characters as "?".
    EXPECT_TRUE(log.Contains("Twine cookie " + where + "/.????.????.QK:TAVO_OPTIONS.twine is not a "
                             "private regular file - ignored"))
        << log.Text();
  }
}

// The records the Twine hook received during one test.
std::optional<TwineConfiguration> g_started;
int g_manager = 0;

void* RecordingStart(AlternateFS&, const TwineConfiguration& record) {
  g_started = record;
  return &g_manager;
}

class ConfigureTwineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_started.reset();
    saved_ = GetContextHooks().startTwine;
    GetContextHooks().startTwine = RecordingStart;
    local = tmp / "local";
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp / "cloud").c_str(), 0700), 0);
    cloud = "testLocal://?" + tmp.path() + "/cloud";
  }
  void TearDown() override { GetContextHooks().startTwine = saved_; }
  // Builds the context and runs the configuration step.
  bool Configure() {
    ctx = MakeContext(settings, true);
    EXPECT_TRUE(ctx->EnableTestFileSystems(true));
    return ctx->ConfigureTwine();
  }

  TempDir tmp;
  std::string local;
  std::string cloud;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx;
  void* (*saved_)(AlternateFS&, const TwineConfiguration&) = nullptr;
};

TEST_F(ConfigureTwineTest, LocalFolderAloneTakesTheRestFromItsCookie) {
  (void)GlobalOptions::SetTwineFolders(settings, local, "");
  WriteCookie(local, "TAVO_CREDENTIALS=/x\nTAVO_OPTIONS=\nhfs=/elsewhere:" + cloud +
                         "\ntwine_min_size=12345\n");
  LogCapture log;
  ASSERT_TRUE(Configure());
  ASSERT_TRUE(g_started);
  // The settings' local folder wins over the cookie's.
  EXPECT_EQ(g_started->firstRoot, local + "/");
  EXPECT_EQ(g_started->secondRoot, "");
  EXPECT_EQ(g_started->cloudFolder, cloud + "/");
  EXPECT_EQ(g_started->minSize, 12345);
  EXPECT_EQ(g_started->minAge, 3600);
  EXPECT_EQ(g_started->workers, 5);
  EXPECT_TRUE(g_started->valid);
  EXPECT_NE(g_started->cloud, nullptr);
  EXPECT_NE(g_started->cookieBuilder, nullptr);  // values came from the cookie
  EXPECT_TRUE(ctx->HasTwine());
  EXPECT_TRUE(log.Contains("HFS enabled: local [" + local + "/] cloud [" + cloud +
                           "/] size [12345] age [3600]"))
      << log.Text();
}

TEST_F(ConfigureTwineTest, CookieWithoutHfsStillAppliesItsOptions) {
  (void)GlobalOptions::SetTwineFolders(settings, local, "");
  WriteCookie(local, "TAVO_OPTIONS=\ntwine_min_age=77\n");
  LogCapture log;
  EXPECT_FALSE(Configure());
  EXPECT_TRUE(log.Contains("Error: There was no hfs section detected in the cookie at " + local +
                           "/ (directly)"))
      << log.Text();
  EXPECT_EQ(ctx->Settings().twineMinAge, 77);
  EXPECT_FALSE(g_started);
}

TEST_F(ConfigureTwineTest, OversizedCookieIsIgnored) {
  (void)GlobalOptions::SetTwineFolders(settings, local, "");
  WriteCookie(local, "TAVO_OPTIONS=\nhfs=" + local + ":" + cloud + "\n" + std::string(4096, '#'));
  EXPECT_FALSE(Configure());
  EXPECT_EQ(ctx->Settings().twineCloudRoot, "");
  EXPECT_FALSE(g_started);
}

TEST_F(ConfigureTwineTest, CloudFolderOfNoSchemeDisablesTwine) {
  (void)GlobalOptions::SetTwineFolders(settings, local, "nosuchscheme://bucket");
  LogCapture log;
  EXPECT_FALSE(Configure());
  EXPECT_TRUE(log.Contains("Twine disabled - invalid object path 'nosuchscheme://bucket/' did "
                           "not match a cloud service uri"))
      << log.Text();
  EXPECT_FALSE(g_started);
  EXPECT_FALSE(ctx->HasTwine());
}

// An override folder whose attribute names the local folder comes first;
// the cookie in the override folder gives the cloud folder.
TEST_F(ConfigureTwineTest, OverrideFolderIsTheFirstRoot) {
  std::string view = tmp / "view";
  ASSERT_EQ(mkdir(view.c_str(), 0700), 0);
  ASSERT_EQ(setxattr(view.c_str(), "user.lv.local_path", local.data(), local.size(), 0), 0);
  WriteCookie(view, "TAVO_OPTIONS\nhfs=.:" + cloud + "\n");
  settings.cloudRootOverMode = 5;
  settings.cloudRootOverPath = view;
  ASSERT_TRUE(Configure());
  ASSERT_TRUE(g_started);
  EXPECT_EQ(g_started->firstRoot, view);
  EXPECT_EQ(g_started->secondRoot, local + "/");
  EXPECT_EQ(g_started->cloudFolder, cloud + "/");
}

TEST_F(ConfigureTwineTest, WithoutTheHookTwineStaysOff) {
  GetContextHooks().startTwine = nullptr;
  (void)GlobalOptions::SetTwineFolders(settings, local, cloud);
  EXPECT_FALSE(Configure());
  EXPECT_FALSE(ctx->HasTwine());
}

}  // namespace
