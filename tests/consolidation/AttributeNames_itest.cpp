// Attribute payloads live in object names: every character the codec can
// write, blanks at component edges and the hidden-folder bytes must come
// back from a listing exactly as they were put, on moto and the RADOS
// gateway. TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cloud/client/BucketStore.h"
#include "consolidation/AttributeObjectNames.h"
#include "consolidation/ConsolidationTable.h"
#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class AttributeNames : public S3ServerTest {};

TEST_P(AttributeNames, NamesRoundTripThroughPutAndList) {
  const std::string folder = "dir/" + std::string(kHiddenMetadataFolder) + "/";
  std::set<std::string> keys;
  // Every alphabet character, and blanks at the edges of path components.
  std::string alphabet;
  for (int c = 0x20; c <= 0x7E; ++c)
    if (c != '.' && c != '/' && c != ':' && c != '\\') alphabet.push_back(static_cast<char>(c));
  keys.insert(folder + "P/00" + alphabet);
  keys.insert(folder + "P/01 edge / blanks ");
  // What the writers make: a partial consolidation and a long link record.
  std::vector<AttributeCacheEntry> entries(40);
  std::mt19937 gen(5);
  for (auto& e : entries) {
    e.key.resize(16);
    for (auto& c : e.key) c = static_cast<char>(gen());
    e.presence = kAttrMode | kAttrUid;
    e.mode = 0640;
    e.uid = 1000;
  }
  for (const auto& key : consolidation::EncodePosixConsolidation(entries, folder, 20, 1024)) keys.insert(key);
  for (const auto& key :
       consolidation::BuildAttributeObjectNames("dir/link", std::string(900, 'x'), 1, 0, false, 20, 1024))
    keys.insert(key);
  for (const auto& key : keys) Put(key, "");

  s3::ListObjectsV2Request list;
  list.bucket = bucket_;
  list.prefix = folder;
  std::set<std::string> listed;
  for (;;) {
    auto page = client_->ListObjectsV2(list);
    ASSERT_TRUE(page.ok()) << page.error().Describe();
    for (const auto& object : page.value().objects) listed.insert(object.key);
    if (!page.value().isTruncated) break;
    list.continuationToken = page.value().nextContinuationToken;
  }
  EXPECT_EQ(listed, keys);
}

TAVO_S3_SERVERS(AttributeNames);

}  // namespace
}  // namespace tavo::test
