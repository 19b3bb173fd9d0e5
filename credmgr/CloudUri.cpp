// The URI forms of a bucket. The match of a URI is not anchored at its
// start: "xs3://b/" is bucket b of provider s3.
#include <regex>

#include "credmgr/Cloud.h"

namespace tavo::credmgr {

namespace {
const char kInvalid[] = "[Error] Invalid URI provided";

// Offers choice in place of what the user typed. A "no", given or implied by Confirm, becomes the
// same failure as a malformed URI, while a failed prompt keeps its own text.
Result<ProcessedUri> Choose(const std::string& message, const std::string& question, ProcessedUri choice) {
  Result<bool> yes = Confirm(message, question);
  if (!yes.ok()) return {{}, yes.error};
  if (!yes.value) return {{}, kInvalid};
  return {choice, {}};
}
}  // namespace

Result<ProcessedUri> ProcessURI(const std::string& given) {
  std::string uri = given;
  if (uri.empty() || uri.back() != '/') uri += '/';
  static const std::regex pattern("(s3|gs|az)://([^/]+)/(.*)");
  std::smatch m;
  if (!std::regex_search(uri, m, pattern)) return {{}, kInvalid};
  const std::string scheme = m[1], host = m[2];
  std::string rest = m[3];
  if (scheme != "az") {
    if (rest.empty()) return {{scheme, host}, {}};
    // An access point ARN may use a slash before its last part: "arn:aws:s3:r:1:accesspoint/p" has
    // rest "p/" after the added slash and becomes "arn:aws:s3:r:1:accesspoint:p".
    if (host.rfind("arn:aws:s3", 0) == 0) {
      if (rest.back() == '/') rest.pop_back();
      return {{scheme, host + ":" + rest}, {}};
    }
    return Choose("\"" + uri + "\" is not a bucket", "Use \"" + scheme + "://" + host + "\" instead?",
                  {scheme, host});
  }
  if (rest.empty()) return {{}, kInvalid};
  if (rest.back() == '/') rest.pop_back();
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {{"az", host + "_" + rest}, {}};
  const std::string first = rest.substr(0, slash);
  return Choose("\"az://" + host + "/" + rest + "\" is not a container",
                "Use \"az://" + host + "/" + first + "\" instead?", {"az", host + "_" + first});
}

Result<std::string> URIToLocalURI(const std::string& uri) {
  Result<ProcessedUri> p = ProcessURI(uri);
  if (!p.ok()) return {{}, p.error};
  return {p.value.bucket + "." + p.value.provider + "c", {}};
}

std::string LocalURIToURI(const std::string& entry) {
  size_t slash = entry.rfind('/');
  size_t dot = entry.rfind('.');
  // A dot before the last slash belongs to a folder name, not to an extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return entry;  // no provider code
  std::string ext = entry.substr(dot + 1);
  std::string provider = !ext.empty() && ext.back() == 'c' ? ext.substr(0, ext.size() - 1) : ext;
  std::string name = entry.substr(0, dot);
  if (provider == "az") {
    for (char& c : name)
      if (c == '_') c = '/';
    return "az://" + name;
  }
  return provider + "://" + name;
}

}  // namespace tavo::credmgr
