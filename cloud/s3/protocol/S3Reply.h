// Small helpers shared by the operation files: turning a reply into a
// result or a "MalformedReply" error. Internal to the protocol layer.
#pragma once

#include <memory>

#include "cloud/s3/protocol/S3Outcome.h"
#include "cloud/s3/protocol/S3Types.h"

namespace tavo::s3 {

S3Error MalformedReply(const char* op, const http::HttpResponse& r);
// A reply that carries nothing but headers.
S3Outcome<S3Done> DoneReply(S3Outcome<http::HttpResponse> r);
// CopyObjectResult or CopyPartResult, with the reply's headers.
S3Outcome<CopyResult> CopyReply(const char* op, S3Outcome<http::HttpResponse> r);
// An XML request body with its Content-Type and Content-MD5 headers.
std::shared_ptr<http::StringBody> XmlBody(std::string text, http::HeaderList* headers);

// Runs parse(body, &result); on failure the MalformedReply error.
template <class T, class Parse>
S3Outcome<T> ParseReply(const char* op, const http::HttpResponse& r, Parse parse) {
  T value{};
  if (!parse(r.body, &value)) return MalformedReply(op, r);
  return value;
}

}  // namespace tavo::s3
