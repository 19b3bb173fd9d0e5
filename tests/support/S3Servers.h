// The loopback S3 servers of the tests and benchmarks: moto's S3 server
// (fast, resettable), Ceph's RADOS gateway on a one-node memstore cluster in
// a temporary folder (a production S3 implementation), the fault-injecting
// proxy (fault_proxy.py) in front of either, and the instance-metadata
// stand-in (imds_fixture.py). Every server is stopped by its own pid when
// its object goes away. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

inline constexpr const char* kTestAccessKey = "tavotestaccess";
inline constexpr const char* kTestSecretKey = "tavotestsecret/key+value";

// One S3 server the tests can talk to.
class S3Server {
 public:
  virtual ~S3Server() = default;
  virtual const char* name() const = 0;  // "moto" or "rgw"
  virtual std::string endpoint() const = 0;  // "http://127.0.0.1:PORT"
  virtual int port() const = 0;
  // Clears the server between tests where it can (moto); else nothing.
  virtual void Reset() {}
  // Client settings for this server: path-style, signed with the test keys.
  s3::S3ClientConfig ClientConfig() const;
};

class MotoServer final : public S3Server {
 public:
  // False (and a message in *why) when moto_server is missing or does not come up.
  bool Start(std::string* why);
  const char* name() const override { return "moto"; }
  std::string endpoint() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const override { return port_; }
  void Reset() override;

 private:
  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
};

class RadosGateway final : public S3Server {
 public:
  // The objects live in memory, at most this many bytes of them: a gateway
  // whose store is full answers nothing at all.
  static constexpr uint64_t kDefaultStoreBytes = 3ULL << 30;
  explicit RadosGateway(uint64_t storeBytes = kDefaultStoreBytes) : storeBytes_(storeBytes) {}
  ~RadosGateway() override;
  // About 12 s. False (and a message) when a step fails; what started is stopped.
  bool Start(std::string* why);
  void Stop();
  const char* name() const override { return "rgw"; }
  std::string endpoint() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const override { return port_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  ServerProcess mon_, osd_, rgw_;
  int port_ = 0;
  uint64_t storeBytes_;
};

// A one-node cluster now and then fails to come up on a busy machine (a
// daemon exits while the gateway makes its pools); a fresh cluster in a
// fresh folder on fresh ports is the cure. Null (and the last message)
// when every try failed.
std::unique_ptr<RadosGateway> StartRadosGateway(std::string* why, int tries = 3,
                                                uint64_t storeBytes = RadosGateway::kDefaultStoreBytes);

// fault_proxy.py in front of an upstream port; with tls, over TLS with a
// fresh self-signed certificate for 127.0.0.1 (certificate()). The control
// calls (Inject, Clear, Requests, Stats) work on a plain proxy only.
class FaultProxy {
 public:
  bool Start(int upstreamPort, std::string* why, bool tls = false);
  std::string endpoint() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  int port() const { return port_; }
  std::string certificate() const { return dir_ / "cert.pem"; }
  std::string Stats();  // the proxy's JSON counters
  // Queues a fault, e.g. {"kind":"status","status":503,"retry_after":"1","count":2}.
  void Inject(const std::string& json);
  void Clear();
  // Requests seen since the last Clear (control requests not counted).
  int Requests();
  // The request log as JSON: one {"method", "path", "query", "headers"}
  // object per request since the last ClearRequestLog.
  std::string RequestLog();
  void ClearRequestLog();

 private:
  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
  bool tls_ = false;
};

// imds_fixture.py in mode "token" or "legacy".
class MetadataFixture {
 public:
  bool Start(const std::string& mode, std::string* why);
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Stats();  // the fixture's JSON counters

 private:
  TempDir dir_;
  ServerProcess proc_;
  int port_ = 0;
};

// n pseudo-random bytes, the same for the same seed.
std::string Pattern(size_t n, unsigned seed = 1);

// A bucket name unique in this process ("tavo-<pid>-<n>").
std::string UniqueBucketName(const std::string& hint);

// Puts an object holding `body` (empty by default) at every key, from
// `threads` threads at once; false when any put failed.
bool PutObjects(s3::S3ProtocolClient& client, const std::string& bucket, const std::vector<std::string>& keys,
                int threads, const std::string& body = "");

}  // namespace tavo::test
