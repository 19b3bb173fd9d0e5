// Small helpers shared by the operation files: turning a reply into a
// result or a "MalformedReply" error. Internal to the protocol layer.
#pragma once

#include "cloud/s3/protocol/S3Outcome.h"

namespace tavo::s3 {

S3Error MalformedReply(const char* op, const http::HttpResponse& r);

// Runs parse(body, &result); on failure the MalformedReply error.
template <class T, class Parse>
S3Outcome<T> ParseReply(const char* op, const http::HttpResponse& r, Parse parse) {
  T value{};
  if (!parse(r.body, &value)) return MalformedReply(op, r);
  return value;
}

}  // namespace tavo::s3
