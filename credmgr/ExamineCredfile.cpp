// The examination of a credential file: which provider it belongs to and
// the client made from its keys.
#include <strings.h>
#include <cstdio>
#include <fstream>

#include "cloud/http/HttpTransport.h"
#include "credmgr/AzCloud.h"
#include "credmgr/GsCloud.h"
#include "credmgr/Import.h"
#include "credmgr/Proxy.h"
#include "credmgr/S3Cloud.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
constexpr size_t kMaxLine = 64 * 1024;

struct FileValues {
  std::string key, secret, endpoint, region = "us-east-2", account, accountKey, host;
  bool pathStyle = false, skipVerify = false, plainHttp = false;
  bool serviceAccount = false;  // a Google key file
};

bool AnyPrefix(const std::string& text, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (StartsWith(text, p)) return true;
  return false;
}

std::string Unquote(std::string value) {
  value = Trim(value);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
  if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
  return value;
}

// Region and account values end at a second "=" (kept).
std::string UpToSecondEquals(const std::string& value) {
  size_t eq = value.find('=');
  return eq == std::string::npos ? value : value.substr(0, eq + 1);
}

void ReadLine(const std::string& line, FileValues& v) {
  const std::string lower = Lower(line);
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    if (lower == "pathstyle" || lower == "path-style") v.pathStyle = true;
    if (lower == "no-verify-ssl" || lower == "skip-ssl" || lower == "skipssl") v.skipVerify = true;
    if (lower == "disable-ssl" || lower == "no-ssl" || lower == "nossl") v.plainHttp = true;
    return;
  }
  const std::string value = Unquote(line.substr(eq + 1));
  if (AnyPrefix(lower, {"aws_access_key_id", "awsaccesskeyid"})) v.key = value;
  else if (AnyPrefix(lower, {"aws_secret_access_key", "awssecretaccesskey", "awssecretkey"})) v.secret = value;
  else if (AnyPrefix(lower, {"aws_endpoint", "endpoint", "awsendpoint"})) v.endpoint = value;
  else if (AnyPrefix(lower, {"region", "aws_region", "awsregion"})) v.region = UpToSecondEquals(value);
  else if (AnyPrefix(lower, {"azure_storage_account"})) v.account = UpToSecondEquals(value);
  else if (AnyPrefix(lower, {"azure_storage_access_key"})) v.accountKey = value;
  else if (AnyPrefix(lower, {"host"})) v.host = value;
}

// The server software behind an endpoint: the first "Server" header of a
// HEAD of the endpoint, up to its first "/". False when nothing answers.
bool ProbeServer(const std::string& url, bool skipVerify, std::string* server) {
  http::TransportConfig config;
  config.maxConnections = 1;
  config.connectTimeoutMs = 10000;
  config.requestTimeoutMs = 30000;
  config.verifyTls = !skipVerify;
  Result<http::ProxySettings> proxy = FromEnvTLS(url);
  if (!proxy.ok()) return false;
  config.proxy = proxy.value;
  http::HttpRequest request;
  request.method = http::Method::Head;
  request.url = url;
  http::HttpResponse response = http::CreateCurlTransport(config)->Perform(request);
  if (response.error != http::TransportError::None) return false;
  for (const auto& [name, value] : response.headerLines) {
    if (strcasecmp(name.c_str(), "server") == 0) {  // the first of several
      *server = value.substr(0, value.find('/'));
      break;
    }
  }
  return true;
}
}  // namespace

Examined ExamineCredfile(const std::string& path) {
  if (Stem(path) == "_public_")
    return {nullptr, "this filename is not allowed, please use an alternative name for the credential file"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, "Cannot open file " + Quote(path) + "."};
  FileValues v;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return {nullptr, "Cannot read file " + Quote(path) + "."};
    line = Trim(line);
    if (line.empty()) continue;
    if (first && line[0] == '{') {
      v.serviceAccount = true;
      break;
    }
    first = false;
    ReadLine(line, v);
  }
  if (in.bad()) return {nullptr, "Cannot read file " + Quote(path) + "."};

  if (v.serviceAccount) {
    const std::string project = GetPID(path);
    if (project.empty()) return {nullptr, "File " + Quote(path) + " is invalid."};
    std::unique_ptr<GsCloud> client = GsCloud::New(project, path);
    if (!client) return {nullptr, "failed to initialize google client"};
    // Without the other projects the key's own is still looked at.
    (void)client->DetectProjects();
    return {std::move(client), {}};
  }
  if (!v.key.empty() && !v.secret.empty()) {
    if (v.skipVerify) {
      if (v.endpoint.empty())
        std::fprintf(stderr, "[Warning] Option no-verify-ssl ignored: Amazon S3's certificates are always verified\n");
      else
        std::fprintf(stderr, "[Warning] TLS certificates of endpoint %s are not verified (no-verify-ssl)\n",
                     v.endpoint.c_str());
    }
    S3Settings settings{v.key, v.secret, v.region, v.endpoint, v.pathStyle, v.plainHttp, v.skipVerify, v.host};
    std::unique_ptr<S3Cloud> client = S3Cloud::New(settings);
    if (!client) return {nullptr, "failed to initialize s3 client"};
    if (!v.endpoint.empty() && v.host.empty()) {
      std::string server;
      if (!ProbeServer(EndpointUrl(v.endpoint, v.plainHttp), v.skipVerify, &server))
        return {std::move(client), "Failed to find server at endpoint: " + v.endpoint};
      client->SetHost(server);
    }
    return {std::move(client), {}};
  }
  if (!v.account.empty() && !v.accountKey.empty()) {
    std::unique_ptr<AzCloud> client = AzCloud::New(v.account, v.accountKey);
    if (!client) return {nullptr, "failed to initialize azure client"};
    return {std::move(client), {}};
  }
  return {nullptr, "Cannot process credentials in " + Quote(path) + "."};
}

}  // namespace tavo::credmgr
