#include "tests/support/GcsServer.h"

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace tavo::test {

bool GcsServer::Start(std::string* why, bool* unavailable, bool https) {
  port_ = FreePort();
  https_ = https;
  const std::string log = dir_ / "openssl.log";
  int status = 0;
  RunCommand("python3 -c 'import flask, cryptography' >/dev/null 2>&1", &status);
  if (status != 0) {
    *why = "python3 has no Flask or cryptography: the GCS test server cannot run";
    // Set only when the Python import check fails, so a caller can tell a host that lacks the
    // modules from a server that failed to start.
    if (unavailable) *unavailable = true;
    return false;
  }
  if (!MakeKeyPair(dir_ / "private")) {
    *why = "openssl could not make the RSA key (see " + log + ")";
    return false;
  }
  std::vector<std::string> command = {"python3", SupportScript("gcs_fixture.py"), std::to_string(port_), "--account",
                                      std::string(kGcsTestAccount) + "=" + (dir_ / "private.pub.pem")};
  if (https) {
    if (!MakeTestCertificate(certificate(), dir_ / "server.key", log)) {
      *why = "openssl could not make the server's certificate (see " + log + ")";
      return false;
    }
    command.insert(command.end(), {"--tls", certificate(), dir_ / "server.key"});
    http::TransportConfig cfg;
    cfg.maxConnections = 4;
    cfg.requestTimeoutMs = 10000;
    // The server's own certificate doubles as the CA file. The transport has to exist before
    // WaitUntilServing, whose requests go through it when https_ is set.
    cfg.caFile = certificate();
    tlsTransport_ = http::CreateCurlTransport(cfg);
  }
  WriteKeyFile(keyFile(), kGcsTestAccount, ReadFileText(privateKeyPem()));
  // The script may be running without ever answering, so the failure branch stops it too, after
  // copying its log into the message.
  if (!proc_.Start(command, dir_ / "gcs.log") || !WaitUntilServing()) {
    *why = "gcs_fixture.py did not start: " + ReadFileText(dir_ / "gcs.log");
    proc_.Stop();
    return false;
  }
  return true;
}

bool GcsServer::MakeKeyPair(const std::string& stem) {
  const std::string log = dir_ / "openssl.log";
  int status = 0;
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + stem + ".pem >>" + log +
                 " 2>&1 && openssl pkey -in " + stem + ".pem -pubout -out " + stem + ".pub.pem >>" + log + " 2>&1",
             &status);
  return status == 0;
}

void GcsServer::WriteKeyFile(const std::string& path, const std::string& email, const std::string& privateKey) const {
  // privateKey is the PEM text itself, not a path; dump escapes its line ends. The token address
  // points back at this server.
  nlohmann::json key = {{"type", "service_account"},
                        {"project_id", kGcsTestProject},
                        {"private_key_id", "fixture-key-1"},
                        {"private_key", privateKey},
                        {"client_email", email},
                        {"token_uri", endpoint() + "/token"}};
  WriteFileText(path, key.dump(2));
}

std::string GcsServer::AddAccount(const std::string& email) {
  const std::string stem = dir_ / ("account-" + email);
  if (!MakeKeyPair(stem)) return "";
  nlohmann::json doc = {{"email", email}, {"public_key", ReadFileText(stem + ".pub.pem")}};
  // Only the public half goes to the server. The key file is written after the server accepts the
  // account, so a returned path belongs to a registered one.
  if (!Request(endpoint() + "/__control__/account", http::Method::Post, doc.dump()).ok()) return "";
  const std::string path = stem + ".json";
  WriteKeyFile(path, email, ReadFileText(stem + ".pem"));
  return path;
}

gs::GsClientConfig GcsServer::ClientConfig(std::shared_ptr<gs::GsCredentials> credentials) const {
  gs::GsClientConfig c;
  c.endpoint = endpoint();
  c.credentials = std::move(credentials);
  c.transport.maxConnections = 16;
  return c;
}

bool GcsServer::WaitUntilServing() {
  if (!https_) return WaitForHttp(endpoint() + "/__control__/stats", std::chrono::seconds(20));
  // 200 tries with a 100 ms pause give about 20 seconds, as in the plain case, plus the time the
  // requests take. An error status still counts as serving; only a transport error leads to
  // another try.
  for (int i = 0; i < 200; ++i) {
    if (Request(endpoint() + "/__control__/stats", http::Method::Get, "").error == http::TransportError::None)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

http::HttpResponse GcsServer::Request(const std::string& url, http::Method method, const std::string& body) {
  if (!https_) return ControlRequest(url, method, body);
  http::HttpRequest req;
  req.method = method;
  req.url = url;
  if (method == http::Method::Post || method == http::Method::Put) req.body = std::make_shared<http::StringBody>(body);
  return tlsTransport_->Perform(req);
}

std::string GcsServer::Control(const std::string& action, const std::string& json) {
  // Empty text means GET, which is why ExpireTokens and Reset pass "{}" to get a POST. The status
  // is not checked; callers see just the body.
  return Request(endpoint() + "/__control__/" + action, json.empty() ? http::Method::Get : http::Method::Post,
                        json)
      .body;
}

std::string GcsServer::Fault(const std::string& json) { return Control("fault", json); }
std::string GcsServer::Settings(const std::string& json) { return Control("settings", json); }
std::string GcsServer::Iam(const std::string& json) { return Control("iam", json); }
std::string GcsServer::ExpireTokens() { return Control("expire_tokens", "{}"); }
std::string GcsServer::Reset() { return Control("reset", "{}"); }

int GcsServer::Stat(const std::string& name) {
  // Parses without exceptions: a malformed answer becomes a discarded value, which is no object,
  // so it reads as 0 just like an unknown name.
  auto doc = nlohmann::json::parse(Control("stats", ""), nullptr, false);
  return doc.is_object() && doc.contains(name) ? doc[name].get<int>() : 0;
}

bool GcsServer::CreateBucket(const std::string& name, const std::string& labelsJson, const std::string& project) {
  // labelsJson must be valid JSON, "{}" for no labels, since this parse throws on malformed or
  // empty text.
  nlohmann::json body = {{"name", name}, {"labels", nlohmann::json::parse(labelsJson)}};
  auto r = Request(endpoint() + "/storage/v1/b?project=" + project, http::Method::Post, body.dump());
  return r.ok();
}

}  // namespace tavo::test

namespace tavo::test {

namespace {
GcsServer* g_server = nullptr;
std::string g_why;
bool g_unavailable = false;
}  // namespace

void GcsTestEnvironment::SetUp() {
  auto server = std::make_unique<GcsServer>();
  // Released to the global only on success; after a failure the unique_ptr destroys the server,
  // and Server() stays null while Why() holds the message.
  if (server->Start(&g_why, &g_unavailable)) g_server = server.release();
}

void GcsTestEnvironment::TearDown() {
  delete g_server;
  g_server = nullptr;
}

GcsServer* GcsTestEnvironment::Server() { return g_server; }
const std::string& GcsTestEnvironment::Why() { return g_why; }
bool GcsTestEnvironment::Unavailable() { return g_unavailable; }

}  // namespace tavo::test
