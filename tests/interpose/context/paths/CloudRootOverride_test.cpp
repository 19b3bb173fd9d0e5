// The cloud-root override: what a folder's "user.lv.local_path" value maps
// the folder to in the router, and what a value that matches nothing does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "tests/support/ContextFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

constexpr const char* kAttribute = "user.lv.local_path";

bool SetLocalPath(const std::string& folder, const std::string& value) {
  return setxattr(folder.c_str(), kAttribute, value.data(), value.size(), 0) == 0;
}

class CloudRootOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp / "view";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    cloud = "testLocal://?" + tmp.path() + "/cloud";
    ASSERT_EQ(mkdir((tmp / "cloud").c_str(), 0700), 0);
    settings.cloudRootOverMode = 5;
    settings.cloudRootOverPath = folder;
    ctx = MakeContext(settings, true);
    ASSERT_TRUE(ctx->EnableTestFileSystems(true));
  }
  const std::string& Mapped() { return ctx->Selector().Names().names[4]; }
  const std::string& Target() { return ctx->Selector().Names().names[10]; }

  TempDir tmp;
  std::string folder;
  std::string cloud;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx;
};

TEST_F(CloudRootOverrideTest, AttributeValueDecidesTheMapping) {
  // A local link that the walk follows into the test cloud.
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(cloud.c_str(), link.c_str()), 0);
  const struct {
    std::string value;
    std::string mapped;
    std::string target;
  } cases[] = {
      {cloud, folder + "/", cloud},
      {"/", folder + "/tavo/", "/tavo"},
      {"/tavo", folder + "/", "/tavo"},
      {link, folder + "/", link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ctx->Selector().SetCloudRootOverride("", "", "", 0);
    ASSERT_TRUE(SetLocalPath(folder, c.value));
    EXPECT_TRUE(ctx->ApplyCloudRootOverride(folder));
    EXPECT_EQ(Mapped(), c.mapped);
    EXPECT_EQ(Target(), c.target);
  }
}

TEST_F(CloudRootOverrideTest, UnusableAttributeMapsNothing) {
  // No attribute at all.
  EXPECT_FALSE(ctx->ApplyCloudRootOverride(folder));
  EXPECT_EQ(Mapped(), "");
  // A local folder that is no cloud path and does not lead to one.
  ASSERT_TRUE(SetLocalPath(folder, tmp.path()));
  EXPECT_FALSE(ctx->ApplyCloudRootOverride(folder));
  EXPECT_EQ(Mapped(), "");
  // A value of 4096 bytes or more is no path: when the file system holds
  // one, it is refused.
  std::string huge = cloud + "/" + std::string(4096, 'x');
  if (SetLocalPath(folder, huge)) {
    EXPECT_FALSE(ctx->ApplyCloudRootOverride(folder));
    EXPECT_EQ(Mapped(), "");
  }
}

// The option step matches the folder again: a match maps it, a folder that
// matches nothing is reported and leaves no mapping from an earlier match,
// and mode 0 clears the override.
TEST_F(CloudRootOverrideTest, OptionStepReportsAndClears) {
  ASSERT_TRUE(SetLocalPath(folder, cloud));
  ctx->ApplyCloudRootOptions(settings);
  EXPECT_EQ(Mapped(), folder + "/");

  ASSERT_EQ(removexattr(folder.c_str(), kAttribute), 0);
  {
    LogCapture log;
    ctx->ApplyCloudRootOptions(settings);
    EXPECT_TRUE(log.Contains("Could not match TAVO_OPTIONS cloudrootover=" + folder +
                             " to a mounted cloud path - ignored"))
        << log.Text();
  }
  EXPECT_EQ(Mapped(), "");

  ASSERT_TRUE(SetLocalPath(folder, cloud));
  ctx->ApplyCloudRootOptions(settings);
  ASSERT_EQ(Mapped(), folder + "/");
  GlobalOptions off = settings;
  off.cloudRootOverMode = 0;
  ctx->ApplyCloudRootOptions(off);
  EXPECT_EQ(Mapped(), "");
}

// Paths under the mapped folder reach the cloud folder.
TEST_F(CloudRootOverrideTest, PathsUnderTheFolderAreCloudPaths) {
  ASSERT_TRUE(SetLocalPath(folder, cloud));
  ASSERT_TRUE(ctx->ApplyCloudRootOverride(folder));
  std::string path = folder + "/file";
  TranslatedPath t = ctx->TranslatePath(path.c_str(), 1);
  EXPECT_TRUE(t.flags & 0x30) << t.flags;
  ReleaseTranslatedPath(t);
}

}  // namespace
