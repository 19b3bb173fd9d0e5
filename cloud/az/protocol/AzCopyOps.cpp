// Server-side copy within one account: start, wait (bounded), abort.
#include <thread>

#include "cloud/az/protocol/AzBlobClient.h"
#include "cloud/az/protocol/AzReply.h"
#include "common/CloudLog.h"

namespace tavo::az {

using http::Method;

AzOutcome<CopyBlobResult> AzBlobClient::CopyBlob(const CopyBlobRequest& req, const CallOptions& o) {
  Call c = MakeCall("CopyBlob", Method::Put, req.container, req.blob);
  c.body = std::make_shared<http::StringBody>("");
  // A service may copy the data before it answers (azurite always does),
  // sending nothing meanwhile: that silence is no stall. The bound is the
  // one a pending copy is waited for.
  const CopyWait wait;
  c.stallTimeoutMs = static_cast<long>(wait.interval.count()) * wait.maxPolls;
  Call source = MakeCall("CopyBlob", Method::Get, req.sourceContainer, req.sourceBlob);
  // A SAS client authorises the source read with its own token; a key
  // signs the request, which covers a source in the same account.
  std::string url = scheme_ + "://" + authority_ + PathFor(source);
  if (!sas_.empty()) url += "?" + sas_;
  c.headers.emplace_back("x-ms-copy-source", url);
  AddConditionHeaders(req.conditions, &c.headers);
  auto r = Execute(c, o, DefaultRetry());
  if (!r) return r.error();
  CopyBlobResult out;
  out.copyId = HeaderOr(r.value(), "x-ms-copy-id");
  out.status = ParseCopyStatus(HeaderOr(r.value(), "x-ms-copy-status", "pending"));
  out.etag = HeaderOr(r.value(), "etag");
  return out;
}

AzOutcome<AzDone> AzBlobClient::AbortCopyBlob(const std::string& container, const std::string& blob,
                                              const std::string& copyId, const CallOptions& o) {
  Call c = MakeCall("AbortCopyBlob", Method::Put, container, blob, {{"comp", "copy"}, {"copyid", copyId}});
  c.body = std::make_shared<http::StringBody>("");
  c.headers.emplace_back("x-ms-copy-action", "abort");
  return DoneReply(Execute(c, o, DefaultRetry()));
}

AzOutcome<BlobProperties> AzBlobClient::WaitForCopy(const std::string& container, const std::string& blob,
                                                    const CopyBlobResult& started, const CopyWait& wait,
                                                    const CallOptions& o) {
  CopyStatus status = started.status;
  std::optional<BlobProperties> last;
  for (int poll = 0; status == CopyStatus::Pending && poll < wait.maxPolls; ++poll) {
    std::this_thread::sleep_for(wait.interval);
    if (o.cancel.IsCancelled()) return CancelledError();
    auto props = GetBlobProperties(container, blob, o);
    if (!props) return props.error();
    status = props.value().copyStatus;
    last = std::move(props.value());
  }
  if (status == CopyStatus::Pending) {
    auto aborted = AbortCopyBlob(container, blob, started.copyId, o);
    if (!aborted)
      CloudLogPrintf(LOG_WARNING, "Azure: abort of copy %s into %s/%s failed: %s\n", started.copyId.c_str(),
                     container.c_str(), blob.c_str(), aborted.error().Describe().c_str());
    return LocalError("CopyTimedOut", "copy " + started.copyId + " still pending after " +
                                          std::to_string(wait.maxPolls) + " polls; aborted");
  }
  if (status == CopyStatus::Aborted || status == CopyStatus::Failed)
    return LocalError(status == CopyStatus::Aborted ? "CopyAborted" : "CopyFailed",
                      "copy " + started.copyId + " ended " + CopyStatusName(status) +
                          (last ? ": " + last->copyStatusDescription : ""));
  if (last) return std::move(*last);
  return GetBlobProperties(container, blob, o);
}

}  // namespace tavo::az
