/*
 * Runs a local azurite blob server for the tests and tells clients how to reach it. Start finds
 * the program, launches it on a free port and probes it until a signed request succeeds;
 * ClientConfig describes that same port and account. AzuriteEnvironment keeps one server and a
 * fault proxy in front of it in a process-wide record, filled only once both have started. Two
 * helpers stand apart: one signs account SAS queries, the other counts blob downloads in a request
 * log.
 */
#include "tests/support/AzuriteServer.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <regex>

#include "cloud/az/protocol/AzUrl.h"
#include "cloud/http/Digest.h"

namespace tavo::test {

// The fallback path is returned unchecked and may name nothing, so Start tests it for execute
// permission before using it.
std::string AzuriteProgram() {
  int status = 0;
  std::string onPath = RunCommand("command -v azurite-blob 2>/dev/null", &status);
  while (!onPath.empty() && onPath.back() == '\n') onPath.pop_back();
  if (status == 0 && !onPath.empty()) return onPath;
  const char* prefix = std::getenv("TAVO_NPM_PREFIX");
  const char* home = std::getenv("HOME");
  std::string dir = prefix ? prefix : std::string(home ? home : "") + "/.cache/tavo-npm";
  return dir + "/node_modules/.bin/azurite-blob";
}

std::string AzuriteServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool AzuriteServer::Start(std::string* why, bool tls, const std::string& accounts) {
  const std::string program = AzuriteProgram();
  if (access(program.c_str(), X_OK) != 0) {
    *why = "azurite-blob is not installed (scripts/deps.sh installs it)";
    return false;
  }
  // Both are set before the probe is built, since its ClientConfig takes the endpoint from them
  // through origin().
  tls_ = tls;
  port_ = FreePort();
  std::vector<std::string> argv{program,       "--inMemoryPersistence", "--blobHost", "127.0.0.1",
                                "--blobPort",  std::to_string(port_),   "--disableTelemetry",
                                "--silent"};
  // Accounts of its own replace the well-known one, which the probe and
  // the other tests' clients use: it stays in the list.
  if (!accounts.empty())
    argv.insert(argv.begin(),
                {"env", "AZURITE_ACCOUNTS=" + std::string(kAzuriteAccount) + ":" + kAzuriteKey + ";" + accounts});
  if (tls) {
    if (!MakeTestCertificate(certificate(), dir_ / "key.pem", dir_ / "openssl.log")) {
      *why = "openssl could not make a certificate";
      return false;
    }
    argv.insert(argv.end(), {"--cert", certificate(), "--key", dir_ / "key.pem"});
  }
  if (!proc_.Start(argv, dir_ / "azurite.log")) {
    *why = "azurite-blob did not start";
    return false;
  }
  // Ready once a signed account listing answers 200.
  az::AzClientConfig cfg = ClientConfig();
  cfg.verifyTls = !tls;  // the probe only asks whether it answers
  cfg.transport.connectTimeoutMs = 500;
  cfg.completionThreads = 1;
  az::AzBlobClient probe(cfg);
  // One attempt per call: the loop below does the retrying, so it can notice a dead process or the
  // 30-second limit in between.
  az::NoRetry noRetry;
  az::CallOptions once;
  once.retry = &noRetry;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (probe.ListContainers("", once).ok()) return true;
    if (!proc_.Running()) break;
    usleep(100 * 1000);
  }
  *why = "azurite-blob did not answer (see " + (dir_ / "azurite.log") + "): " + ReadFileText(dir_ / "azurite.log");
  proc_.Stop();
  return false;
}

az::AzClientConfig AzuriteServer::ClientConfig() const { return ClientConfig(kAzuriteAccount, kAzuriteKey); }

az::AzClientConfig AzuriteServer::ClientConfig(const std::string& account, const std::string& key) const {
  az::AzClientConfig c;
  c.account = account;
  c.accountKey = key;
  c.endpoint = origin() + "/" + account;
  c.container = "tests";
  c.transport.maxConnections = 32;
  c.transport.connectTimeoutMs = 5000;
  c.transport.requestTimeoutMs = 120000;
  if (tls_) c.caBundle = certificate();
  return c;
}

namespace {
// Members are destroyed in reverse order, so server must stay declared before proxy for the proxy
// to go first.
struct AzureRunning {
  std::unique_ptr<AzuriteServer> server;
  std::unique_ptr<FaultProxy> proxy;
  std::string why;
};
AzureRunning* g_azure = nullptr;
}  // namespace

// On failure the locals are destroyed on return and the record keeps only why. Server() and
// Proxy() then both give null, even when azurite came up and just the proxy failed.
void AzuriteEnvironment::SetUp() {
  g_azure = new AzureRunning;
  auto server = std::make_unique<AzuriteServer>();
  if (!server->Start(&g_azure->why)) return;
  auto proxy = std::make_unique<FaultProxy>();
  if (!proxy->Start(server->port(), &g_azure->why)) return;
  g_azure->server = std::move(server);
  g_azure->proxy = std::move(proxy);
}

void AzuriteEnvironment::TearDown() {
  delete g_azure;  // the proxy, then azurite, each by its own pid
  g_azure = nullptr;
}

AzuriteServer* AzuriteEnvironment::Server() { return g_azure ? g_azure->server.get() : nullptr; }
FaultProxy* AzuriteEnvironment::Proxy() { return g_azure ? g_azure->proxy.get() : nullptr; }
std::string AzuriteEnvironment::Why() { return g_azure ? g_azure->why : "environment not set up"; }

// Returns an empty string when the key is not valid base64. The unused start, IP and encryption
// scope still take an empty line each in the signed text; dropping one would shift the other
// fields and spoil the signature.
std::string AccountSas(const std::string& account, const std::string& keyBase64,
                       std::chrono::system_clock::time_point expiry) {
  std::time_t t = std::chrono::system_clock::to_time_t(expiry);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char se[32];
  std::strftime(se, sizeof se, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string sv = "2021-12-02", ss = "b", srt = "sco", sp = "rwdlacup", spr = "https,http";
  // account, permissions, services, resource types, start, expiry, IP,
  // protocol, version, encryption scope: one line each.
  const std::string toSign =
      account + "\n" + sp + "\n" + ss + "\n" + srt + "\n\n" + se + "\n\n" + spr + "\n" + sv + "\n\n";
  std::string key;
  if (!http::Base64Decode(keyBase64, &key)) return "";
  const std::string sig = http::Base64Encode(http::HmacSha256(key, toSign));
  return az::EncodeQuery({{"sv", sv}, {"ss", ss}, {"srt", srt}, {"sp", sp}, {"se", se}, {"spr", spr}, {"sig", sig}});
}

// Counts GETs that name a blob below the container and have an empty query: a read of
// /devstoreaccount1/azc1/a.bin adds 1, a listing or a read with a SAS query adds 0. The pattern
// depends on the log's order of method, path and query and on its spacing. The container goes in
// unescaped, so it must hold no regex characters.
int BlobDataReads(const std::string& requestLog, const std::string& container) {
  const std::regex read("\"method\": \"GET\", \"path\": \"[^\"]*/" + container + "/[^\"]+\", \"query\": \"\"");
  return static_cast<int>(
      std::distance(std::sregex_iterator(requestLog.begin(), requestLog.end(), read), std::sregex_iterator()));
}

}  // namespace tavo::test
