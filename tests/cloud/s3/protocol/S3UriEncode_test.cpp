#include "cloud/s3/protocol/S3UriEncode.h"

#include <gtest/gtest.h>

namespace tavo::s3 {
namespace {

TEST(S3UriEncode, KeysByteForByte) {
  struct Case {
    const char* key;
    const char* path;   // encodeSlash false
    const char* query;  // encodeSlash true
  } cases[] = {
      {"plain-Key_1.txt~", "plain-Key_1.txt~", "plain-Key_1.txt~"},
      {"a b", "a%20b", "a%20b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"100%", "100%25", "100%25"},
      {"dir/sub/", "dir/sub/", "dir%2Fsub%2F"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {"dir/.\xF3\xBB\xBE\x80/x", "dir/.%F3%BB%BE%80/x", "dir%2F.%F3%BB%BE%80%2Fx"},  // U+FBF80 marker
      {"!*'();:@&=$,?#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%3F%23%5B%5D",
       "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%3F%23%5B%5D"},
      {"../..", "../..", "..%2F.."},
      {"tab\there\n", "tab%09here%0A", "tab%09here%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UriEncode(c.key, false), c.path) << c.key;
    EXPECT_EQ(UriEncode(c.key, true), c.query) << c.key;
  }
}

TEST(S3UriEncode, QueryOrderAndBareNames) {
  QueryParams q{{"prefix", "a b"}, {"list-type", "2"}, {"delete", ""}, {"continuation-token", "x+y/z="}};
  EXPECT_EQ(CanonicalQuery(q), "continuation-token=x%2By%2Fz%3D&delete=&list-type=2&prefix=a%20b");
  EXPECT_EQ(UrlQuery(q), "continuation-token=x%2By%2Fz%3D&delete&list-type=2&prefix=a%20b");
}

}  // namespace
}  // namespace tavo::s3
