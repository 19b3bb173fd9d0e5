#include "cloud/s3/protocol/S3Headers.h"

#include <string>
#include <string_view>
#include <utility>

#include "cloud/http/Digest.h"
#include "cloud/s3/protocol/S3UriEncode.h"

namespace tavo::s3 {

CustomerKey CustomerKey::FromRawKey(const std::string& raw) {
  CustomerKey k;
  k.algorithm = "AES256";
  k.keyBase64 = http::Base64Encode(raw);
  k.keyMd5Base64 = http::Base64Encode(http::Md5(raw));
  return k;
}

std::string ByteRangeHeader(uint64_t first, std::optional<uint64_t> last) {
  std::string r = "bytes=" + std::to_string(first) + "-";
  if (last) r += std::to_string(*last);
  return r;
}

std::string SuffixRangeHeader(uint64_t n) { return "bytes=-" + std::to_string(n); }

std::string BareETag(const std::string& etag) {
  std::string_view bare = etag;
  if (bare.substr(0, 2) == "W/") bare.remove_prefix(2);
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  return std::string(bare);
}

std::string MultipartETag(const std::vector<CompletedPart>& parts) {
  if (parts.empty()) return "";
  std::string digests;
  for (const CompletedPart& part : parts) {
    std::string hex = BareETag(part.etag);
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
    for (size_t i = 0; i < hex.size(); i += 2)
      digests.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return "\"" + http::HexLower(http::Md5(digests)) + "-" + std::to_string(parts.size()) + "\"";
}

namespace {

// The permissions a grant header exists for, with the header of each.
constexpr std::pair<const char*, const char*> kGrantHeaders[] = {
    {"READ", "x-amz-grant-read"},
    {"WRITE", "x-amz-grant-write"},
    {"READ_ACP", "x-amz-grant-read-acp"},
    {"WRITE_ACP", "x-amz-grant-write-acp"},
    {"FULL_CONTROL", "x-amz-grant-full-control"},
};

const char* GrantHeaderName(const std::string& permission) {
  for (const auto& [name, header] : kGrantHeaders)
    if (permission == name) return header;
  return nullptr;
}

// The grantee as a header names it, in the order that names its type
// (an e-mail address, else a canonical id, else a group URI); its value
// is empty when the grant names none.
std::pair<const char*, const std::string*> GranteeField(const Grant& grant) {
  if (!grant.email.empty()) return {"emailAddress", &grant.email};
  if (!grant.id.empty()) return {"id", &grant.id};
  return {"uri", &grant.uri};
}

// Text that can stand between double quotes in a header value.
bool QuotableInHeader(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool GrantsFitHeaders(const std::vector<Grant>& grants) {
  if (grants.empty()) return false;
  for (const Grant& grant : grants) {
    const std::string& value = *GranteeField(grant).second;
    if (!GrantHeaderName(grant.permission) || value.empty() || !QuotableInHeader(value)) return false;
  }
  return true;
}

void AddGrantHeaders(const std::vector<Grant>& grants, http::HeaderList* h) {
  for (const auto& [permission, header] : kGrantHeaders) {
    std::string grantees;
    for (const Grant& grant : grants) {
      if (grant.permission != permission) continue;
      const auto [field, value] = GranteeField(grant);
      if (!grantees.empty()) grantees += ", ";
      grantees += std::string(field) + "=\"" + *value + "\"";
    }
    if (!grantees.empty()) h->emplace_back(header, grantees);
  }
}

std::string ContentMd5(const std::string& body) { return http::Base64Encode(http::Md5(body)); }

void AddWriteHeaders(const WriteOptions& o, http::HeaderList* h) {
  if (!o.kmsKeyId.empty()) {
    h->emplace_back("x-amz-server-side-encryption", "aws:kms");
    h->emplace_back("x-amz-server-side-encryption-aws-kms-key-id", o.kmsKeyId);
  } else if (o.sse == ServerSideEncryption::Aes256) {
    h->emplace_back("x-amz-server-side-encryption", "AES256");
  } else if (o.sse == ServerSideEncryption::Kms) {
    h->emplace_back("x-amz-server-side-encryption", "aws:kms");
  }
  AddCustomerKeyHeaders(o.customerKey, false, h);
  if (!o.storageClass.empty()) h->emplace_back("x-amz-storage-class", o.storageClass);
  if (!o.cannedAcl.empty()) h->emplace_back("x-amz-acl", o.cannedAcl);
  if (!o.contentType.empty()) h->emplace_back("Content-Type", o.contentType);
  if (!o.contentEncoding.empty()) h->emplace_back("Content-Encoding", o.contentEncoding);
  if (!o.contentDisposition.empty()) h->emplace_back("Content-Disposition", o.contentDisposition);
  if (!o.contentLanguage.empty()) h->emplace_back("Content-Language", o.contentLanguage);
  if (!o.cacheControl.empty()) h->emplace_back("Cache-Control", o.cacheControl);
  if (!o.websiteRedirectLocation.empty())
    h->emplace_back("x-amz-website-redirect-location", o.websiteRedirectLocation);
  for (const auto& [k, v] : o.metadata) h->emplace_back("x-amz-meta-" + k, v);
}

void AddCustomerKeyHeaders(const CustomerKey& k, bool copySource, http::HeaderList* h) {
  if (k.empty()) return;
  const std::string p = copySource ? "x-amz-copy-source-server-side-encryption-customer-"
                                   : "x-amz-server-side-encryption-customer-";
  h->emplace_back(p + "algorithm", k.algorithm.empty() ? "AES256" : k.algorithm);
  h->emplace_back(p + "key", k.keyBase64);
  h->emplace_back(p + "key-MD5", k.keyMd5Base64);
}

void AddCopySourceHeader(const std::string& bucket, const std::string& key, http::HeaderList* h) {
  h->emplace_back("x-amz-copy-source", "/" + bucket + "/" + UriEncode(key, false));
}

ObjectInfo ObjectInfoFromHeaders(const http::HeaderMap& headers) {
  ObjectInfo info;
  auto get = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  std::string len = get("content-length");
  info.contentLength = len.empty() ? 0 : std::strtoull(len.c_str(), nullptr, 10);
  info.etag = get("etag");
  info.lastModified = get("last-modified");
  info.contentType = get("content-type");
  info.contentEncoding = get("content-encoding");
  info.contentDisposition = get("content-disposition");
  info.contentLanguage = get("content-language");
  info.cacheControl = get("cache-control");
  info.websiteRedirectLocation = get("x-amz-website-redirect-location");
  info.storageClass = get("x-amz-storage-class");
  info.serverSideEncryption = get("x-amz-server-side-encryption");
  info.versionId = get("x-amz-version-id");
  // No function-local static: a ranged GET of a mapped file's first load
  // reaches here, and a first-time static waits on the statics' guard,
  // which a fork's prepare holds while it waits for that very load.
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& [k, v] : headers)
    if (k.compare(0, kMeta.size(), kMeta) == 0) info.metadata[k.substr(kMeta.size())] = v;
  info.headers = headers;
  return info;
}

}  // namespace tavo::s3
