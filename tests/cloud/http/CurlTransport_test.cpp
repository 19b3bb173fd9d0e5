// The libcurl transport's connections and the descriptor numbers of the
// program it runs in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "cloud/http/HttpTransport.h"
#include "common/PrivateRange.h"
#include "tests/support/OneReplyServer.h"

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
  test::OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(server.port(), 0);
  const int port = server.port();

  std::shared_ptr<HttpTransport> transport = CreateCurlTransport(TransportConfig{});
  HttpRequest request;
  request.url = server.Url();
  const HttpResponse response = transport->Perform(request);
  server.WaitForReply();
  EXPECT_EQ(response.status, 200) << response.errorText;
  EXPECT_EQ(response.body, "ok");

  int connection = -1;
  for (int fd = 0; fd < kPrivateFdFloor + 64; ++fd) {
    if (PeerPort(fd) == port) connection = fd;
  }
  EXPECT_GE(connection, kPrivateFdFloor) << "the kept connection's descriptor";
  transport.reset();
}

}  // namespace
}  // namespace tavo::http
