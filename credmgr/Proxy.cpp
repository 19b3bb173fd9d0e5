#include "credmgr/Proxy.h"

#include <cstdlib>

#include "credmgr/Platform.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!EnvText(n).empty()) return EnvText(n);
  return {};
}

// scheme://[user[:password]@]host[:port][/]; a value without a scheme is http.
Result<http::ProxySettings> ParseProxyUrl(std::string text) {
  http::ProxySettings p;
  size_t sep = text.find("://");
  if (sep != std::string::npos) {
    p.scheme = Lower(text.substr(0, sep));
    text = text.substr(sep + 3);
  }
  if (p.scheme != "http" && p.scheme != "https") return {{}, "invalid proxy URL scheme " + Quote(p.scheme)};
  text = text.substr(0, text.find('/'));
  size_t at = text.rfind('@');
  if (at != std::string::npos) {
    std::string user = text.substr(0, at);
    text = text.substr(at + 1);
    size_t colon = user.find(':');
    p.user = user.substr(0, colon);
    if (colon != std::string::npos) p.password = user.substr(colon + 1);
  }
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']', colon) == std::string::npos) {
    p.port = std::atoi(text.c_str() + colon + 1);
    text = text.substr(0, colon);
  }
  if (text.empty()) return {{}, "invalid proxy URL: no host"};
  p.host = text;
  return {p, {}};
}

// NO_PROXY: "*", or host names and domain suffixes separated by commas.
bool Bypassed(const std::string& host) {
  std::string list = FirstSet({"NO_PROXY", "no_proxy"});
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    std::string entry = Lower(Trim(list.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    start = end == std::string::npos ? list.size() + 1 : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = entry.substr(0, entry.find(':'));
    if (entry[0] == '.') entry = entry.substr(1);
    if (host == entry || (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}
}  // namespace

void UnsetHTTPSEnv() {
  if (const char* v = std::getenv("HTTPS_PROXY")) setenv("HTTPS_PROXY__qkman_tmp", v, 1);
  if (const char* v = std::getenv("https_proxy")) setenv("https_proxy__qkman_tmp", v, 1);
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
}

Result<http::ProxySettings> FromEnvTLS(const std::string& url) {
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "https" : Lower(url.substr(0, sep));
  std::string host = sep == std::string::npos ? url : url.substr(sep + 3);
  host = Lower(host.substr(0, host.find_first_of("/?")));
  host = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']' ? host.size() : host.rfind(':'));
  std::string proxy = scheme == "https" ? FirstSet({"HTTPS_PROXY__qkman_tmp", "https_proxy__qkman_tmp"})
                                        : FirstSet({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || Bypassed(host)) return {{}, {}};
  return ParseProxyUrl(proxy);
}

}  // namespace tavo::credmgr
