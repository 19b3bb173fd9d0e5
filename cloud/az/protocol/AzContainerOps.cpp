// Account and container operations: list containers, container
// properties and metadata, create, delete, list blobs.
#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzReply.h"
#include "cloud/az/protocol/AzXml.h"

namespace tavo::az {

using http::Method;

// Fetches one page per call: a non-empty marker resumes an earlier listing, an empty one starts at
// the beginning. With containerPageSize at 0 or below, maxresults is left out and the service
// picks the page size.
AzOutcome<ListContainersResult> AzBlobClient::ListContainers(const std::string& marker, const CallOptions& o) {
  Call c = MakeCall("ListContainers", Method::Get, "", "", {{"comp", "list"}, {"include", "metadata"}});
  if (!marker.empty()) c.query.emplace_back("marker", marker);
  if (config_.containerPageSize > 0) c.query.emplace_back("maxresults", std::to_string(config_.containerPageSize));
  auto r = Execute(c, o, DefaultRetry());
  if (!r) return r.error();
  // A reply whose XML cannot be parsed becomes a MalformedReply error, which is returned without
  // another attempt because Execute has already finished.
  return ParseReply<ListContainersResult>(c.op, r.value(), ParseListContainers);
}

// A missing container is an answer here, not a failure: 404 gives a successful outcome with the
// fields left at their defaults. Callers must therefore look at exists, not just at ok().
AzOutcome<ContainerProperties> AzBlobClient::GetContainerProperties(const std::string& container,
                                                                    const CallOptions& o) {
  Call c = MakeCall("GetContainerProperties", Method::Head, container, "", {{"restype", "container"}});
  auto r = Execute(c, o, DefaultRetry());
  ContainerProperties out;
  if (!r) {
    if (r.error().httpStatus == 404) return out;
    return r.error();
  }
  out.exists = true;
  out.etag = HeaderOr(r.value(), "etag");
  out.metadata = MetadataFromHeaders(r.value());
  out.lastModifiedMs = HttpDateToMs(HeaderOr(r.value(), "last-modified"));
  return out;
}

// The service replaces the container's whole metadata set with the headers sent, so names left out
// of the map are removed and an empty map clears them all.
AzOutcome<AzDone> AzBlobClient::SetContainerMetadata(const std::string& container, const Metadata& metadata,
                                                     const CallOptions& o) {
  Call c = MakeCall("SetContainerMetadata", Method::Put, container, "", {{"restype", "container"}, {"comp", "metadata"}});
  // The operation has no payload; everything it says is in the query and headers, so the PUT goes
  // out with an empty body.
  c.body = std::make_shared<http::StringBody>("");
  AddMetadataHeaders(metadata, &c.headers);
  return DoneReply(Execute(c, o, DefaultRetry()));
}

// Only the absence of comp=metadata sets this request apart from SetContainerMetadata. An existing
// container is answered with 409, which IsRetryableStatus does not list, so it reaches the caller
// as an error.
AzOutcome<AzDone> AzBlobClient::CreateContainer(const std::string& container, const Metadata& metadata,
                                                const CallOptions& o) {
  Call c = MakeCall("CreateContainer", Method::Put, container, "", {{"restype", "container"}});
  c.body = std::make_shared<http::StringBody>("");
  AddMetadataHeaders(metadata, &c.headers);
  return DoneReply(Execute(c, o, DefaultRetry()));
}

// Unlike GetContainerProperties, this passes a 404 on as an error; a caller content with an absent
// container checks IsNotFound().
AzOutcome<AzDone> AzBlobClient::DeleteContainer(const std::string& container, const CallOptions& o) {
  Call c = MakeCall("DeleteContainer", Method::Delete, container, "", {{"restype", "container"}});
  return DoneReply(Execute(c, o, DefaultRetry()));
}

// Fetches one page, like ListContainers. Filters that are empty are left out of the query
// altogether, and so is maxResults when it is not positive.
AzOutcome<ListBlobsResult> AzBlobClient::ListBlobs(const ListBlobsRequest& req, const CallOptions& o) {
  Call c = MakeCall("ListBlobs", Method::Get, req.container, "", {{"restype", "container"}, {"comp", "list"}});
  if (!req.prefix.empty()) c.query.emplace_back("prefix", req.prefix);
  if (!req.delimiter.empty()) c.query.emplace_back("delimiter", req.delimiter);
  if (!req.marker.empty()) c.query.emplace_back("marker", req.marker);
  if (req.maxResults > 0) c.query.emplace_back("maxresults", std::to_string(req.maxResults));
  std::string include;
  if (req.includeMetadata) include = "metadata";
  // The comma is added only after an earlier entry: both flags give "metadata,uncommittedblobs",
  // the second alone "uncommittedblobs".
  if (req.includeUncommitted) include += std::string(include.empty() ? "" : ",") + "uncommittedblobs";
  if (!include.empty()) c.query.emplace_back("include", include);
  auto r = Execute(c, o, DefaultRetry());
  if (!r) return r.error();
  return ParseReply<ListBlobsResult>(c.op, r.value(), ParseListBlobs);
}

}  // namespace tavo::az
