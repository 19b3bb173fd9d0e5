// The cloudroot and cloudrootover options applied to a private context's
// router at run time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/ContextFixture.h"

using namespace tavo::test;

namespace {

TEST(CloudRootOptionsTest, RootModeAndOverrideReachTheRouter) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  SelectFullClientFSImpl& router = ctx->Selector();
  router.SetCloudRootOverride("/mnt/view", "", "s3://b/d", 5);
  ASSERT_EQ(router.Names().names[4], "/mnt/view/");

  // An override mode keeps the stored mapping; switching it off removes it.
  const struct {
    int32_t mode;
    const char* mapped;
  } cases[] = {{5, "/mnt/view/"}, {2, "/mnt/view/"}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    GlobalOptions rec = DefaultSettings();
    rec.cloudRootOverMode = c.mode;
    ctx->ApplyCloudRootOptions(rec);
    EXPECT_EQ(router.Names().mappingMode, c.mode);
    EXPECT_EQ(router.Names().names[4], c.mapped);
  }
}

// Mode 2 gives cloud objects the device of the folder standing for the
// virtual root; other modes, or no such folder, give none.
TEST(CloudRootOptionsTest, DeviceOfTheRootFolderInModeTwoOnly) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  struct stat tmp;
  ASSERT_EQ(stat("/tmp", &tmp), 0);
  const struct {
    const char* root;
    int32_t mode;
    uint64_t device;
  } cases[] = {{"tmp", 2, tmp.st_dev},
               {"tmp", 5, 0},
               {"no-such-root-folder", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::to_string(c.mode));
    GlobalOptions rec = DefaultSettings();
    rec.cloudRoot = c.root;
    rec.cloudRootOverMode = c.mode;
    ctx->ApplyCloudRootOptions(rec);
    EXPECT_EQ(ctx->CloudDevice(), c.device);
  }
}

}  // namespace
