// The attribute-entry deletes on moto and the RADOS gateway: a folder of
// more than a page, an entry of the single-attribute sub-folder, and what
// the stop flag leaves in the bucket.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/s3/client/S3ClientFileOps.h"
#include "tests/support/S3BucketClientTest.h"

namespace tavo::test {
namespace {

// Runs the batched and the flat delete of attribute entries against running servers and judges
// them by the keys left in the bucket. Each case fills a hidden folder with empty objects, calls
// an operation with or without a stop flag, then counts by listing. The cases are parameterised by
// server through the macro at the end. The environment is registered during static initialisation,
// before any test runs, and gtest takes ownership of it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

const std::string kHidden = ".\xF3\xBB\xBE\x80";

class S3RmStats : public S3BucketClientTest {
 protected:
  // How many keys lie below prefix.
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    s3::ListObjectsV2Request request;
    request.bucket = bucket_;
    request.prefix = prefix;
    do {
      auto page = client_->ListObjectsV2(request);
      // A failed listing gives the largest size_t, which matches no expected count, so it shows up
      // as a failed check.
      if (!page.ok()) return static_cast<size_t>(-1);
      n += page.value().objects.size();
      request.continuationToken = page.value().nextContinuationToken;
    } while (!request.continuationToken.empty());
    return n;
  }
};

TEST_P(S3RmStats, MoreThanAPageAndTheStopFlag) {
  const std::string folder = "big/" + kHidden + "/";
  std::vector<std::string> keys = {folder};  // the folder's own marker
  // Starting at 10000 keeps the names equally long, so they list in numeric order. With the marker
  // there are 1002 keys, more than one page of 1000.
  for (int i = 0; i < 1001; ++i) keys.push_back(folder + "e" + std::to_string(10000 + i));
  ASSERT_NO_FATAL_FAILURE(PutEmpty(keys));
  Put("big/keep", "");

  bool stop = false;
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(bucketClient_, At("/", "big"), nullptr, &stop), 0);
  EXPECT_TRUE(stop);
  EXPECT_EQ(Count(folder), keys.size()) << "nothing deleted";
  EXPECT_EQ(Requests().size(), 1u) << "one listing";

  // Without a flag there is nothing to stop for, and the same call deletes all pages and the
  // marker.
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(bucketClient_, At("/", "big"), nullptr, nullptr), 0);
  EXPECT_EQ(Count(folder), 0u);
  EXPECT_EQ(Count("big/"), 1u) << "only the directory's own entry stays";
}

TEST_P(S3RmStats, SingleAttributeEntryStopsBothForms) {
  const std::string folder = "d/" + kHidden + "/";
  // Listings are in byte order: 0a, 0b, S/x, z. The flat form therefore deletes two keys before it
  // meets S/x and leaves S/x and z.
  const std::vector<std::string> keys = {folder + "0a", folder + "0b", folder + "S/x", folder + "z"};
  ASSERT_NO_FATAL_FAILURE(PutEmpty(keys));
  bool stop = false;
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(bucketClient_, At("/", "d"), nullptr, &stop), 0);
  EXPECT_TRUE(stop);
  EXPECT_EQ(Count(folder), 4u) << "the batched form deletes nothing of the page";

  stop = false;
  EXPECT_EQ(S3ClientFileOps::FlatRmStatsDirEntries(bucketClient_, At("/", "d"), &stop), 0);
  EXPECT_TRUE(stop);
  EXPECT_EQ(Count(folder), 2u) << "the flat form keeps what it deleted before the S/ entry";

  stop = false;
  EXPECT_EQ(S3ClientFileOps::FlatRmStatsDirEntries(bucketClient_, At("/", "d"), nullptr), 0);
  EXPECT_EQ(Count(folder), 0u);
}

TEST_P(S3RmStats, MissingBucketFails) {
  CLOUDURI gone = At("/", "d");
  gone.bucket = bucket_ + "-missing";
  // Cleared first so that the value checked below must come from the call.
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::RmStatsDirEntries(bucketClient_, gone, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(S3ClientFileOps::FlatRmStatsDirEntries(bucketClient_, gone, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TAVO_S3_SERVERS(S3RmStats);

}  // namespace
}  // namespace tavo::test
