// How the S3 request options become request headers and how reply headers
// become ObjectInfo. Internal to the protocol layer; pure functions.
#pragma once

#include "cloud/http/HttpTypes.h"
#include "cloud/s3/protocol/S3Types.h"

namespace tavo::s3 {

// Encryption, storage class, ACL, content headers and user metadata.
void AddWriteHeaders(const WriteOptions& o, http::HeaderList* h);
// The SSE-C triple; copySource selects the x-amz-copy-source-... names.
void AddCustomerKeyHeaders(const CustomerKey& k, bool copySource, http::HeaderList* h);
// "x-amz-copy-source": "/bucket/key", the key URI-encoded.
void AddCopySourceHeader(const std::string& bucket, const std::string& key, http::HeaderList* h);
// One x-amz-grant-<permission> header per permission the grants hold, its
// grantees joined by ", " (id="...", uri="..." or emailAddress="...");
// the grants fit (GrantsFitHeaders).
void AddGrantHeaders(const std::vector<Grant>& grants, http::HeaderList* h);
ObjectInfo ObjectInfoFromHeaders(const http::HeaderMap& headers);
// Content-MD5 of a body held in memory.
std::string ContentMd5(const std::string& body);

}  // namespace tavo::s3
