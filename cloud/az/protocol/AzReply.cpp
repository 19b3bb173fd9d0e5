/*
 * Converts between HTTP headers and the Azure layer's own types, in both directions. Replies are
 * read through HeaderOr, which turns an absent header into a fallback, so missing fields never
 * fail a call. For requests, the two Add functions append to the caller's header list and leave
 * what is already there.
 */
#include "cloud/az/protocol/AzReply.h"

#include <strings.h>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzXml.h"

namespace tavo::az {

namespace {
constexpr const char kMetaPrefix[] = "x-ms-meta-";
// sizeof counts the terminating NUL, hence 11 - 1 = 10 characters.
constexpr size_t kMetaPrefixLen = sizeof kMetaPrefix - 1;
}  // namespace

// Starts from LocalError, so it is not retryable, yet carries the reply's status: httpStatus can
// be 200 on this error.
AzError MalformedReply(const char* op, const http::HttpResponse& r) {
  AzError e = LocalError("MalformedReply", std::string(op) + ": the reply could not be read");
  e.httpStatus = r.status;
  e.headers = r.headers;
  return e;
}

AzOutcome<AzDone> DoneReply(AzOutcome<http::HttpResponse> r) {
  if (!r) return r.error();
  AzDone d;
  // Read before the next line moves the headers out of the reply.
  d.etag = HeaderOr(r.value(), "etag");
  d.headers = std::move(r.value().headers);
  return d;
}

std::string HeaderOr(const http::HttpResponse& r, const std::string& lowerName, const std::string& fallback) {
  const std::string* v = r.Header(lowerName);
  return v ? *v : fallback;
}

// Walks the raw header lines to keep the case of the names. The prefix matches in any case, so
// "X-Ms-Meta-Owner" yields the key "Owner"; a bare prefix with no name after it is skipped, and
// the last of two equal names wins.
Metadata MetadataFromHeaders(const http::HttpResponse& r) {
  Metadata m;
  for (const auto& [name, value] : r.headerLines)
    if (name.size() > kMetaPrefixLen && strncasecmp(name.c_str(), kMetaPrefix, kMetaPrefixLen) == 0)
      m[name.substr(kMetaPrefixLen)] = value;
  return m;
}

void AddMetadataHeaders(const Metadata& metadata, http::HeaderList* headers) {
  for (const auto& [name, value] : metadata) headers->emplace_back(kMetaPrefix + name, value);
}

// An empty string means no condition, so a default Conditions adds no headers.
void AddConditionHeaders(const Conditions& c, http::HeaderList* headers) {
  if (!c.ifMatch.empty()) headers->emplace_back("If-Match", c.ifMatch);
  if (!c.ifNoneMatch.empty()) headers->emplace_back("If-None-Match", c.ifNoneMatch);
}

BlobProperties BlobPropertiesFromHeaders(const http::HttpResponse& r) {
  BlobProperties p;
  p.size = std::strtoull(HeaderOr(r, "content-length", "0").c_str(), nullptr, 10);
  // A ranged reply gives the whole blob's size after the "/" of Content-Range.
  std::string range = HeaderOr(r, "content-range");
  // For "bytes 0-99/5000" the size becomes 5000 in place of the Content-Length of 100. A total of
  // "*" means unknown and leaves the Content-Length value standing.
  if (size_t slash = range.rfind('/'); slash != std::string::npos && range.compare(slash + 1, 1, "*") != 0)
    p.size = std::strtoull(range.c_str() + slash + 1, nullptr, 10);
  p.etag = HeaderOr(r, "etag");
  p.lastModifiedMs = HttpDateToMs(HeaderOr(r, "last-modified"));
  p.contentType = HeaderOr(r, "content-type");
  p.blobType = HeaderOr(r, "x-ms-blob-type");
  p.metadata = MetadataFromHeaders(r);
  p.copyStatus = ParseCopyStatus(HeaderOr(r, "x-ms-copy-status"));
  p.copyId = HeaderOr(r, "x-ms-copy-id");
  p.copyStatusDescription = HeaderOr(r, "x-ms-copy-status-description");
  p.headers = r.headers;
  return p;
}

}  // namespace tavo::az
