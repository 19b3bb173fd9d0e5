// Helpers shared by the operation files: turning replies into results, the
// metadata and condition headers. Internal to the Azure layer.
#pragma once

#include <string>

#include "cloud/az/protocol/AzOutcome.h"
#include "cloud/az/protocol/AzTypes.h"

namespace tavo::az {

AzError MalformedReply(const char* op, const http::HttpResponse& r);
AzOutcome<AzDone> DoneReply(AzOutcome<http::HttpResponse> r);
std::string HeaderOr(const http::HttpResponse& r, const std::string& lowerName, const std::string& fallback = "");
// x-ms-meta-* headers of a reply, names in the case the service sent.
Metadata MetadataFromHeaders(const http::HttpResponse& r);
void AddMetadataHeaders(const Metadata& metadata, http::HeaderList* headers);
void AddConditionHeaders(const Conditions& conditions, http::HeaderList* headers);

// Runs parse(body, &result); on failure the MalformedReply error.
template <class T, class Parse>
AzOutcome<T> ParseReply(const char* op, const http::HttpResponse& r, Parse parse) {
  T value{};
  if (!parse(r.body, &value)) return MalformedReply(op, r);
  return value;
}

}  // namespace tavo::az
