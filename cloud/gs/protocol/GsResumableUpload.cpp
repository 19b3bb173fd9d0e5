// Resumable uploads: the session, its chunks, the status query and cancel.
// A chunk is sent from the first byte the session does not hold yet, so a
// chunk stored short or broken off is resent from where the session says.
#include "cloud/gs/protocol/GsRequests.h"
#include "cloud/http/PercentEncode.h"
#include "cloud/http/RetryWait.h"

namespace tavo::gs {

namespace {
// The status of a session still waiting for bytes. Calls list it in alsoOk because it is an
// expected answer here, not a failure.
constexpr long kResumeIncomplete = 308;

// The bytes a session holds, from its "Range: bytes=0-N" (none: 0).
uint64_t CommittedBytes(const http::HttpResponse& r) {
  const std::string* range = r.Header("range");
  if (!range) return 0;
  size_t dash = range->find('-');
  if (dash == std::string::npos) return 0;
  // N is the index of the last byte held, so the count is one more: "bytes=0-262143" gives 262144.
  return std::strtoull(range->c_str() + dash + 1, nullptr, 10) + 1;
}

// The session URL is already complete, hence absoluteUrl. The key headers go out again with each
// request of the session.
GsProtocolClient::Call SessionCall(const char* op, http::Method method, const ResumableSession& s) {
  GsProtocolClient::Call c;
  c.op = op;
  c.method = method;
  c.path = s.url;
  c.absoluteUrl = true;
  AddKeyHeaders(s.key, false, &c.headers);
  return c;
}
}  // namespace

GsOutcome<ResumableSession> GsProtocolClient::StartResumableUpload(const ResumableUploadRequest& r,
                                                                   const CallOptions& o) {
  if (auto bad = CheckName("StartResumableUpload", r.bucket, r.name)) return *bad;
  Call c;
  c.op = "StartResumableUpload";
  c.method = http::Method::Post;
  c.path = "/upload/storage/v1/b/" + http::PercentEncode(r.bucket) + "/o";
  c.query = {{"uploadType", "resumable"}, {"name", r.name}};
  AddGenerationMatch(r.ifGenerationMatch, &c.query);
  if (!r.kmsKeyName.empty()) c.query.emplace_back("kmsKeyName", r.kmsKeyName);
  AddKeyHeaders(r.key, false, &c.headers);
  ObjectMetadata m = r.metadata;
  // The request's name replaces one set in the metadata, so it agrees with the name in the query.
  m.name = r.name;
  c.body = JsonBody(WritableObjectJson(m), &c.headers);
  auto resp = Execute(c, o);
  if (!resp) return resp.error();
  const std::string* location = resp.value().Header("location");
  if (!location || location->empty())
    return LocalError(GsCode::Internal, "StartResumableUpload: the reply names no session");
  // The session keeps the key, so later calls need only the session to repeat its headers.
  return ResumableSession{*location, r.key};
}

// Asks with an empty body and an open range, so no object bytes are sent. A 308 yields the count
// held so far; another accepted status means the upload is complete and the body is the object.
GsOutcome<UploadStatus> GsProtocolClient::QueryUploadStatus(const ResumableSession& s, const CallOptions& o) {
  Call c = SessionCall("QueryUploadStatus", http::Method::Put, s);
  c.headers.emplace_back("Content-Range", "bytes */*");
  c.body = std::make_shared<http::StringBody>("");
  c.alsoOk = {kResumeIncomplete};
  auto resp = Execute(c, o);
  if (!resp) return resp.error();
  UploadStatus status;
  if (resp.value().status == kResumeIncomplete) {
    status.committed = CommittedBytes(resp.value());
    return status;
  }
  auto object = ObjectReply("QueryUploadStatus", std::move(resp));
  if (!object) return object.error();
  status.committed = object.value().size;
  status.object = std::move(object.value());
  return status;
}

GsOutcome<GsDone> GsProtocolClient::CancelUpload(const ResumableSession& s, const CallOptions& o) {
  Call c = SessionCall("CancelUpload", http::Method::Delete, s);
  c.alsoOk = {499};  // the service's answer to a cancelled session
  auto resp = Execute(c, o);
  if (!resp) return resp.error();
  return GsDone{};
}

// Stores a chunk that is not the last: 524288 bytes pass, 300000 do not. The total stays unknown,
// so the session remains open.
GsOutcome<GsDone> GsProtocolClient::UploadChunk(const ResumableSession& s, uint64_t offset, const void* data,
                                                size_t len, const CallOptions& o) {
  if (len == 0 || len % kUploadChunkQuantum != 0)
    return LocalError(GsCode::InvalidArgument, "UploadChunk: " + std::to_string(len) +
                                                   " bytes; a chunk before the last is a multiple of 262144");
  return SendChunk(s, offset, static_cast<const char*>(data), len, std::nullopt, nullptr, o);
}

GsOutcome<ObjectMetadata> GsProtocolClient::UploadFinalChunk(const ResumableSession& s, uint64_t offset,
                                                             const void* data, size_t len, uint64_t totalSize,
                                                             const CallOptions& o) {
  if (offset + len != totalSize)
    return LocalError(GsCode::InvalidArgument, "UploadFinalChunk: the chunk does not end at the total size");
  ObjectMetadata done;
  auto sent = SendChunk(s, offset, static_cast<const char*>(data), len, totalSize, &done, o);
  if (!sent) return sent.error();
  return done;
}

GsOutcome<GsDone> GsProtocolClient::SendChunk(const ResumableSession& s, uint64_t offset, const char* data,
                                              size_t len, std::optional<uint64_t> total, ObjectMetadata* done,
                                              const CallOptions& o) {
  const GsRetryPolicy& retry = o.retry ? *o.retry : retry_;
  CallOptions once = o;
  once.retry = &GsRetryPolicy::None();  // failures are counted here, across resends
  const uint64_t end = offset + len;
  uint64_t pos = offset;
  int failures = 0, requests = 0;
  for (;;) {
    Call c = SessionCall(total ? "UploadFinalChunk" : "UploadChunk", http::Method::Put, s);
    const std::string size = total ? std::to_string(*total) : "*";
    // The header's last byte is inclusive, hence end - 1. When nothing is left to send, the form
    // without a range asks a final upload to finish.
    c.headers.emplace_back("Content-Range", pos < end ? "bytes " + std::to_string(pos) + "-" +
                                                            std::to_string(end - 1) + "/" + size
                                                      : "bytes */" + size);
    c.body = std::make_shared<http::BufferBody>(data + (pos - offset), end - pos);
    c.alsoOk = {kResumeIncomplete};
    auto resp = Execute(c, once);
    requests += resp ? 1 : resp.error().attempts;
    GsError error;
    // An accepted status other than 308 means the object is complete; only a final chunk has a
    // place for its metadata.
    if (resp && resp.value().status != kResumeIncomplete) {
      if (!done) return GsDone{};
      auto object = ObjectReply("UploadFinalChunk", std::move(resp));
      if (!object) return object.error();
      *done = std::move(object.value());
      return GsDone{};
    }
    if (resp) {
      const uint64_t committed = CommittedBytes(resp.value());
      // Without a total, holding everything up to end is success. With one, a 308 means the object
      // is not finished even if all bytes arrived, so the loop goes on to the request without a
      // range.
      if (!total && committed >= end) return GsDone{};
      if (committed > pos) {
        pos = committed;  // stored short: send the rest, no failure
        continue;
      }
      error = LocalError(GsCode::Unavailable, "the session stored none of the chunk");
      // NextDelay gives up at once on an error not marked retryable.
      error.retryable = true;
    } else {
      error = resp.error();
    }
    error.attempts = requests;
    // failures is not reset when bytes get through, so the policy's limit covers the whole chunk.
    auto delay = retry.NextDelay(error, ++failures);
    if (!delay) return error;
    if (!http::WaitWhileWanted(*delay, o.keepGoing)) {
      error.code = GsCode::Cancelled;
      return error;
    }
    // Resume where the session says: a broken request may have stored part of the chunk.
    auto status = QueryUploadStatus(s, once);
    // The query also runs without retries, so its failure ends the chunk. The extra 1 counts the
    // query itself.
    if (!status) {
      GsError e = status.error();
      e.attempts = requests + 1;
      return e;
    }
    ++requests;
    // The upload may have completed although its reply was lost; resending is then needless.
    if (status.value().object) {
      if (done) *done = std::move(*status.value().object);
      return GsDone{};
    }
    // data begins at offset, so earlier bytes cannot be resent from here.
    if (status.value().committed < offset)
      return LocalError(GsCode::DataLoss, "the session lost bytes before this chunk");
    pos = status.value().committed;
    if (!total && pos >= end) return GsDone{};
  }
}

}  // namespace tavo::gs
