// Single-object operations: head, get, put, copy, delete, tagging, ACLs.
#include "cloud/s3/protocol/S3Headers.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Reply.h"
#include "cloud/s3/protocol/S3Xml.h"

namespace tavo::s3 {

using http::Method;

S3Outcome<ObjectInfo> S3ProtocolClient::HeadObject(const HeadObjectRequest& req, const CallOptions& o) {
  Call c = ObjectCall("HeadObject", Method::Head, req.bucket, req.key);
  AddCustomerKeyHeaders(req.customerKey, false, &c.headers);
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ObjectInfoFromHeaders(r.value().headers);
}

S3Outcome<GetObjectResult> S3ProtocolClient::GetObject(const GetObjectRequest& req, const CallOptions& o) {
  Call c = ObjectCall("GetObject", Method::Get, req.bucket, req.key);
  c.sink = req.sink;
  if (!req.range.empty()) c.headers.emplace_back("Range", req.range);
  if (!req.ifMatch.empty()) c.headers.emplace_back("If-Match", req.ifMatch);
  AddCustomerKeyHeaders(req.customerKey, false, &c.headers);
  auto r = Execute(c, o);
  if (!r) return r.error();
  http::HttpResponse& resp = r.value();
  GetObjectResult out;
  out.info = ObjectInfoFromHeaders(resp.headers);
  if (const std::string* cr = resp.Header("content-range")) out.contentRange = *cr;
  out.bytesReceived = req.sink ? resp.sinkBytes : resp.body.size();
  if (resp.Header("content-length") && out.info.contentLength != out.bytesReceived) {
    // curl reports a short body itself; this catches a sink that kept quiet
    S3Error e;
    e.kind = S3ErrorKind::Transport;
    e.code = http::TransportErrorName(http::TransportError::Io);
    e.message = "GetObject: received " + std::to_string(out.bytesReceived) + " of " +
                std::to_string(out.info.contentLength) + " bytes";
    e.retryable = true;
    e.headers = resp.headers;
    return e;
  }
  out.body = std::move(resp.body);
  return out;
}

S3Outcome<PutObjectResult> S3ProtocolClient::PutObject(const PutObjectRequest& req, const CallOptions& o) {
  Call c = ObjectCall("PutObject", Method::Put, req.bucket, req.key);
  c.body = req.body ? req.body : std::make_shared<http::StringBody>("");
  AddWriteHeaders(req.options, &c.headers);
  if (req.ifNoneMatchStar) c.headers.emplace_back("If-None-Match", "*");
  auto r = Execute(c, o);
  if (!r) return r.error();
  PutObjectResult out;
  out.headers = std::move(r.value().headers);
  if (auto it = out.headers.find("etag"); it != out.headers.end()) out.etag = it->second;
  if (auto it = out.headers.find("x-amz-version-id"); it != out.headers.end()) out.versionId = it->second;
  return out;
}

S3Outcome<CopyResult> S3ProtocolClient::CopyObject(const CopyObjectRequest& req, const CallOptions& o) {
  Call c = ObjectCall("CopyObject", Method::Put, req.bucket, req.key);
  c.body = std::make_shared<http::StringBody>("");
  c.errorMayFollow200 = true;
  AddCopySourceHeader(req.sourceBucket, req.sourceKey, &c.headers);
  if (req.directive == MetadataDirective::Replace) {
    c.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
    AddWriteHeaders(req.options, &c.headers);
  } else {
    WriteOptions keep = req.options;  // COPY: the source's metadata and content headers stay
    keep.metadata.clear();
    keep.contentType = keep.contentEncoding = keep.contentDisposition = keep.contentLanguage = keep.cacheControl = "";
    keep.websiteRedirectLocation.clear();
    c.headers.emplace_back("x-amz-metadata-directive", "COPY");
    AddWriteHeaders(keep, &c.headers);
  }
  AddCustomerKeyHeaders(req.sourceCustomerKey, true, &c.headers);
  if (req.ifNoneMatchStar) c.headers.emplace_back("If-None-Match", "*");
  return CopyReply(c.op, Execute(c, o));
}

S3Outcome<S3Done> S3ProtocolClient::DeleteObject(const std::string& bucket, const std::string& key,
                                                 const CallOptions& o) {
  Call c = ObjectCall("DeleteObject", Method::Delete, bucket, key);
  return DoneReply(Execute(c, o));
}

S3Outcome<TagSet> S3ProtocolClient::GetObjectTagging(const std::string& bucket, const std::string& key,
                                                     const CallOptions& o) {
  Call c = ObjectCall("GetObjectTagging", Method::Get, bucket, key, {{"tagging", ""}});
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<TagSet>(c.op, r.value(), ParseTagging);
}

S3Outcome<S3Done> S3ProtocolClient::PutObjectTagging(const std::string& bucket, const std::string& key,
                                                     const TagSet& tags, const CallOptions& o) {
  Call c = ObjectCall("PutObjectTagging", Method::Put, bucket, key, {{"tagging", ""}});
  c.body = XmlBody(TaggingDocument(tags), &c.headers);
  return DoneReply(Execute(c, o));
}

S3Outcome<AccessControlPolicy> S3ProtocolClient::GetObjectAcl(const std::string& bucket, const std::string& key,
                                                              const CallOptions& o) {
  Call c = ObjectCall("GetObjectAcl", Method::Get, bucket, key, {{"acl", ""}});
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<AccessControlPolicy>(c.op, r.value(), ParseAccessControl);
}

S3Outcome<S3Done> S3ProtocolClient::PutObjectAcl(const PutObjectAclRequest& req, const CallOptions& o) {
  Call c = ObjectCall("PutObjectAcl", Method::Put, req.bucket, req.key, {{"acl", ""}});
  if (!req.cannedAcl.empty()) {
    c.headers.emplace_back("x-amz-acl", req.cannedAcl);
    c.body = std::make_shared<http::StringBody>("");
  } else if (req.grantsInHeaders) {
    AddGrantHeaders(req.policy.grants, &c.headers);
    c.body = std::make_shared<http::StringBody>("");
  } else {
    c.body = XmlBody(AccessControlDocument(req.policy), &c.headers);
  }
  return DoneReply(Execute(c, o));
}

}  // namespace tavo::s3
