// Block blob operations: put block (blocking and asynchronous), put block
// list, get block list.
#include <cstdlib>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzReply.h"
#include "cloud/az/protocol/AzXml.h"
#include "cloud/http/Digest.h"

namespace tavo::az {

using http::Method;

namespace {
// A block sent this way is only staged: it becomes part of the blob once PutBlockList names its
// id. Sending the same id again replaces the staged block, so a retry does no harm.
AzBlobClient::Call PutBlockCall(const PutBlockRequest& req) {
  AzBlobClient::Call c = AzBlobClient::MakeCall("PutBlock", Method::Put, req.container, req.blob, {{"comp", "block"}, {"blockid", req.blockId}});
  c.body = req.body ? req.body : std::make_shared<http::StringBody>("");
  // When given, the service checks the received bytes against this hash and rejects a block
  // damaged on the way.
  if (!req.contentMd5Base64.empty()) c.headers.emplace_back("Content-MD5", req.contentMd5Base64);
  return c;
}
}  // namespace

AzOutcome<AzDone> AzBlobClient::PutBlock(const PutBlockRequest& req, const CallOptions& o) {
  return DoneReply(Execute(PutBlockCall(req), o, PutBlockRetry()));
}

void AzBlobClient::PutBlockAsync(PutBlockRequest req, CallOptions o, std::function<void(AzOutcome<AzDone>)> done) {
  // The call shares ownership of the body, so req may go away when this returns. download stays
  // false, so the block goes over the upload transport.
  ExecuteAsync(PutBlockCall(req), o, PutBlockRetry(),
               [done = std::move(done)](AzOutcome<http::HttpResponse> r) { done(DoneReply(std::move(r))); });
}

AzOutcome<AzDone> AzBlobClient::PutBlockList(const PutBlockListRequest& req, const CallOptions& o) {
  Call c = MakeCall("PutBlockList", Method::Put, req.container, req.blob, {{"comp", "blocklist"}});
  std::string doc = BlockListDocument(req.blocks);
  c.headers.emplace_back("Content-Type", "application/xml");
  // The hash must be taken before the next statement moves doc away.
  c.headers.emplace_back("Content-MD5", http::Base64Encode(http::Md5(doc)));
  c.body = std::make_shared<http::StringBody>(std::move(doc));
  // Content-Type above describes the XML document; the blob's own type travels in this separate
  // header.
  if (!req.contentType.empty()) c.headers.emplace_back("x-ms-blob-content-type", req.contentType);
  AddMetadataHeaders(req.metadata, &c.headers);
  AddConditionHeaders(req.conditions, &c.headers);
  return DoneReply(Execute(c, o, DefaultRetry()));
}

AzOutcome<BlockList> AzBlobClient::GetBlockList(const std::string& container, const std::string& blob,
                                                BlockListFilter filter, const CallOptions& o) {
  const char* type = filter == BlockListFilter::Committed     ? "committed"
                     : filter == BlockListFilter::Uncommitted ? "uncommitted"
                                                              : "all";
  Call c = MakeCall("GetBlockList", Method::Get, container, blob, {{"comp", "blocklist"}, {"blocklisttype", type}});
  auto r = Execute(c, o, DefaultRetry());
  if (!r) return r.error();
  auto out = ParseReply<BlockList>(c.op, r.value(), ParseBlockList);
  // The tag and the blob's size come in headers, not in the XML, so they are added after parsing.
  // Without a size header, blobSize keeps the value the parser left; a failed parse is returned as
  // it is.
  if (out) {
    out.value().etag = HeaderOr(r.value(), "etag");
    if (const std::string* size = r.value().Header("x-ms-blob-content-length"))
      out.value().blobSize = std::strtoull(size->c_str(), nullptr, 10);
  }
  return out;
}

}  // namespace tavo::az
