#include "common/CloudUri.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  const char* account;
  const char* bucket;
  const char* prefix;
  const char* name;
};

void ExpectParts(const CLOUDURI& uri, const ParseCase& c) {
  EXPECT_EQ(uri.account, c.account) << c.text;
  EXPECT_EQ(uri.bucket, c.bucket) << c.text;
  EXPECT_EQ(uri.prefix, c.prefix) << c.text;
  EXPECT_EQ(uri.name, c.name) << c.text;
}

TEST(CloudUri, GenericParse) {
  const ParseCase cases[] = {
      {"gs://bucket/dir/sub/file", "", "bucket", "dir/sub/", "file"},
      {"gs://b", "", "b", "/", ""},
      {"gs://b/", "", "b", "/", ""},
      {"gs://b/x", "", "b", "/", "x"},
      {"gs://b/x/", "", "b", "x/", ""},
      {"gs:/b", "", "", "/", ""},
  };
  for (const auto& c : cases) {
    CLOUDURI uri = ParseGenericUri(c.text, "gs");
    ExpectParts(uri, c);
    EXPECT_EQ(uri.scheme, "gs");
  }
}

TEST(CloudUri, S3Parse) {
  const ParseCase cases[] = {
      {"s3://b/dir/sub/f", "", "b", "dir/sub/", "f"},
      {"s3://b/f", "", "b", "/", "f"},
      {"s3://b/dir/", "", "b", "dir/", ""},
      {"s3://b", "", "b", "/", ""},
      {"s3://arn:aws:s3:region:account:accesspoint/ap", "",
       "arn:aws:s3:region:account:accesspoint/ap", "/", ""},
      {"s3://arn:aws:s3:region:account:accesspoint/ap/dir/f", "",
       "arn:aws:s3:region:account:accesspoint/ap", "dir/", "f"},
      // Seven ":" is not an access point: the bucket is the plain field.
      {"s3://arn:aws:s3:region:account:x:accesspoint/ap", "",
       "arn:aws:s3:region:account:x:accesspoint", "/", "ap"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CLOUDURI uri = ParseS3Uri(text);
    ExpectParts(uri, c);
    EXPECT_EQ(uri.scheme, "s3");
    // The parse of a text left as it is answers the same, ARNs included.
    EXPECT_EQ(ParseS3UriView(c.text), uri) << c.text;
  }
  std::string ap = "s3://arn:aws:s3:region:account:accesspoint/ap";
  (void)ParseS3Uri(ap);
  EXPECT_EQ(ap, "s3://arn:aws:s3:region:account:accesspoint/ap/");
}

// Every stat parses its text, so the parse is made without copies; these
// are the answers, odd spellings included, that callers have relied on.
TEST(CloudUri, AzureParse) {
  const ParseCase cases[] = {
      {"az://acct/cont/f", "acct", "cont", "", "f"},
      {"az://acct/cont/dir/f", "acct", "cont", "dir/", "f"},
      {"az://acct/cont", "acct", "cont", "/", ""},
      {"az://acct/.", "acct", "", "/", ""},
      {"az://acct/cont/", "acct", "cont", "", ""},
      {"az://acct/cont/d1/", "acct", "cont", "d1/", ""},
      {"az://acct", "acct", "", "/", ""},
      {"az://acct/", "acct", "", "/", ""},
      {"az://", "", "", "/", ""},
      {"az:", "", "", "/", ""},
      {"", "", "", "/", ""},
      {"az://acct/./f", "acct", "", "/", ""},
      {"az://acct/cont//f", "acct", "cont", "/", ""},
      {"az://acct//", "acct", "", "/", ""},
      {"az://acct///x/", "acct", "", "/x/", ""},
      {"az://acct/cont/d1//", "acct", "cont", "d1//", ""},
      {"az:///cont/f", "", "cont", "", "f"},
      {"acct/cont/f", "f", "", "/", ""},
      {"altaz://acct/cont/d/f", "acct", "cont", "d/", "f"},
      {"az://acct/cont/./x", "acct", "cont", "./", "x"},
  };
  for (const auto& c : cases) ExpectParts(ParseAzureUri(c.text), c);
}

TEST(CloudUri, Compose) {
  CLOUDURI uri;
  uri.scheme = "s3";
  uri.bucket = "b";
  uri.prefix = "/";
  EXPECT_EQ(CLOUDURI::ToUri(uri), "s3://b/");
  uri.prefix = "dir";
  uri.name = "f";
  EXPECT_EQ(CLOUDURI::ComposeObjectPath(uri), "dir/f");
  uri.prefix = "dir/";
  uri.name = "/f";
  EXPECT_EQ(CLOUDURI::ComposeObjectPath(uri), "dir//f");
  uri.prefix = "/dir/";
  uri.name = "f";
  EXPECT_EQ(CLOUDURI::ComposeObjectPath(uri), "dir/f");
  uri.account = "acct";
  EXPECT_EQ(CLOUDURI::ComposeBucketPrefix(uri), "s3://acct/b/");
  EXPECT_EQ(CloudUriToString(uri), "[ s3 + acct + b + /dir/ + f ] ");
}

TEST(CloudUri, EqualityAndMove) {
  CLOUDURI a;
  a.bucket = "b";
  a.scheme = "s3";
  CLOUDURI b = a;
  EXPECT_EQ(a, b);
  b.scheme = "gs";
  EXPECT_NE(a, b);
  b = a;
  b.account = "x";
  EXPECT_NE(a, b);
  CLOUDURI moved = std::move(b);
  EXPECT_EQ(moved.account, "x");
  EXPECT_EQ(b, CLOUDURI());  // NOLINT(bugprone-use-after-move): the moved-from value is defined
  EXPECT_TRUE(b.empty());
}

TEST(CloudUri, SplitField) {
  struct Case {
    const char* text;
    int n;
    bool keepRest;
    const char* expected;
  } cases[] = {
      {"a=b=c", 1, true, "b=c"}, {"a=b=c", 1, false, "b"}, {"abc", 0, false, ""},
      {"a=b=c", 0, false, "a"},  {"a=b=c", 3, false, ""},  {"a=b=c", -1, false, ""},
      {"a=b=c=d", -1, false, "d"}, {"a=b=c", 2, false, "c"}, {"a=b=c", 2, true, "c"},
      {"a=b=c=", 3, false, ""},     {"a=b=c=", -1, false, ""}, {"a==b", 1, true, "=b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitField(c.text, '=', c.n, c.keepRest), c.expected) << c.text << " " << c.n;
}

}  // namespace
