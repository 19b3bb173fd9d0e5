// Every S3 operation of the protocol layer against moto and the RADOS
// gateway. TAVO_WHOLE_PROGRAM_TEST: the servers start once for all cases.
#include <gtest/gtest.h>

#include "tests/support/S3ServerTest.h"

namespace tavo::test {
namespace {

using namespace tavo::s3;

// Drives the protocol client against running servers and confirms most writes by reading the
// stored state back through another call. The tests use the client and bucket of the base fixture
// and its Put and GetBody helpers; the class below adds shorthands for ranged reads, heads and
// full listings. The test bodies are shared by the servers: where behaviour differs they branch on
// IsRgw or stop at TAVO_SKIP_ON, so what follows a skip does not run on the server it names.
// Googletest takes ownership of the environment registered here and deletes it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

class S3Objects : public S3ServerTest {
 protected:
  // The range is a finished header value, as ByteRangeHeader and SuffixRangeHeader build it, not a
  // pair of offsets.
  S3Outcome<GetObjectResult> GetRange(const std::string& key, const std::string& range) {
    GetObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.range = range;
    return client_->GetObject(r);
  }
  // The defaulted key suits plain objects; one stored under a customer key is looked up with that
  // same key, as ServerSideEncryption does.
  S3Outcome<ObjectInfo> Head(const std::string& key, CustomerKey ck = {}) {
    HeadObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.customerKey = ck;
    return client_->HeadObject(r);
  }
  // Collects the keys of all pages in listing order. The request is taken by value, so the bucket
  // and the continuation tokens written into it do not reach the caller's copy. The page count
  // restarts at zero and includes successful pages only.
  std::vector<std::string> ListAll(ListObjectsV2Request req, int* pages) {
    std::vector<std::string> keys;
    req.bucket = bucket_;
    *pages = 0;
    do {
      auto page = client_->ListObjectsV2(req);
      EXPECT_TRUE(page.ok()) << page.error().Describe();
      // A fatal assertion cannot be used in a function that returns a value, so the loop is left
      // by hand; the caller gets the keys gathered so far and the test is already marked as
      // failed.
      if (!page.ok()) break;
      ++*pages;
      for (const auto& o : page.value().objects) keys.push_back(o.key);
      req.continuationToken = page.value().nextContinuationToken;
      // The last page ends the loop here. The loop condition covers a page that claims to be
      // truncated but brings no token: asking again without one would start over from the first
      // key.
      if (!page.value().isTruncated) break;
    } while (!req.continuationToken.empty());
    return keys;
  }
};

TEST_P(S3Objects, BucketOperations) {
  EXPECT_TRUE(client_->HeadBucket(bucket_).ok());
  auto missing = client_->HeadBucket(bucket_ + "-absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().httpStatus, 404);
  // A missing bucket is a final answer; marked retryable, it would make a strategy repeat the
  // request for nothing.
  EXPECT_FALSE(missing.error().retryable);

  auto all = client_->ListBuckets();
  ASSERT_TRUE(all.ok()) << all.error().Describe();
  bool found = false;
  // The servers are shared by all cases, so other buckets may be listed too; the test looks for
  // its own and does not compare the whole list.
  for (const auto& b : all.value().buckets) found = found || b.name == bucket_;
  EXPECT_TRUE(found);

  TagSet tags{{"team", "storage"}, {"tier", "test"}};
  ASSERT_TRUE(client_->PutBucketTagging(bucket_, tags).ok());
  auto back = client_->GetBucketTagging(bucket_);
  ASSERT_TRUE(back.ok()) << back.error().Describe();
  // The order of the returned tags is not relied on. The expected set is written in sorted order,
  // so sorting the reply is enough for a plain comparison.
  std::sort(back.value().begin(), back.value().end());
  EXPECT_EQ(back.value(), tags);
}

// Keys are sent byte for byte: the signature, the path and the listing all
// see the same bytes.
TEST_P(S3Objects, KeysWithAwkwardBytesRoundTrip) {
  // Several keys catch one particular slip. The percent sign in "per%cent" starts no valid escape,
  // while the %2F at the end of another key looks like one and would become a slash if decoded
  // once too often. "a/./b" loses its middle segment if the path is normalised, and the xml key
  // has to survive escaping in the listing.
  const std::string keys[] = {
      "with space", "plus+sign", "per%cent", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "dir/.\xF3\xBB\xBE\x80",
      "dir/.\xF3\xBB\xBE\x80/attr", "marker/", "punct!*'();:@&=$,[]~", "a/./b", "tilde~/x y+z%2F", "xml<&>'\"chars",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    Put(key, "body of " + key);
    auto head = Head(key);
    ASSERT_TRUE(head.ok()) << head.error().Describe();
    EXPECT_EQ(head.value().contentLength, ("body of " + key).size());
    EXPECT_FALSE(head.value().etag.empty());
    EXPECT_EQ(GetBody(key), "body of " + key);
    ListObjectsV2Request list;
    list.bucket = bucket_;
    list.prefix = key;
    auto page = client_->ListObjectsV2(list);
    ASSERT_TRUE(page.ok()) << page.error().Describe();
    ASSERT_FALSE(page.value().objects.empty());
    // The full key serves as the prefix, and in key order it comes before any longer key that
    // begins with it, so the first entry must be the key itself.
    EXPECT_EQ(page.value().objects[0].key, key);
    // Deleting within the round keeps the bucket small and shows that the delete path encodes the
    // key the same way: a wrong encoding would leave the object for the Head below to find.
    ASSERT_TRUE(client_->DeleteObject(bucket_, key).ok());
    EXPECT_EQ(Head(key).error().httpStatus, 404);
  }
}

TEST_P(S3Objects, RangedReads) {
  const std::string data = Pattern(1000);
  Put("ranged", data);
  struct Case {
    std::string range;
    std::string expect;  // empty: 416
  } cases[] = {
      {ByteRangeHeader(999, 999), data.substr(999)},
      {ByteRangeHeader(0, 0), data.substr(0, 1)},
      {ByteRangeHeader(995), data.substr(995)},
      {SuffixRangeHeader(3), data.substr(997)},
      {ByteRangeHeader(990, 2000), data.substr(990)},  // clipped at the end
      {ByteRangeHeader(100, 299), data.substr(100, 200)},
      {ByteRangeHeader(1000, 1001), ""},  // starts past the end
      {ByteRangeHeader(5000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = GetRange("ranged", c.range);
    if (c.expect.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().httpStatus, 416);
      EXPECT_EQ(r.error().code, "InvalidRange");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Describe();
    EXPECT_EQ(r.value().body, c.expect);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.value().contentRange.rfind("bytes ", 0), 0u);
  }
  auto missing = GetRange("absent", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "NoSuchKey");
}

TEST_P(S3Objects, MetadataContentHeadersAndCopies) {
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "src dir/\xF3\xBB\xBE\x80 file+1";
  put.body = std::make_shared<http::StringBody>("payload");
  put.options.metadata = {{"tavo-owner", "1000"}, {"tavo-mode", "0644"}};
  put.options.contentType = "text/plain";
  put.options.cacheControl = "no-cache";
  put.options.contentDisposition = "attachment";
  ASSERT_TRUE(client_->PutObject(put).ok());
  auto head = Head(put.key);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().metadata["tavo-owner"], "1000");
  EXPECT_EQ(head.value().contentType, "text/plain");
  EXPECT_EQ(head.value().cacheControl, "no-cache");

  CopyObjectRequest copy;
  copy.sourceBucket = bucket_;
  // The source of a copy travels in a request header, not in the path, so the spaces, the plus
  // sign and the non-ASCII bytes of this key also exercise the escaping done there.
  copy.sourceKey = put.key;
  copy.bucket = bucket_;
  copy.key = "copy kept";
  auto kept = client_->CopyObject(copy);
  ASSERT_TRUE(kept.ok()) << kept.error().Describe();
  EXPECT_FALSE(kept.value().etag.empty());
  // No directive was set on this copy, so the metadata of the source must come along with the
  // body.
  EXPECT_EQ(Head("copy kept").value().metadata["tavo-mode"], "0644");
  EXPECT_EQ(GetBody("copy kept"), "payload");

  copy.key = "copy replaced";
  // Replace discards the old metadata as a whole and does not merge: tavo-owner has to vanish
  // although the new set never mentions it.
  copy.directive = MetadataDirective::Replace;
  copy.options.metadata = {{"tavo-mode", "0600"}};
  copy.options.contentType = "application/octet-stream";
  ASSERT_TRUE(client_->CopyObject(copy).ok());
  auto replaced = Head("copy replaced");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value().metadata.count("tavo-owner"), 0u);
  EXPECT_EQ(replaced.value().metadata["tavo-mode"], "0600");
  EXPECT_EQ(replaced.value().contentType, "application/octet-stream");

  // The rest of the request is the one that has just succeeded, so the 404 can only come from the
  // source key.
  copy.sourceKey = "no such source";
  auto bad = client_->CopyObject(copy);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().httpStatus, 404);
}

TEST_P(S3Objects, ConditionalWritesFailWith412) {
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "once";
  put.body = std::make_shared<http::StringBody>("first");
  // The condition lets a write through only while the key holds no object: the first PUT succeeds,
  // and the same request with another body is refused.
  put.ifNoneMatchStar = true;
  ASSERT_TRUE(client_->PutObject(put).ok());
  put.body = std::make_shared<http::StringBody>("second");
  auto again = client_->PutObject(put);
  ASSERT_FALSE(again.ok());
  // Either status counts as a refusal. The checks after it require that it was final, with a
  // single attempt made and the first body still in place.
  EXPECT_TRUE(again.error().httpStatus == 412 || again.error().httpStatus == 409) << again.error().Describe();
  EXPECT_FALSE(again.error().retryable);
  EXPECT_EQ(again.error().attempts, 1);
  EXPECT_EQ(GetBody("once"), "first");

  TAVO_SKIP_ON("rgw", "CompleteMultipartUpload ignores If-None-Match");
  // The condition belongs to the completion, not to the start of the upload. Creating the upload
  // and sending a part must both work although the key is taken; only the last step is refused.
  auto up = client_->CreateMultipartUpload({bucket_, "once", {}});
  ASSERT_TRUE(up.ok());
  // The part number keeps its default here, which has to be 1 to agree with the entry in
  // done.parts.
  UploadPartRequest part;
  part.bucket = bucket_;
  part.key = "once";
  part.uploadId = up.value().uploadId;
  part.body = std::make_shared<http::StringBody>("mp");
  auto p1 = client_->UploadPart(part);
  ASSERT_TRUE(p1.ok());
  CompleteMultipartUploadRequest done;
  done.bucket = bucket_;
  done.key = "once";
  done.uploadId = up.value().uploadId;
  done.parts = {{1, p1.value().etag}};
  done.ifNoneMatchStar = true;
  auto refused = client_->CompleteMultipartUpload(done);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 412);
  EXPECT_EQ(GetBody("once"), "first");
}

TEST_P(S3Objects, ListingPrefixDelimiterPagingStartAfter) {
  // The body of an object is its own key, which makes sizes predictable: "dir/a" holds 5 bytes.
  for (const char* k : {"dir/a", "dir/b", "dir/sub/x", "dir/sub/y", "other"}) Put(k, k);
  ListObjectsV2Request req;
  req.bucket = bucket_;
  req.prefix = "dir/";
  // Keys with a further slash after the prefix are folded: "dir/sub/x" and "dir/sub/y" become the
  // single common prefix "dir/sub/", and "other" fails the prefix altogether.
  req.delimiter = "/";
  auto page = client_->ListObjectsV2(req);
  ASSERT_TRUE(page.ok()) << page.error().Describe();
  ASSERT_EQ(page.value().objects.size(), 2u);
  EXPECT_EQ(page.value().objects[0].key, "dir/a");
  EXPECT_EQ(page.value().objects[0].size, 5u);
  EXPECT_EQ(page.value().commonPrefixes, std::vector<std::string>{"dir/sub/"});

  int pages = 0;
  ListObjectsV2Request paged;
  // Five keys at two a page arrive as 2, 2 and 1, hence three pages.
  paged.maxKeys = 2;
  EXPECT_EQ(ListAll(paged, &pages), (std::vector<std::string>{"dir/a", "dir/b", "dir/sub/x", "dir/sub/y", "other"}));
  EXPECT_EQ(pages, 3);

  ListObjectsV2Request after;
  // The start key is exclusive: "dir/sub/x" itself must not be listed again.
  after.startAfter = "dir/sub/x";
  EXPECT_EQ(ListAll(after, &pages), (std::vector<std::string>{"dir/sub/y", "other"}));

  CallOptions payer;
  payer.requestPayer = true;
  ListObjectsV2Request probe;
  probe.bucket = bucket_;
  probe.prefix = "dir/a";
  probe.maxKeys = 1;
  auto one = client_->ListObjectsV2(probe, payer);
  ASSERT_TRUE(one.ok()) << one.error().Describe();
  EXPECT_EQ(one.value().objects.size(), 1u);
}

TEST_P(S3Objects, MultipartUploadWithPartCopyAndListParts) {
  // S3 accepts a part below 5 MiB only as the last one, so the first two parts have exactly that
  // size and the 1000-byte tail comes third.
  const size_t kPart = 5 * 1024 * 1024;
  const std::string first = Pattern(kPart, 1), source = Pattern(kPart + 4096, 2), tail = Pattern(1000, 3);
  Put("copy source", source);
  auto up = client_->CreateMultipartUpload({bucket_, "assembled", {}});
  ASSERT_TRUE(up.ok()) << up.error().Describe();
  const std::string id = up.value().uploadId;

  UploadPartRequest p;
  p.bucket = bucket_;
  p.key = "assembled";
  p.uploadId = id;
  p.partNumber = 1;
  p.body = std::make_shared<http::BufferBody>(first.data(), first.size());
  auto e1 = client_->UploadPart(p);
  ASSERT_TRUE(e1.ok()) << e1.error().Describe();
  UploadPartCopyRequest pc;
  pc.sourceBucket = bucket_;
  pc.sourceKey = "copy source";
  pc.bucket = bucket_;
  pc.key = "assembled";
  pc.uploadId = id;
  pc.partNumber = 2;
  // From 4096 to 4096 + kPart - 1 is exactly kPart bytes. It skips the first 4096 bytes of the
  // source and reaches its last one, so a copy that ignored the range would have the wrong size
  // and content.
  pc.sourceRange = ByteRangeHeader(4096, 4096 + kPart - 1);
  auto e2 = client_->UploadPartCopy(pc);
  ASSERT_TRUE(e2.ok()) << e2.error().Describe();
  p.partNumber = 3;
  p.body = std::make_shared<http::BufferBody>(tail.data(), tail.size());
  auto e3 = client_->UploadPart(p);
  ASSERT_TRUE(e3.ok());

  std::vector<PartInfo> listed;
  ListPartsRequest lp;
  lp.bucket = bucket_;
  lp.key = "assembled";
  lp.uploadId = id;
  lp.maxParts = 2;
  // Three parts at two a page take two rounds. The bound of five turns a marker that never
  // advances into a wrong count below, not an endless loop.
  for (int guard = 0; guard < 5; ++guard) {
    auto page = client_->ListParts(lp);
    ASSERT_TRUE(page.ok()) << page.error().Describe();
    listed.insert(listed.end(), page.value().parts.begin(), page.value().parts.end());
    if (!page.value().isTruncated) break;
    lp.partNumberMarker = page.value().nextPartNumberMarker;
  }
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].partNumber, 2);
  EXPECT_EQ(listed[1].size, kPart);
  EXPECT_EQ(listed[2].etag, e3.value().etag);

  CompleteMultipartUploadRequest done;
  done.bucket = bucket_;
  done.key = "assembled";
  done.uploadId = id;
  // Parts are named by number and etag in ascending order; the etag of the copied part comes from
  // the reply to the copy call.
  done.parts = {{1, e1.value().etag}, {2, e2.value().etag}, {3, e3.value().etag}};
  auto complete = client_->CompleteMultipartUpload(done);
  ASSERT_TRUE(complete.ok()) << complete.error().Describe();
  std::string whole = GetBody("assembled");
  EXPECT_EQ(whole.size(), 2 * kPart + tail.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 10 MB; the
  // size check before it gives the readable hint.
  EXPECT_TRUE(whole == first + source.substr(4096, kPart) + tail);

  // An aborted upload has to be gone from the server, so its id is used once more to list parts
  // and must be refused.
  auto other = client_->CreateMultipartUpload({bucket_, "abandoned", {}});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(client_->AbortMultipartUpload(bucket_, "abandoned", other.value().uploadId).ok());
  ListPartsRequest gone;
  gone.bucket = bucket_;
  gone.key = "abandoned";
  gone.uploadId = other.value().uploadId;
  auto after = client_->ListParts(gone);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().httpStatus, 404);  // NoSuchUpload (the gateway says NoSuchKey)
}

TEST_P(S3Objects, BatchDeletes) {
  for (const char* k : {"d/1", "d/2 two", "d/\xF3\xBB\xBE\x80"}) Put(k, "x");
  DeleteObjectsRequest del;
  del.bucket = bucket_;
  del.keys = {"d/1", "d/2 two", "d/\xF3\xBB\xBE\x80", "d/never-existed"};
  auto r = client_->DeleteObjects(del);
  ASSERT_TRUE(r.ok()) << r.error().Describe();
  EXPECT_EQ(r.value().deleted.size(), 4u);  // a missing key counts as deleted
  EXPECT_TRUE(r.value().errors.empty());
  int pages = 0;
  // The empty listing proves the deletes on the server itself, not just in the reply. It relies on
  // this test's bucket holding nothing else.
  EXPECT_TRUE(ListAll({}, &pages).empty());

  Put("q/1", "x");
  del.keys = {"q/1"};
  del.quiet = true;
  auto quiet = client_->DeleteObjects(del);
  ASSERT_TRUE(quiet.ok());
  // A quiet reply names only failures, so success has to be confirmed by looking for the object.
  EXPECT_EQ(Head("q/1").error().httpStatus, 404);
  if (!IsRgw()) {
    // moto ignores Quiet; the gateway honours it
  } else {
    EXPECT_TRUE(quiet.value().deleted.empty());
  }

  // S3 takes at most 1000 keys in one batch. The limit is on the count, so the same key repeated
  // 1001 times is enough to exceed it.
  del.keys.assign(1001, "k");
  auto tooMany = client_->DeleteObjects(del);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().code, "InvalidRequest");

  // Per-key errors: a bucket policy that forbids deleting one prefix makes
  // the server refuse those keys while it deletes the rest.
  TAVO_SKIP_ON("moto", "moto does not enforce bucket policies without IAM");
  // The Deny covers every principal, so it also hits the client of this test, which can otherwise
  // delete here. The resource pattern limits it to keys under "protected/", which leaves "free"
  // deletable.
  const std::string policy =
      "{\"Version\":\"2012-10-17\",\"Statement\":[{\"Effect\":\"Deny\",\"Principal\":\"*\","
      "\"Action\":\"s3:DeleteObject\",\"Resource\":\"arn:aws:s3:::" + bucket_ + "/protected/*\"}]}";
  // Sent through the generic Execute: BucketCall supplies the operation name, method, bucket and
  // query parameter, and the policy document becomes the body.
  S3ProtocolClient::Call setPolicy =
      S3ProtocolClient::BucketCall("PutBucketPolicy", http::Method::Put, bucket_, {{"policy", ""}});
  setPolicy.body = std::make_shared<http::StringBody>(policy);
  auto set = client_->Execute(setPolicy, {});
  ASSERT_TRUE(set.ok()) << set.error().Describe();
  Put("free", "x");
  Put("protected/kept", "x");
  DeleteObjectsRequest mixed;
  mixed.bucket = bucket_;
  mixed.keys = {"free", "protected/kept"};
  auto perKey = client_->DeleteObjects(mixed);
  // The call as a whole succeeds although one key was refused, so a caller that checks only ok()
  // would miss the failure; the errors list has to be read as well.
  ASSERT_TRUE(perKey.ok()) << perKey.error().Describe();
  EXPECT_EQ(perKey.value().deleted, std::vector<std::string>{"free"});
  ASSERT_EQ(perKey.value().errors.size(), 1u);
  EXPECT_EQ(perKey.value().errors[0].key, "protected/kept");
  EXPECT_EQ(perKey.value().errors[0].code, "AccessDenied");
  EXPECT_TRUE(Head("protected/kept").ok());
}

TEST_P(S3Objects, ObjectTaggingAndAcls) {
  Put("tagged", "x");
  TagSet tags{{"a", "1"}, {"b", "two words"}};
  ASSERT_TRUE(client_->PutObjectTagging(bucket_, "tagged", tags).ok());
  auto got = client_->GetObjectTagging(bucket_, "tagged");
  ASSERT_TRUE(got.ok()) << got.error().Describe();
  std::sort(got.value().begin(), got.value().end());
  EXPECT_EQ(got.value(), tags);

  auto acl = client_->GetObjectAcl(bucket_, "tagged");
  ASSERT_TRUE(acl.ok()) << acl.error().Describe();
  EXPECT_FALSE(acl.value().ownerId.empty());
  ASSERT_FALSE(acl.value().grants.empty());
  EXPECT_EQ(acl.value().grants[0].permission, "FULL_CONTROL");

  PutObjectAclRequest canned;
  canned.bucket = bucket_;
  canned.key = "tagged";
  canned.cannedAcl = "public-read";
  ASSERT_TRUE(client_->PutObjectAcl(canned).ok());
  auto pub = client_->GetObjectAcl(bucket_, "tagged");
  ASSERT_TRUE(pub.ok());
  bool allUsersRead = false;
  // The canned ACL comes back as a READ grant to the AllUsers group, recognised by its URI. Its
  // position among the grants is not assumed, so all of them are searched.
  for (const auto& g : pub.value().grants)
    allUsersRead = allUsersRead || (g.uri.find("AllUsers") != std::string::npos && g.permission == "READ");
  EXPECT_TRUE(allUsersRead);

  PutObjectAclRequest policy;
  policy.bucket = bucket_;
  policy.key = "tagged";
  policy.policy = acl.value();  // back to the owner's grant only
  ASSERT_TRUE(client_->PutObjectAcl(policy).ok());
  EXPECT_EQ(client_->GetObjectAcl(bucket_, "tagged").value().grants.size(), acl.value().grants.size());

  // The public grants again, as headers: every grant lands, the owner stays.
  PutObjectAclRequest headers;
  headers.bucket = bucket_;
  headers.key = "tagged";
  // Only the grants are filled in and no owner is given; the owner check at the end shows that the
  // server kept its own.
  headers.policy.grants = pub.value().grants;
  headers.grantsInHeaders = true;
  // The header form is used only for grants that pass this check, so it is asserted before the
  // request is sent.
  ASSERT_TRUE(GrantsFitHeaders(headers.policy.grants));
  auto put = client_->PutObjectAcl(headers);
  ASSERT_TRUE(put.ok()) << put.error().Describe();
  auto back = client_->GetObjectAcl(bucket_, "tagged");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().ownerId, acl.value().ownerId);
  EXPECT_EQ(back.value().grants.size(), pub.value().grants.size());
}

TEST_P(S3Objects, ServerSideEncryption) {
  // The raw key is 32 bytes long, the size AES-256 requires; a string of another length would not
  // be a valid customer key.
  const CustomerKey key = CustomerKey::FromRawKey(std::string("0123456789abcdef0123456789abcdef"));
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "sse-c";
  put.body = std::make_shared<http::StringBody>("secret data");
  put.options.customerKey = key;
  auto stored = client_->PutObject(put);
  ASSERT_TRUE(stored.ok()) << stored.error().Describe();
  auto head = Head("sse-c", key);
  ASSERT_TRUE(head.ok()) << head.error().Describe();
  // The length reported is that of the plain text: "secret data" has 11 characters.
  EXPECT_EQ(head.value().contentLength, 11u);
  GetObjectRequest get;
  get.bucket = bucket_;
  get.key = "sse-c";
  get.customerKey = key;
  auto body = client_->GetObject(get);
  ASSERT_TRUE(body.ok()) << body.error().Describe();
  EXPECT_EQ(body.value().body, "secret data");
  if (IsRgw()) {  // moto stores the key but does not insist on it
    get.customerKey = {};
    auto without = client_->GetObject(get);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().httpStatus, 400);
    // An error description may end up in a log, so it must not contain the customer key.
    EXPECT_EQ(without.error().Describe().find(key.keyBase64), std::string::npos);
  }

  put.key = "sse-kms";
  // Resetting the options drops the customer key, which cannot be combined with a KMS key in one
  // request. The body object stays and is sent again, so it has to be readable from the start for
  // each PUT.
  put.options = {};
  put.options.kmsKeyId = "tavokey";
  auto kms = client_->PutObject(put);
  ASSERT_TRUE(kms.ok()) << kms.error().Describe();
  EXPECT_EQ(Head("sse-kms").value().serverSideEncryption, "aws:kms");
  EXPECT_EQ(GetBody("sse-kms"), "secret data");

  TAVO_SKIP_ON("rgw", "SSE-S3 (AES256) needs a key service this gateway build does not have");
  put.key = "sse-s3";
  put.options = {};
  put.options.sse = ServerSideEncryption::Aes256;
  put.options.storageClass = "STANDARD_IA";
  put.options.cannedAcl = "bucket-owner-full-control";
  ASSERT_TRUE(client_->PutObject(put).ok());
  auto s3head = Head("sse-s3");
  EXPECT_EQ(s3head.value().serverSideEncryption, "AES256");
  EXPECT_EQ(s3head.value().storageClass, "STANDARD_IA");
}

TEST_P(S3Objects, VirtualHostedAddressing) {
  TAVO_SKIP_ON("moto", "moto_server serves path-style requests only");
  const std::string port = std::to_string(server_->port());
  auto vh = Client([&](S3ClientConfig& c) {
    // A host name is needed here because the bucket is put in front of it as a subdomain, which a
    // numeric address cannot carry.
    c.endpoint = "http://localhost:" + port;
    c.virtualHosted = true;
    // The entries use curl's host:port:address form and pin both names to the loopback address, so
    // the test does not depend on the system resolving a subdomain of localhost.
    c.transport.resolve = {bucket_ + ".localhost:" + port + ":127.0.0.1", "localhost:" + port + ":127.0.0.1"};
  });
  PutObjectRequest put;
  put.bucket = bucket_;
  put.key = "vh/a b";
  put.body = std::make_shared<http::StringBody>("virtual");
  auto r = vh->PutObject(put);
  ASSERT_TRUE(r.ok()) << r.error().Describe();
  EXPECT_EQ(GetBody("vh/a b"), "virtual");  // read back path-style
  EXPECT_TRUE(vh->HeadBucket(bucket_).ok());
}

TAVO_S3_SERVERS(S3Objects);

}  // namespace
}  // namespace tavo::test
