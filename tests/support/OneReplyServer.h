// An HTTP server on loopback for the transport tests: it accepts one
// connection, reads the request's head, writes the reply it was given and
// keeps the connection open until it is destroyed, as a server that keeps
// connections alive does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tavo::test {

class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { Serve(); });
  }
  ~OneReplyServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // an accept still waiting returns
    WaitForReply();
    if (accepted_ >= 0) close(accepted_);
    if (listener_ >= 0) close(listener_);
  }
  OneReplyServer(const OneReplyServer&) = delete;
  OneReplyServer& operator=(const OneReplyServer&) = delete;

  // 0 when no listener could be made.
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns once the reply is written (or the connection ended first).
  void WaitForReply() {
    if (server_.joinable()) server_.join();
  }

 private:
  void Serve() {
    accepted_ = accept(listener_, nullptr, nullptr);
    if (accepted_ < 0) return;
    char buffer[4096];
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(accepted_, buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
    }
    (void)!write(accepted_, reply_.data(), reply_.size());
  }

  std::string reply_;
  int listener_ = -1;
  int accepted_ = -1;
  int port_ = 0;
  std::thread server_;
};

}  // namespace tavo::test
