// The identity texts: registry keys, bucket parts, request identifiers and
// the sync-info object's hex decoding.
#include "notify/NotificationUri.h"

#include <gtest/gtest.h>

#include "cloud/http/Digest.h"
#include "common/Crc32c.h"
#include "notify/NotificationRandom.h"

namespace {

TEST(NotificationUri, CanonicalForms) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tavo/s3/bucket//dir///", "s3://bucket/dir"}, {"s3://", "s3://"}, {"s3:///", "s3://"},
      {"/tavo/s3", "/tavo/s3"}, {"/home/a//b/", "/home/a//b"}, {"gs://b//x//y", "gs://b/x/y"},
      {"/tavo/az/acct/c/", "az://acct/c"},
  };
  // Mount paths become scheme URIs with repeated slashes merged, but only once a bucket follows:
  // "/tavo/s3" stays as it is. A local path loses just its trailing slash, keeping the double one
  // inside.
  for (const auto& c : cases) EXPECT_EQ(CanonicalNotificationUri(c.in), c.out) << c.in;
}

TEST(NotificationUri, BucketAndPathParts) {
  struct {
    const char* in;
    const char* bucket;
    const char* path;
  } cases[] = {
      {"s3://bucket", "s3://bucket", "/"},
      {"s3://bucket/dir/sub", "s3://bucket", "/dir/sub"},
      {"gs://b/", "gs://b", "/"},
      {"az://account/container/dir", "az://account/container", "/dir"},
      {"az://account", "az://account", "/"},
      {"s3://arn:aws:s3:us-east-1:1234:accesspoint/ap/dir", "s3://arn:aws:s3:us-east-1:1234:accesspoint/ap", "/dir"},
      {"http://b/x", "", ""},
      {"/x/s3://b", "", ""},
  };
  // An az bucket spans account and container, and an access point ARN keeps the name after its
  // slash. A recognised URI without a path yields "/", while an unrecognised one yields two empty
  // strings.
  for (const auto& c : cases) {
    auto [bucket, path] = SplitBucketUri(c.in);
    EXPECT_EQ(bucket, c.bucket) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

TEST(NotificationUri, RequestIdentifierCoversPrefixAndBothTexts) {
  EXPECT_EQ(NotificationId("", ""), std::to_string(Crc32c(kNotificationIdPrefix, 8)));
  EXPECT_EQ(NotificationId("ab", "c"), NotificationId("a", "bc"));  // one stream of bytes
  EXPECT_NE(NotificationId("ab", "c"), NotificationId("ab", "d"));
}

TEST(NotificationUri, HexDecoding) {
  struct {
    const char* in;
    // A std::string, since one expected value starts with a zero byte that would end a C string.
    std::string out;
  } cases[] = {
      {"", ""}, {"abc", "\x0a\xbc"}, {"00FFa5", std::string("\x00\xff\xa5", 3)}, {"0g", "g"},
  };
  // An odd count gives the first digit a byte of its own: "abc" becomes 0a bc. "0g" is not
  // rejected but yields one byte.
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.in), c.out) << c.in;
  const std::string bytes = RandomBytes(16);
  EXPECT_EQ(HexDecode(tavo::http::HexLower(bytes)), bytes);
  EXPECT_EQ(RandomHex(8).size(), 16u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
