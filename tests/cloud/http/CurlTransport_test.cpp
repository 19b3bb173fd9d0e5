// The libcurl transport's connections and the descriptor numbers of the
// program it runs in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/http/HttpTransport.h"
#include "common/PrivateRange.h"

namespace tavo::http {
namespace {

// The port of a socket's peer; 0 for a socket with none (a listener) or
// a descriptor that is not a socket.
int PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

// A kept-alive connection once sat at the lowest free number: a program
// that then made that number its own with dup2 had its descriptor taken
// by the connection, which sent into it and in the end closed it.
TEST(CurlTransport, KeptConnectionsStayOutOfTheProgramsNumbers) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  // Answers one request and keeps the connection open, as a server that
  // keeps connections alive does.
  int accepted = -1;
  std::thread server([&] {
    accepted = accept(listener, nullptr, nullptr);
    if (accepted < 0) return;
    char request[4096];
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(accepted, request, sizeof request);
      if (n <= 0) return;
      seen.append(request, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!write(accepted, reply.data(), reply.size());
  });

  std::shared_ptr<HttpTransport> transport = CreateCurlTransport(TransportConfig{});
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const HttpResponse response = transport->Perform(request);
  server.join();
  EXPECT_EQ(response.status, 200) << response.errorText;
  EXPECT_EQ(response.body, "ok");

  int connection = -1;
  for (int fd = 0; fd < kPrivateFdFloor + 64; ++fd) {
    if (PeerPort(fd) == port) connection = fd;
  }
  EXPECT_GE(connection, kPrivateFdFloor) << "the kept connection's descriptor";
  transport.reset();
  if (accepted >= 0) close(accepted);
  close(listener);
}

}  // namespace
}  // namespace tavo::http
