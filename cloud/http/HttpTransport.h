// The HTTP transport every cloud layer sends its requests through: a
// blocking Perform over a capped pool of connections. Implementations are
// safe for any number of threads at once; Perform blocks the caller while
// all maxConnections connections are busy. The transport never retries:
// retry decisions belong to the protocol layer above it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/http/HttpTypes.h"

namespace tavo::http {

struct ProxySettings {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // empty: no proxy
  int port = 0;
  std::string user;
  std::string password;  // never logged
};

struct TransportConfig {
  unsigned maxConnections = 25;  // simultaneous transfers (and kept-alive connections)
  long connectTimeoutMs = 0;     // 0: no limit
  long requestTimeoutMs = 0;     // whole transfer; 0: no limit
  // A transfer that moves no byte for this long fails as a time-out, however
  // long the whole request may take; 0: no limit.
  long stallTimeoutMs = 0;
  long receiveBufferBytes = 256 * 1024;  // curl's receive buffer (CURLOPT_BUFFERSIZE)
  ProxySettings proxy;
  std::string caFile;      // empty: the system's CA store
  bool verifyTls = true;   // only the client set-up turns this off, for a named bucket
  std::string userAgent;   // empty: curl's default
  // curl "host:port:address" pins (CURLOPT_RESOLVE), e.g. virtual-hosted
  // bucket names on loopback that the resolver does not know.
  std::vector<std::string> resolve;
  // Called with each new TLS connection's OpenSSL SSL_CTX* before the
  // handshake, on the transfer's thread, after caFile has been applied; a
  // layer installs its own certificate store here. Null: nothing.
  std::function<void(void* sslCtx)> sslContextHook;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual HttpResponse Perform(const HttpRequest& request) = 0;
};

// The libcurl transport: a pool of at most maxConnections easy handles, each
// keeping its connection alive between requests.
std::shared_ptr<HttpTransport> CreateCurlTransport(const TransportConfig& config);

// Forwards every call to another transport; base for wrappers.
class ForwardingTransport : public HttpTransport {
 public:
  explicit ForwardingTransport(std::shared_ptr<HttpTransport> next) : next_(std::move(next)) {}
  HttpResponse Perform(const HttpRequest& request) override { return next_->Perform(request); }

 protected:
  std::shared_ptr<HttpTransport> next_;
};

}  // namespace tavo::http
