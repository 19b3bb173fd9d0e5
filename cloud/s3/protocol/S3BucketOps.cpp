// Bucket-level operations: existence, listing, tagging, batch deletes.
#include "cloud/http/Digest.h"
#include "cloud/s3/protocol/S3Headers.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Reply.h"
#include "cloud/s3/protocol/S3Xml.h"

namespace tavo::s3 {

using http::Method;

S3Error MalformedReply(const char* op, const http::HttpResponse& r) {
  S3Error e;
  e.kind = S3ErrorKind::Service;
  e.httpStatus = r.status;
  e.code = "MalformedReply";
  e.message = std::string(op) + ": the reply body is not the expected XML document";
  e.headers = r.headers;
  return e;
}

S3Outcome<S3Done> DoneReply(S3Outcome<http::HttpResponse> r) {
  if (!r) return r.error();
  return S3Done{std::move(r.value().headers)};
}

S3Outcome<CopyResult> CopyReply(const char* op, S3Outcome<http::HttpResponse> r) {
  if (!r) return r.error();
  auto out = ParseReply<CopyResult>(op, r.value(), ParseCopyResult);
  if (out) out.value().headers = std::move(r.value().headers);
  return out;
}

std::shared_ptr<http::StringBody> XmlBody(std::string text, http::HeaderList* headers) {
  headers->emplace_back("Content-Type", "application/xml");
  headers->emplace_back("Content-MD5", ContentMd5(text));
  return std::make_shared<http::StringBody>(std::move(text));
}

S3Outcome<S3Done> S3ProtocolClient::HeadBucket(const std::string& bucket, const CallOptions& o) {
  Call c = BucketCall("HeadBucket", Method::Head, bucket);
  return DoneReply(Execute(c, o));
}

S3Outcome<S3Done> S3ProtocolClient::CreateBucket(const std::string& bucket, const CallOptions& o) {
  Call c = BucketCall("CreateBucket", Method::Put, bucket);
  if (config_.region != "us-east-1") {
    c.body = std::make_shared<http::StringBody>(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
        config_.region + "</LocationConstraint></CreateBucketConfiguration>");
  }
  return DoneReply(Execute(c, o));
}

S3Outcome<S3Done> S3ProtocolClient::DeleteBucket(const std::string& bucket, const CallOptions& o) {
  Call c = BucketCall("DeleteBucket", Method::Delete, bucket);
  return DoneReply(Execute(c, o));
}

S3Outcome<ListBucketsResult> S3ProtocolClient::ListBuckets(const CallOptions& o) {
  Call c = BucketCall("ListBuckets", Method::Get, "");
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<ListBucketsResult>(c.op, r.value(), ParseListBuckets);
}

S3Outcome<ListObjectsV2Result> S3ProtocolClient::ListObjectsV2(const ListObjectsV2Request& req, const CallOptions& o) {
  Call c = BucketCall("ListObjectsV2", Method::Get, req.bucket);
  c.query.emplace_back("list-type", "2");
  if (!req.prefix.empty()) c.query.emplace_back("prefix", req.prefix);
  if (!req.delimiter.empty()) c.query.emplace_back("delimiter", req.delimiter);
  if (req.maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(req.maxKeys));
  if (!req.continuationToken.empty()) c.query.emplace_back("continuation-token", req.continuationToken);
  if (!req.startAfter.empty()) c.query.emplace_back("start-after", req.startAfter);
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<ListObjectsV2Result>(c.op, r.value(), ParseListObjectsV2);
}

S3Outcome<TagSet> S3ProtocolClient::GetBucketTagging(const std::string& bucket, const CallOptions& o) {
  Call c = BucketCall("GetBucketTagging", Method::Get, bucket, {{"tagging", ""}});
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<TagSet>(c.op, r.value(), ParseTagging);
}

S3Outcome<S3Done> S3ProtocolClient::PutBucketTagging(const std::string& bucket, const TagSet& tags,
                                                     const CallOptions& o) {
  Call c = BucketCall("PutBucketTagging", Method::Put, bucket, {{"tagging", ""}});
  c.body = XmlBody(TaggingDocument(tags), &c.headers);
  return DoneReply(Execute(c, o));
}

S3Outcome<DeleteObjectsResult> S3ProtocolClient::DeleteObjects(const DeleteObjectsRequest& req,
                                                               const CallOptions& o) {
  if (req.keys.empty() || req.keys.size() > 1000) {
    S3Error e;
    e.code = "InvalidRequest";
    e.message = "DeleteObjects takes 1 to 1000 keys, not " + std::to_string(req.keys.size());
    return e;
  }
  Call c = BucketCall("DeleteObjects", Method::Post, req.bucket, {{"delete", ""}});
  c.body = XmlBody(DeleteDocument(req), &c.headers);
  c.errorMayFollow200 = true;
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<DeleteObjectsResult>(c.op, r.value(), ParseDeleteResult);
}

}  // namespace tavo::s3
