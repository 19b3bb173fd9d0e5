#include "cloud/s3/protocol/S3Signer.h"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include "cloud/http/Digest.h"

namespace tavo::s3 {

namespace {
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
// Trims and folds runs of blanks into one, as canonical headers want.
std::string CanonicalValue(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}
bool Has(const http::HeaderList& h, const char* name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& p) { return strcasecmp(p.first.c_str(), name) == 0; });
}
}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string DeriveSigningKey(const std::string& secret, const std::string& date, const std::string& region,
                             const std::string& service) {
  std::string k = http::HmacSha256("AWS4" + secret, date);
  k = http::HmacSha256(k, region);
  k = http::HmacSha256(k, service);
  return http::HmacSha256(k, "aws4_request");
}

std::string SignV4(const SigningRequest& r, const AwsCredentials& creds) {
  http::HeaderList& headers = *r.headers;
  if (creds.IsAnonymous()) return "";
  const std::string amzDate = AmzDate(r.now);
  const std::string date = amzDate.substr(0, 8);
  if (!Has(headers, "x-amz-date")) headers.emplace_back("x-amz-date", amzDate);
  if (!Has(headers, "x-amz-content-sha256")) headers.emplace_back("x-amz-content-sha256", r.payloadHash);
  if (!creds.sessionToken.empty() && !Has(headers, "x-amz-security-token"))
    headers.emplace_back("x-amz-security-token", creds.sessionToken);

  std::vector<std::pair<std::string, std::string>> signedList;
  for (const auto& [name, value] : headers) {
    std::string n = Lower(name);
    if (n == "authorization" || n == "user-agent" || n == "expect") continue;
    signedList.emplace_back(std::move(n), CanonicalValue(value));
  }
  std::stable_sort(signedList.begin(), signedList.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders, signedNames;
  for (size_t i = 0; i < signedList.size(); ++i) {
    // a repeated name is signed once with its values joined by ','
    if (i > 0 && signedList[i].first == signedList[i - 1].first) {
      canonicalHeaders.pop_back();
      canonicalHeaders += "," + signedList[i].second + "\n";
      continue;
    }
    canonicalHeaders += signedList[i].first + ":" + signedList[i].second + "\n";
    if (!signedNames.empty()) signedNames.push_back(';');
    signedNames += signedList[i].first;
  }

  std::string canonical = std::string(http::MethodName(r.method)) + "\n" + r.encodedPath + "\n" +
                          CanonicalQuery(r.query) + "\n" + canonicalHeaders + "\n" + signedNames + "\n" +
                          r.payloadHash;
  const std::string scope = date + "/" + r.region + "/" + r.service + "/aws4_request";
  const std::string toSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + http::HexLower(http::Sha256(canonical));
  const std::string signature =
      http::HexLower(http::HmacSha256(DeriveSigningKey(creds.secretAccessKey, date, r.region, r.service), toSign));
  headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" + scope +
                                            ",SignedHeaders=" + signedNames + ",Signature=" + signature);
  return canonical;
}

}  // namespace tavo::s3
