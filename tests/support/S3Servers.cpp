#include "tests/support/S3Servers.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "cloud/http/HttpTransport.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

namespace {
std::string Uuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string id;
  std::getline(in, id);
  return id;
}

bool Run(const std::string& cmd, const std::string& log, std::string* why) {
  int status = 0;
  RunCommand(cmd + " >>" + log + " 2>&1", &status);
  if (status != 0) *why = "command failed: " + cmd + " (see " + log + ")";
  return status == 0;
}

}  // namespace

s3::S3ClientConfig S3Server::ClientConfig() const {
  s3::S3ClientConfig c;
  c.endpoint = endpoint();
  c.region = "us-east-1";
  c.credentials = std::make_shared<s3::StaticCredentialsProvider>(s3::AwsCredentials{kTestAccessKey, kTestSecretKey, ""});
  c.transport.maxConnections = 32;
  c.transport.connectTimeoutMs = 5000;
  c.transport.requestTimeoutMs = 120000;
  return c;
}

bool MotoServer::Start(std::string* why) {
  port_ = FreePort();
  if (!proc_.Start({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, dir_ / "moto.log")) {
    *why = "moto_server is not on PATH";
    return false;
  }
  if (!WaitForHttp(endpoint() + "/moto-api/", std::chrono::seconds(30))) {
    proc_.Stop();
    *why = "moto_server did not answer (see " + dir_ / "moto.log" + ")";
    return false;
  }
  return true;
}

void MotoServer::Reset() { (void)ControlRequest(endpoint() + "/moto-api/reset", http::Method::Post); }

RadosGateway::~RadosGateway() { Stop(); }

void RadosGateway::Stop() {
  rgw_.Stop(std::chrono::seconds(10));
  osd_.Stop(std::chrono::seconds(10));
  mon_.Stop(std::chrono::seconds(10));
}

bool RadosGateway::Start(std::string* why) {
  const std::string& d = dir_.path();
  const std::string conf = d + "/ceph.conf";
  const std::string log = d + "/setup.log";
  const int monPort = FreePort();
  port_ = FreePort();
  const std::string fsid = Uuid();
  for (const char* sub : {"/run", "/mon", "/osd"}) RunCommand("mkdir -p " + d + sub);
  {
    std::ofstream c(conf);
    c << "[global]\nfsid = " << fsid << "\nmon host = v1:127.0.0.1:" << monPort
      << "\nmon initial members = a\nauth cluster required = none\nauth service required = none\n"
         "auth client required = none\nosd pool default size = 1\nosd pool default min size = 1\n"
         "osd pool default pg num = 8\nosd crush chooseleaf type = 0\nmon allow pool size one = true\n"
         "mon warn on pool no redundancy = false\nosd objectstore = memstore\n"
         // The objects live in memory: a nearly full disk must not stop the monitor.
         "mon data avail crit = 0\nmon data avail warn = 0\n"
         "memstore device bytes = "
      << storeBytes_
      << "\nms bind ipv4 = true\nms bind ipv6 = false\n"
         "public network = 127.0.0.0/8\nrun dir = "
      << d << "/run\nadmin socket = " << d << "/run/$name.asok\nlog file = " << d
      << "/$name.log\npid file = " << d << "/run/$name.pid\nmon data = " << d << "/mon/$name\nosd data = " << d
      << "/osd/$name\n\n[client.rgw.a]\nrgw frontends = beast endpoint=127.0.0.1:" << port_
      << "\nrgw dns name = localhost\nrgw crypt require ssl = false\nrgw crypt s3 kms backend = testing\n"
         "rgw crypt s3 kms encryption keys = tavokey=MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\n"
         // A replaced object's old data stays until garbage collection, two
         // hours later by default; long rewrite runs would fill the in-memory
         // store. Collect it soon after, still leaving a GET in flight time.
         "rgw gc obj min wait = 15\nrgw gc processor period = 5\n"
         // Its 512 request threads by default, with many gateways side by
         // side, come near the machine's limit of tasks (32,768 here): a
         // program under test then fails to start a thread of its own.
         "rgw thread pool size = 128\n";
  }
  const std::string c = " -c " + conf;
  if (!Run("monmaptool --create --add a v1:127.0.0.1:" + std::to_string(monPort) + " --fsid " + fsid + " " + d +
               "/monmap",
           log, why) ||
      !Run("ceph-mon" + c + " --mkfs -i a --monmap " + d + "/monmap", log, why))
    return false;
  if (!mon_.Start({"ceph-mon", "-c", conf, "-i", "a", "-f"}, d + "/mon.out")) {
    *why = "ceph-mon did not start";
    return false;
  }
  int status = 0;
  std::string id = RunCommand("timeout 60 ceph" + c + " osd create 2>>" + log, &status);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (status != 0 || id.empty()) {
    // The folder goes with the failed cluster: keep the log's tail.
    const std::string text = ReadFileText(log);
    *why = "ceph osd create failed; the end of its log:\n" + text.substr(text.size() > 600 ? text.size() - 600 : 0);
    Stop();
    return false;
  }
  RunCommand("mkdir -p " + d + "/osd/osd." + id);
  if (!Run("ceph-osd" + c + " -i " + id + " --mkfs", log, why)) {
    Stop();
    return false;
  }
  if (!osd_.Start({"ceph-osd", "-c", conf, "-i", id, "-f"}, d + "/osd.out") ||
      !rgw_.Start({"radosgw", "-c", conf, "-n", "client.rgw.a", "-f"}, d + "/rgw.out")) {
    *why = "ceph-osd or radosgw did not start";
    Stop();
    return false;
  }
  const std::string create = "timeout 20 radosgw-admin" + c + " user create --uid=tavo --display-name=tavo --access-key=" +
                             kTestAccessKey + " --secret='" + kTestSecretKey + "' >>" + log + " 2>&1";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    RunCommand(create, &status);
    if (status == 0) break;
    if (std::chrono::steady_clock::now() > until || !rgw_.Running() || !osd_.Running() || !mon_.Running()) {
      // The folder goes with the failed cluster: keep the log's tail.
      std::string text = ReadFileText(log);
      *why = "radosgw-admin user create kept failing; the end of its log:\n" +
             text.substr(text.size() > 600 ? text.size() - 600 : 0);
      // A daemon that ended says why in its own log.
      const std::pair<bool, std::string> daemons[] = {{rgw_.Running(), "/client.rgw.a.log"},
                                                      {osd_.Running(), "/osd." + id + ".log"},
                                                      {mon_.Running(), "/mon.a.log"}};
      for (const auto& [running, name] : daemons) {
        if (running) continue;
        std::string tail = ReadFileText(d + name);
        *why += "\n" + name.substr(1) + " ended; the end of its log:\n" +
                tail.substr(tail.size() > 600 ? tail.size() - 600 : 0);
      }
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!WaitForHttp(endpoint() + "/", std::chrono::seconds(90))) {
    *why = "radosgw did not answer";
    Stop();
    return false;
  }
  return true;
}

std::unique_ptr<RadosGateway> StartRadosGateway(std::string* why, int tries, uint64_t storeBytes) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    auto rgw = std::make_unique<RadosGateway>(storeBytes);
    if (rgw->Start(why)) return rgw;
  }
  return nullptr;
}

bool FaultProxy::Start(int upstreamPort, std::string* why, bool tls) {
  port_ = FreePort();
  tls_ = tls;
  std::vector<std::string> argv{"python3", SupportScript("fault_proxy.py"), std::to_string(port_),
                                std::to_string(upstreamPort)};
  if (tls) {
    const std::string log = dir_ / "openssl.log";
    if (!MakeTestCertificate(certificate(), dir_ / "key.pem", log)) {
      *why = "openssl could not make a certificate (see " + log + ")";
      return false;
    }
    argv.push_back(certificate());
    argv.push_back(dir_ / "key.pem");
  }
  // Readiness is probed on plain HTTP only: a TLS probe would need the certificate.
  if (!proc_.Start(argv, dir_ / "proxy.log") ||
      !(tls ? WaitForPort(port_, std::chrono::seconds(10))
            : WaitForHttp(endpoint() + "/__fault__", std::chrono::seconds(10)))) {
    *why = "fault_proxy.py did not start";
    return false;
  }
  return true;
}

std::string FaultProxy::Stats() { return ControlRequest(endpoint() + "/__fault__", http::Method::Get).body; }

void FaultProxy::Inject(const std::string& json) { (void)ControlRequest(endpoint() + "/__fault__", http::Method::Post, json); }
void FaultProxy::Clear() { (void)ControlRequest(endpoint() + "/__fault__", http::Method::Delete); }

int FaultProxy::Requests() {
  http::HttpResponse r = ControlRequest(endpoint() + "/__fault__", http::Method::Get);
  size_t at = r.body.find("\"requests\":");
  return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 11);
}

std::string FaultProxy::RequestLog() { return ControlRequest(endpoint() + "/__fault__/log", http::Method::Get).body; }
void FaultProxy::ClearRequestLog() { (void)ControlRequest(endpoint() + "/__fault__/log", http::Method::Delete); }

bool MetadataFixture::Start(const std::string& mode, std::string* why) {
  port_ = FreePort();
  if (!proc_.Start({"python3", SupportScript("imds_fixture.py"), std::to_string(port_), mode}, dir_ / "imds.log") ||
      !WaitForHttp(endpoint() + "/__stats__", std::chrono::seconds(10))) {
    *why = "imds_fixture.py did not start";
    return false;
  }
  return true;
}

std::string MetadataFixture::Stats() { return ControlRequest(endpoint() + "/__stats__", http::Method::Get).body; }

std::string UniqueBucketName(const std::string& hint) { return UniqueStoreName("tavo-" + hint); }

bool PutObjects(s3::S3ProtocolClient& client, const std::string& bucket, const std::vector<std::string>& keys,
                int threads, const std::string& body) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < keys.size(); i = next++) {
        s3::PutObjectRequest put;
        put.bucket = bucket;
        put.key = keys[i];
        put.body = std::make_shared<http::BufferBody>(body.data(), body.size());
        if (!client.PutObject(put).ok()) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failures == 0;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tavo::test
