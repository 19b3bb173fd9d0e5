// The descriptor map a spawning process hands its program: what it writes
// reads back for its own children only, and damaged text reads as no map
// at all rather than as a wrong one.
#include "interpose/exec/SpawnDescriptorMap.h"

#include <gtest/gtest.h>

namespace {

TEST(SpawnDescriptorMap, ReadsBackForItsOwnChildrenOnly) {
  const std::map<int, int> copies{{0, 12}, {1, 13}, {2, 13}};
  const std::string entry = FormatSpawnDescriptorMap(4242, copies);
  ASSERT_EQ(entry.rfind(std::string(kSpawnDescriptorMapName) + "=", 0), 0u);
  const std::string value = entry.substr(entry.find('=') + 1);
  EXPECT_EQ(ParseSpawnDescriptorMap(value.c_str(), 4242), copies);
  EXPECT_EQ(ParseSpawnDescriptorMap(value.c_str(), 4243), (std::map<int, int>{}));
  EXPECT_EQ(ParseSpawnDescriptorMap(nullptr, 4242), (std::map<int, int>{}));
}

TEST(SpawnDescriptorMap, DamagedTextIsNoMap) {
  for (const char* text : {"", "4242 1", "4242 1:", "4242 :7", "4242 1:7 junk", "4242 1:7,2:7", "4242 -1:7",
                           "4242 1:99999999999", "x 1:7"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSpawnDescriptorMap(text, 4242), (std::map<int, int>{}));
  }
}

}  // namespace
