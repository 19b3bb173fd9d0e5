#include "common/CloudLog.h"

#include <gtest/gtest.h>

TEST(CloudLog, SilentUntilCreated) {
  DestroyCloudLog();
  EXPECT_FALSE(CloudLogIsEnabled(LOG_ERROR));
  CreateCloudLog();
  EXPECT_TRUE(CloudLogIsEnabled(LOG_ERROR));
  EXPECT_FALSE(CloudLogIsEnabled(LOG_DEBUG));
  DestroyCloudLog();
}
