#include "cloud/s3/protocol/S3Xml.h"

#include <gtest/gtest.h>

#include "cloud/s3/protocol/S3Outcome.h"

namespace tavo::s3 {
namespace {

TEST(S3Xml, ListObjectsV2Page) {
  const std::string xml =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>dir/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok/=+</NextContinuationToken>"
      "<Contents><Key>dir/a &amp; b</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
      "<ETag>&quot;abc-2&quot;</ETag><Size>10485760</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "<CommonPrefixes><Prefix>dir/sub/</Prefix></CommonPrefixes></ListBucketResult>";
  ListObjectsV2Result r;
  ASSERT_TRUE(ParseListObjectsV2(xml, &r));
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].key, "dir/a & b");
  EXPECT_EQ(r.objects[0].etag, "\"abc-2\"");
  EXPECT_EQ(r.objects[0].size, 10485760u);
  EXPECT_EQ(r.commonPrefixes, std::vector<std::string>{"dir/sub/"});
  EXPECT_TRUE(r.isTruncated);
  EXPECT_EQ(r.nextContinuationToken, "tok/=+");
  EXPECT_EQ(r.keyCount, 2);
}

TEST(S3Xml, DeleteResultWithPerKeyErrors) {
  const std::string xml =
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
      "<Message>no</Message></Error></DeleteResult>";
  DeleteObjectsResult r;
  ASSERT_TRUE(ParseDeleteResult(xml, &r));
  EXPECT_EQ(r.deleted, std::vector<std::string>{"a"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].key, "b");
  EXPECT_EQ(r.errors[0].code, "AccessDenied");
}

// Keys with XML's special characters must survive the request document.
TEST(S3Xml, RequestDocumentsRoundTrip) {
  DeleteObjectsRequest del;
  del.keys = {"a<b>&\"c'", "dir/.\xF3\xBB\xBE\x80"};
  del.quiet = true;
  const std::string doc = DeleteDocument(del);
  EXPECT_NE(doc.find("<Quiet>true</Quiet>"), std::string::npos);
  EXPECT_NE(doc.find("a&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_NE(doc.find("dir/.\xF3\xBB\xBE\x80"), std::string::npos);

  TagSet tags{{"k<1>", "v&1"}, {"k2", ""}};
  TagSet back;
  ASSERT_TRUE(ParseTagging(TaggingDocument(tags), &back));
  EXPECT_EQ(back, tags);

  AccessControlPolicy p{"owner", "Owner", {{"CanonicalUser", "owner", "", "", "", "FULL_CONTROL"},
                                           {"Group", "", "", "http://acs.amazonaws.com/groups/global/AllUsers", "",
                                            "READ"}}};
  AccessControlPolicy q;
  ASSERT_TRUE(ParseAccessControl(AccessControlDocument(p), &q));
  ASSERT_EQ(q.grants.size(), 2u);
  EXPECT_EQ(q.ownerId, "owner");
  EXPECT_EQ(q.grants[0].granteeType, "CanonicalUser");
  EXPECT_EQ(q.grants[1].uri, "http://acs.amazonaws.com/groups/global/AllUsers");
  EXPECT_EQ(q.grants[1].permission, "READ");

  EXPECT_NE(CompleteMultipartDocument({{1, "\"e1\""}, {2, "\"e2\""}})
                .find("<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"),
            std::string::npos);
}

TEST(S3Xml, ErrorReplies) {
  struct Case {
    long status;
    std::string body;
    const char* code;
    bool retryable;
  } cases[] = {
      {404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", "NoSuchKey", false},
      {404, "", "NotFound", false},  // HEAD replies have no body
      {503, "<Error><Code>SlowDown</Code></Error>", "SlowDown", true},
      {400, "not xml", "BadRequest", false},
  };
  for (const Case& c : cases) {
    http::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    S3Error e = ErrorFromResponse(r);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.retryable, c.retryable) << c.body;
    EXPECT_EQ(e.kind, S3ErrorKind::Service);
  }
  http::HttpResponse fine;
  fine.status = 200;
  fine.body = "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>";
  EXPECT_FALSE(ErrorInSuccessBody(fine).has_value());
  fine.body = "";
  EXPECT_TRUE(ErrorInSuccessBody(fine).has_value());  // a cut-off 200 is no success
}

TEST(S3Xml, MalformedRepliesAreRefused) {
  ListObjectsV2Result l;
  EXPECT_FALSE(ParseListObjectsV2("<Other/>", &l));
  std::string id;
  EXPECT_FALSE(ParseCreateMultipart("<InitiateMultipartUploadResult></InitiateMultipartUploadResult>", &id));
}

}  // namespace
}  // namespace tavo::s3
