// Single-blob operations: put, get (blocking and asynchronous), properties,
// metadata, delete.
#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzReply.h"

namespace tavo::az {

using http::Method;

namespace {
// The end of an HTTP range is inclusive, hence the - 1: offset 100 and length 50 give
// "bytes=100-149". Without a length the range is open, "bytes=100-", and runs to the end of the
// blob.
std::string RangeHeader(uint64_t offset, const std::optional<uint64_t>& length) {
  std::string r = "bytes=" + std::to_string(offset) + "-";
  if (length) r += std::to_string(offset + *length - 1);
  return r;
}

AzOutcome<GetBlobResult> GetBlobReply(bool hasSink, AzOutcome<http::HttpResponse> r) {
  if (!r) return r.error();
  http::HttpResponse& resp = r.value();
  GetBlobResult out;
  out.properties = BlobPropertiesFromHeaders(resp);
  // With a sink the bytes went there and the body isn't the measure, so the transport's own count
  // is used.
  out.bytesReceived = hasSink ? resp.sinkBytes : resp.body.size();
  const std::string* length = resp.Header("content-length");
  // For a ranged read, content-length is the size of the range, not of the blob. A reply without
  // the header skips the check.
  if (length && std::strtoull(length->c_str(), nullptr, 10) != out.bytesReceived) {
    // curl reports a short body itself; this catches a sink that kept quiet
    AzError e;
    e.kind = AzErrorKind::Transport;
    e.code = http::TransportErrorName(http::TransportError::Io);
    e.message = "GetBlob: received " + std::to_string(out.bytesReceived) + " of " + *length + " bytes";
    // Execute has already returned by now, so its loop doesn't retry this error; the flag only
    // tells the caller that trying again may help.
    e.retryable = true;
    e.headers = resp.headers;
    return e;
  }
  out.body = std::move(resp.body);
  return out;
}
}  // namespace

AzOutcome<AzDone> AzBlobClient::PutBlob(const PutBlobRequest& req, const CallOptions& o) {
  Call c = MakeCall("PutBlob", Method::Put, req.container, req.blob);
  // A null body means an empty blob: the request still carries a body, of length 0.
  c.body = req.body ? req.body : std::make_shared<http::StringBody>("");
  c.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  if (!req.contentType.empty()) c.headers.emplace_back("Content-Type", req.contentType);
  AddMetadataHeaders(req.metadata, &c.headers);
  AddConditionHeaders(req.conditions, &c.headers);
  return DoneReply(Execute(c, o, DefaultRetry()));
}

namespace {

// The request of one ranged, conditional Get Blob, for both transports.
AzBlobClient::Call GetBlobCall(const GetBlobRequest& req) {
  AzBlobClient::Call c = AzBlobClient::MakeCall("GetBlob", Method::Get, req.container, req.blob);
  c.sink = req.sink;
  // Offset 0 without a length asks for the whole blob and sends no range. Offset 0 with length 10
  // does send one, "bytes=0-9".
  if (req.offset > 0 || req.length) c.headers.emplace_back("x-ms-range", RangeHeader(req.offset, req.length));
  AddConditionHeaders(req.conditions, &c.headers);
  return c;
}

}  // namespace

AzOutcome<GetBlobResult> AzBlobClient::GetBlob(const GetBlobRequest& req, const CallOptions& o) {
  // An inclusive range can't express zero bytes: offset 10 would give "bytes=10-9".
  if (req.length && *req.length == 0) return LocalError("InvalidRange", "GetBlob: an empty range");
  return GetBlobReply(req.sink != nullptr, Execute(GetBlobCall(req), o, DownloadRetry()));
}

void AzBlobClient::GetBlobAsync(GetBlobRequest req, CallOptions o, std::function<void(AzOutcome<GetBlobResult>)> done) {
  Call c = GetBlobCall(req);
  c.download = true;
  // Kept apart because the completion outlives req and needs only this fact about it.
  const bool hasSink = req.sink != nullptr;
  ExecuteAsync(std::move(c), o, DownloadRetry(), [hasSink, done = std::move(done)](AzOutcome<http::HttpResponse> r) {
    done(GetBlobReply(hasSink, std::move(r)));
  });
}

AzOutcome<BlobProperties> AzBlobClient::GetBlobProperties(const std::string& container, const std::string& blob,
                                                          const CallOptions& o) {
  Call c = MakeCall("GetBlobProperties", Method::Head, container, blob);
  auto r = Execute(c, o, DefaultRetry());
  if (!r) return r.error();
  // A HEAD reply has no body, so everything comes from its headers.
  return BlobPropertiesFromHeaders(r.value());
}

AzOutcome<AzDone> AzBlobClient::SetBlobMetadata(const std::string& container, const std::string& blob,
                                                const Metadata& metadata, const Conditions& conditions,
                                                const CallOptions& o) {
  Call c = MakeCall("SetBlobMetadata", Method::Put, container, blob, {{"comp", "metadata"}});
  c.body = std::make_shared<http::StringBody>("");
  AddMetadataHeaders(metadata, &c.headers);
  AddConditionHeaders(conditions, &c.headers);
  return DoneReply(Execute(c, o, DefaultRetry()));
}

AzOutcome<DeleteBlobResult> AzBlobClient::DeleteBlob(const std::string& container, const std::string& blob,
                                                     const CallOptions& o) {
  Call c = MakeCall("DeleteBlob", Method::Delete, container, blob);
  // Without this header the service refuses to delete a blob that has snapshots.
  c.headers.emplace_back("x-ms-delete-snapshots", "include");
  auto r = Execute(c, o, DefaultRetry());
  if (!r) {
    // Only a missing blob counts as success; a missing container has another code and stays an
    // error. existed can also be false when an earlier attempt deleted the blob but its reply was
    // lost.
    if (r.error().code == "BlobNotFound") return DeleteBlobResult{false};
    return r.error();
  }
  return DeleteBlobResult{true};
}

}  // namespace tavo::az
