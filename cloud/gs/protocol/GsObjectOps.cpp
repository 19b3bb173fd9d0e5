// Bucket and object operations: metadata, media reads, single-request
// inserts, update, delete, compose, rewrite and one page of a listing.
#include <algorithm>
#include <cstring>

#include "cloud/gs/protocol/GsRequests.h"
#include "cloud/http/PercentEncode.h"

namespace tavo::gs {

namespace {
// Metadata calls and media reads go below kApi, while InsertObject, which carries media, goes
// below kUploadApi. Neither ends in a slash because what is appended starts with one.
constexpr const char* kApi = "/storage/v1";
constexpr const char* kUploadApi = "/upload/storage/v1";

// A multipart/related body: the metadata part, then the media, read in
// place from the caller's source.
class MultipartBody final : public http::BodySource {
 public:
  // media may be null, which stands for no bytes. It is shared rather than copied, so it stays
  // alive for as long as the request holds this body.
  MultipartBody(std::string head, std::shared_ptr<const http::BodySource> media, std::string tail)
      : head_(std::move(head)), media_(std::move(media)), tail_(std::move(tail)) {}
  uint64_t Size() const override { return head_.size() + MediaSize() + tail_.size(); }
  // Treats the three parts as one run of bytes, and a single call may cross them. With a head of
  // 100, media of 1000 and a tail of 20, ReadAt(90, dst, 2000) copies 10, 1000 and 20 bytes, finds
  // position 1120 at the end and returns 1030. No cursor is kept, so a retried request can start
  // again from 0.
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override {
    size_t done = 0;
    const uint64_t media = MediaSize();
    while (done < len) {
      uint64_t at = offset + done;
      size_t n = 0;
      if (at < head_.size()) {
        n = std::min<uint64_t>(len - done, head_.size() - at);
        std::memcpy(dst + done, head_.data() + at, n);
      } else if (at < head_.size() + media) {
        // The length is capped at the end of the media so that the source is not asked for bytes
        // that belong to the tail. A short read is fine: the loop asks again from the new
        // position.
        n = media_->ReadAt(at - head_.size(), dst + done, std::min<uint64_t>(len - done, head_.size() + media - at));
      } else if (at < Size()) {
        uint64_t t = at - head_.size() - media;
        n = std::min<uint64_t>(len - done, tail_.size() - t);
        std::memcpy(dst + done, tail_.data() + t, n);
      }
      // Zero means the end of the body or a source that gave nothing; without the break the loop
      // would spin. The caller then sees a count below len.
      if (n == 0) break;
      done += n;
    }
    return done;
  }

 private:
  // Counting null media as 0 also keeps ReadAt from dereferencing it, since the middle range is
  // then empty.
  uint64_t MediaSize() const { return media_ ? media_->Size() : 0; }
  std::string head_;
  std::shared_ptr<const http::BodySource> media_;
  std::string tail_;
};

// path has to be percent-encoded already, while query values are passed raw, because UrlFor
// encodes the query but not the path. op is kept as a bare pointer, so pass a string literal.
GsProtocolClient::Call MakeCall(const char* op, http::Method method, std::string path, QueryList query = {}) {
  GsProtocolClient::Call c;
  c.op = op;
  c.method = method;
  c.path = std::move(path);
  c.query = std::move(query);
  return c;
}
}  // namespace

// Fetches one page; the caller repeats with the returned nextPageToken until that is empty.
GsOutcome<BucketsPage> GsProtocolClient::ListBuckets(const std::string& project, const std::string& pageToken,
                                                     const CallOptions& o) {
  QueryList q{{"project", project}};
  if (!pageToken.empty()) q.emplace_back("pageToken", pageToken);
  auto r = Execute(MakeCall("ListBuckets", http::Method::Get, std::string(kApi) + "/b", q), o);
  if (!r) return r.error();
  auto doc = ParseJsonReply("ListBuckets", r.value());
  if (!doc) return doc.error();
  BucketsPage page;
  // A reply without "items" gives an empty page, not an error.
  if (doc.value().contains("items") && doc.value()["items"].is_array())
    for (const auto& j : doc.value()["items"]) {
      BucketMetadata b;
      if (ParseBucket(j, &b)) page.items.push_back(std::move(b));
    }
  page.nextPageToken = doc.value().value("nextPageToken", "");
  return page;
}

GsOutcome<BucketMetadata> GsProtocolClient::GetBucketMetadata(const std::string& bucket, const CallOptions& o) {
  if (bucket.empty()) return LocalError(GsCode::InvalidArgument, "GetBucketMetadata: empty bucket name");
  auto r = Execute(
      MakeCall("GetBucketMetadata", http::Method::Get, std::string(kApi) + "/b/" + http::PercentEncode(bucket)), o);
  if (!r) return r.error();
  auto doc = ParseJsonReply("GetBucketMetadata", r.value());
  if (!doc) return doc.error();
  BucketMetadata b;
  // Valid JSON that is not a bucket resource becomes Internal, so a caller does not take a
  // default-filled struct for a real bucket.
  if (!ParseBucket(doc.value(), &b)) return LocalError(GsCode::Internal, "GetBucketMetadata: no bucket resource");
  return b;
}

GsOutcome<ObjectMetadata> GsProtocolClient::GetObjectMetadata(const std::string& bucket, const std::string& name,
                                                              Projection projection, const CallOptions& o) {
  if (auto bad = CheckName("GetObjectMetadata", bucket, name)) return *bad;
  return ObjectReply("GetObjectMetadata", Execute(MakeCall("GetObjectMetadata", http::Method::Get,
                                                           ObjectPath(kApi, bucket, name),
                                                           {{"projection", ProjectionName(projection)}}),
                                                  o));
}

GsOutcome<ReadObjectResult> GsProtocolClient::ReadObject(const ReadObjectRequest& r, const CallOptions& o) {
  if (auto bad = CheckName("ReadObject", r.bucket, r.name)) return *bad;
  // end is exclusive. Refusing end <= begin here also keeps the *r.end - 1 below from wrapping
  // when end is 0.
  if (r.end && *r.end <= r.begin) return LocalError(GsCode::InvalidArgument, "ReadObject: empty range");
  Call c = MakeCall("ReadObject", http::Method::Get, ObjectPath(kApi, r.bucket, r.name), {{"alt", "media"}});
  if (r.generation) c.query.emplace_back("generation", std::to_string(r.generation));
  // HTTP ranges include their last byte: begin 100 and end 200 give "bytes=100-199", and begin 100
  // without an end gives "bytes=100-". With begin 0 and no end the header is left out and the
  // whole object is asked for.
  if (r.begin > 0 || r.end)
    c.headers.emplace_back("Range",
                           "bytes=" + std::to_string(r.begin) + "-" + (r.end ? std::to_string(*r.end - 1) : ""));
  AddKeyHeaders(r.key, false, &c.headers);
  c.sink = r.sink;
  auto resp = Execute(c, o);
  if (!resp) return resp.error();
  ReadObjectResult out;
  if (const std::string* g = resp.value().Header("x-goog-generation"))
    out.generation = std::strtoll(g->c_str(), nullptr, 10);
  out.headers = std::move(resp.value().headers);
  out.body = std::move(resp.value().body);
  // With a sink the data went there, so the transport's count is used; otherwise the size is that
  // of the body just moved into out.
  out.bytes = r.sink ? resp.value().sinkBytes : out.body.size();
  return out;
}

// Sends the object in one request, in one of two forms. Multipart carries the writable metadata
// and the media together; the plain form carries the media alone, with the name in the query and
// contentType as the one metadata field used.
GsOutcome<ObjectMetadata> GsProtocolClient::InsertObject(const InsertObjectRequest& r, const CallOptions& o) {
  if (auto bad = CheckName("InsertObject", r.bucket, r.name)) return *bad;
  Call c = MakeCall("InsertObject", http::Method::Post,
                    std::string(kUploadApi) + "/b/" + http::PercentEncode(r.bucket) + "/o");
  c.query.emplace_back("uploadType", r.multipart ? "multipart" : "media");
  if (!r.multipart) c.query.emplace_back("name", r.name);
  AddGenerationMatch(r.ifGenerationMatch, &c.query);
  if (!r.kmsKeyName.empty()) c.query.emplace_back("kmsKeyName", r.kmsKeyName);
  AddKeyHeaders(r.key, false, &c.headers);
  const std::string mediaType = r.metadata.contentType.empty() ? "application/octet-stream" : r.metadata.contentType;
  if (r.multipart) {
    ObjectMetadata m = r.metadata;
    // The request's name wins over whatever name the caller left in the metadata. In this form the
    // JSON part is the only place the name is sent.
    m.name = r.name;
    const std::string boundary = RandomObjectName("tavo_boundary_") + RandomObjectName();
    std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       WritableObjectJson(m).dump() + "\r\n--" + boundary + "\r\nContent-Type: " + mediaType +
                       "\r\n\r\n";
    // The line break before the closing boundary belongs to the delimiter and not to the media, so
    // the stored object gains no bytes from it.
    c.body = std::make_shared<MultipartBody>(std::move(head), r.body, "\r\n--" + boundary + "--\r\n");
    c.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
  } else {
    // A null body inserts an empty object, matching how MultipartBody treats null media.
    c.body = r.body ? r.body : std::make_shared<http::StringBody>("");
    c.headers.emplace_back("Content-Type", mediaType);
  }
  return ObjectReply("InsertObject", Execute(c, o));
}

GsOutcome<ObjectMetadata> GsProtocolClient::UpdateObject(const std::string& bucket, const std::string& name,
                                                         const ObjectMetadata& m, const CallOptions& o) {
  if (auto bad = CheckName("UpdateObject", bucket, name)) return *bad;
  Call c = MakeCall("UpdateObject", http::Method::Put, ObjectPath(kApi, bucket, name));
  ObjectMetadata body = m;
  // The path already names the object; with the name cleared, WritableObjectJson leaves it out of
  // the body.
  body.name.clear();
  c.body = JsonBody(WritableObjectJson(body), &c.headers);
  return ObjectReply("UpdateObject", Execute(c, o));
}

GsOutcome<GsDone> GsProtocolClient::DeleteObject(const DeleteObjectRequest& r, const CallOptions& o) {
  if (auto bad = CheckName("DeleteObject", r.bucket, r.name)) return *bad;
  Call c = MakeCall("DeleteObject", http::Method::Delete, ObjectPath(kApi, r.bucket, r.name));
  // Generation 0 means none was asked for, so the parameter is left out and the request addresses
  // the live object.
  if (r.generation) c.query.emplace_back("generation", std::to_string(r.generation));
  AddGenerationMatch(r.ifGenerationMatch, &c.query);
  auto resp = Execute(c, o);
  if (!resp) return resp.error();
  return GsDone{};
}

// Joins the sources in the order of r.sources into one destination in the same bucket. The count
// is checked locally, so an empty or oversized list costs no request.
GsOutcome<ObjectMetadata> GsProtocolClient::ComposeObject(const ComposeRequest& r, const CallOptions& o) {
  if (auto bad = CheckName("ComposeObject", r.bucket, r.destination)) return *bad;
  if (r.sources.empty() || r.sources.size() > kMaxComposeSources)
    return LocalError(GsCode::InvalidArgument, "ComposeObject: " + std::to_string(r.sources.size()) +
                                                   " sources; 1 to 32 are allowed");
  Call c = MakeCall("ComposeObject", http::Method::Post, ObjectPath(kApi, r.bucket, r.destination) + "/compose");
  AddGenerationMatch(r.ifGenerationMatch, &c.query);
  if (!r.kmsKeyName.empty()) c.query.emplace_back("kmsKeyName", r.kmsKeyName);
  AddKeyHeaders(r.key, false, &c.headers);
  nlohmann::json body = {{"kind", "storage#composeRequest"}, {"destination", WritableObjectJson(r.metadata)}};
  body["sourceObjects"] = nlohmann::json::array();
  for (const auto& s : r.sources) {
    nlohmann::json j = {{"name", s.name}};
    // Generations are 64-bit and travel as JSON strings, since a JSON number may lose digits
    // beyond 53 bits.
    if (s.generation) j["generation"] = std::to_string(s.generation);
    // The test is on presence and not on value: a precondition of 0 is sent, whereas a generation
    // of 0 above is dropped.
    if (s.ifGenerationMatch) j["objectPreconditions"] = {{"ifGenerationMatch", std::to_string(*s.ifGenerationMatch)}};
    body["sourceObjects"].push_back(std::move(j));
  }
  c.body = JsonBody(body, &c.headers);
  return ObjectReply("ComposeObject", Execute(c, o));
}

// Repeats the request, handing each reply's token to the next, until the service reports done.
// Each step goes through Execute with its own retry count. A failed step ends the whole call, and
// as the token is local, calling again starts the rewrite over.
GsOutcome<RewriteResult> GsProtocolClient::RewriteObject(const RewriteRequest& r, const CallOptions& o) {
  if (auto bad = CheckName("RewriteObject", r.sourceBucket, r.sourceName)) return *bad;
  if (auto bad = CheckName("RewriteObject", r.destinationBucket, r.destinationName)) return *bad;
  // The empty prefix makes the second half "/b/BUCKET/o/NAME", so the path reads
  // "/b/SRC/o/NAME/rewriteTo/b/DST/o/NAME" below kApi.
  const std::string path = ObjectPath(kApi, r.sourceBucket, r.sourceName) + "/rewriteTo" +
                           ObjectPath("", r.destinationBucket, r.destinationName);
  RewriteResult out;
  std::string token;
  for (;;) {
    // The call is built anew for each step so that headers and the old token do not pile up.
    // Everything but the token stays the same from step to step.
    Call c = MakeCall("RewriteObject", http::Method::Post, path);
    if (r.sourceGeneration) c.query.emplace_back("sourceGeneration", std::to_string(r.sourceGeneration));
    AddGenerationMatch(r.ifGenerationMatch, &c.query);
    if (!r.destinationKmsKeyName.empty()) c.query.emplace_back("destinationKmsKeyName", r.destinationKmsKeyName);
    if (r.maxBytesRewrittenPerCall)
      c.query.emplace_back("maxBytesRewrittenPerCall", std::to_string(r.maxBytesRewrittenPerCall));
    if (!token.empty()) c.query.emplace_back("rewriteToken", token);
    AddKeyHeaders(r.sourceKey, true, &c.headers);
    AddKeyHeaders(r.destinationKey, false, &c.headers);
    c.body = JsonBody(r.metadata ? WritableObjectJson(*r.metadata) : nlohmann::json::object(), &c.headers);
    auto resp = Execute(c, o);
    if (!resp) return resp.error();
    // Counts answered steps, not attempts: two unfinished replies and a final one give 3, however
    // many retries lay between.
    ++out.steps;
    auto doc = ParseJsonReply("RewriteObject", resp.value());
    if (!doc) return doc.error();
    const auto& j = doc.value();
    if (j.value("done", false)) {
      if (!j.contains("resource") || !ParseObject(j["resource"], &out.resource))
        return LocalError(GsCode::Internal, "RewriteObject: a finished rewrite without its object");
      return out;
    }
    token = j.value("rewriteToken", "");
    // Without a token the next request would start the rewrite from the beginning, and the loop
    // might not end.
    if (token.empty()) return LocalError(GsCode::Internal, "RewriteObject: an unfinished rewrite without a token");
  }
}

GsOutcome<ObjectsPage> GsProtocolClient::ListObjects(const ListObjectsRequest& r, const CallOptions& o) {
  auto reply = ListObjectsReply(r, o);
  if (!reply) return reply.error();
  return ParseObjectsPage(reply.value());
}

// Returns the raw reply so that the caller can peek at the token and request the next page while
// this one is still unparsed.
GsOutcome<http::HttpResponse> GsProtocolClient::ListObjectsReply(const ListObjectsRequest& r, const CallOptions& o) {
  if (r.bucket.empty()) return LocalError(GsCode::InvalidArgument, "ListObjects: empty bucket name");
  Call c = MakeCall("ListObjects", http::Method::Get, std::string(kApi) + "/b/" + http::PercentEncode(r.bucket) + "/o",
                    {{"projection", ProjectionName(r.projection)}});
  if (!r.prefix.empty()) c.query.emplace_back("prefix", r.prefix);
  if (!r.delimiter.empty()) c.query.emplace_back("delimiter", r.delimiter);
  if (!r.pageToken.empty()) c.query.emplace_back("pageToken", r.pageToken);
  // Zero or less leaves the page size to the service.
  if (r.maxResults > 0) c.query.emplace_back("maxResults", std::to_string(r.maxResults));
  return Execute(c, o);
}

// Static and free of client state, so it can run on another thread than the one fetching pages.
GsOutcome<ObjectsPage> GsProtocolClient::ParseObjectsPage(const http::HttpResponse& reply) {
  auto doc = ParseJsonReply("ListObjects", reply);
  if (!doc) return doc.error();
  const auto& j = doc.value();
  ObjectsPage page;
  // j is const, and operator[] on a const document must not be given a missing key, so contains
  // has to come first.
  if (j.contains("items") && j["items"].is_array())
    for (const auto& item : j["items"]) {
      ObjectMetadata m;
      // An entry that is not an object resource is left out of the page and does not fail it.
      if (ParseObject(item, &m)) page.items.push_back(std::move(m));
    }
  if (j.contains("prefixes") && j["prefixes"].is_array())
    for (const auto& p : j["prefixes"])
      if (p.is_string()) page.prefixes.push_back(p.get<std::string>());
  page.nextPageToken = j.value("nextPageToken", "");
  return page;
}

}  // namespace tavo::gs
