// Multipart uploads: create, upload (and copy) parts, complete, abort, list.
#include "cloud/s3/protocol/S3Headers.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Reply.h"
#include "cloud/s3/protocol/S3Xml.h"

namespace tavo::s3 {

using http::Method;

S3Outcome<CreateMultipartUploadResult> S3ProtocolClient::CreateMultipartUpload(
    const CreateMultipartUploadRequest& req, const CallOptions& o) {
  Call c = ObjectCall("CreateMultipartUpload", Method::Post, req.bucket, req.key, {{"uploads", ""}});
  AddWriteHeaders(req.options, &c.headers);
  auto r = Execute(c, o);
  if (!r) return r.error();
  CreateMultipartUploadResult out;
  if (!ParseCreateMultipart(r.value().body, &out.uploadId)) return MalformedReply(c.op, r.value());
  out.headers = std::move(r.value().headers);
  return out;
}

S3Outcome<CopyResult> S3ProtocolClient::UploadPart(const UploadPartRequest& req, const CallOptions& o) {
  Call c = ObjectCall("UploadPart", Method::Put, req.bucket, req.key, {{"partNumber", std::to_string(req.partNumber)}, {"uploadId", req.uploadId}});
  c.body = req.body ? req.body : std::make_shared<http::StringBody>("");
  AddCustomerKeyHeaders(req.customerKey, false, &c.headers);
  auto r = Execute(c, o);
  if (!r) return r.error();
  CopyResult out;
  out.headers = std::move(r.value().headers);
  if (auto it = out.headers.find("etag"); it != out.headers.end()) out.etag = it->second;
  if (out.etag.empty()) return MalformedReply(c.op, r.value());
  return out;
}

S3Outcome<CopyResult> S3ProtocolClient::UploadPartCopy(const UploadPartCopyRequest& req, const CallOptions& o) {
  Call c = ObjectCall("UploadPartCopy", Method::Put, req.bucket, req.key, {{"partNumber", std::to_string(req.partNumber)}, {"uploadId", req.uploadId}});
  c.body = std::make_shared<http::StringBody>("");
  c.errorMayFollow200 = true;
  AddCopySourceHeader(req.sourceBucket, req.sourceKey, &c.headers);
  if (!req.sourceRange.empty()) c.headers.emplace_back("x-amz-copy-source-range", req.sourceRange);
  AddCustomerKeyHeaders(req.sourceCustomerKey, true, &c.headers);
  AddCustomerKeyHeaders(req.customerKey, false, &c.headers);
  return CopyReply(c.op, Execute(c, o));
}

S3Outcome<CompleteMultipartUploadResult> S3ProtocolClient::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& req, const CallOptions& o) {
  Call c = ObjectCall("CompleteMultipartUpload", Method::Post, req.bucket, req.key, {{"uploadId", req.uploadId}});
  c.headers.emplace_back("Content-Type", "application/xml");
  if (req.ifNoneMatchStar) c.headers.emplace_back("If-None-Match", "*");
  c.body = std::make_shared<http::StringBody>(CompleteMultipartDocument(req.parts));
  c.errorMayFollow200 = true;
  auto r = Execute(c, o);
  if (!r) return r.error();
  auto out = ParseReply<CompleteMultipartUploadResult>(c.op, r.value(), ParseCompleteMultipart);
  if (out) out.value().headers = std::move(r.value().headers);
  return out;
}

S3Outcome<S3Done> S3ProtocolClient::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                         const std::string& uploadId, const CallOptions& o) {
  Call c = ObjectCall("AbortMultipartUpload", Method::Delete, bucket, key, {{"uploadId", uploadId}});
  return DoneReply(Execute(c, o));
}

S3Outcome<ListPartsResult> S3ProtocolClient::ListParts(const ListPartsRequest& req, const CallOptions& o) {
  Call c = ObjectCall("ListParts", Method::Get, req.bucket, req.key, {{"uploadId", req.uploadId}});
  if (req.maxParts > 0) c.query.emplace_back("max-parts", std::to_string(req.maxParts));
  if (req.partNumberMarker > 0) c.query.emplace_back("part-number-marker", std::to_string(req.partNumberMarker));
  auto r = Execute(c, o);
  if (!r) return r.error();
  return ParseReply<ListPartsResult>(c.op, r.value(), ParseListParts);
}

}  // namespace tavo::s3
