// The libcurl transport's connections and the descriptor numbers of the
// program it runs in, and the CA bundle a plain-http request never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cloud/http/HttpTransport.h"
#include "common/PrivateRange.h"
#include "tests/support/OneReplyServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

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

// Every process that reached an http endpoint parsed the whole bundle
// (30 ms for the system's) before its first request, for no TLS at all.
TEST(CurlTransport, APlainHttpRequestLeavesTheCaBundleUnread) {
  test::TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  ASSERT_TRUE(test::MakeTestCertificate(bundle, dir / "key.pem", dir / "openssl.log"))
      << "openssl could not make a certificate";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, bundle.c_str(), IN_OPEN), 0);

  test::OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(server.port(), 0);
  TransportConfig config;
  config.caFile = bundle;
  std::shared_ptr<HttpTransport> transport = CreateCurlTransport(config);
  HttpRequest request;
  request.url = server.Url();
  const HttpResponse response = transport->Perform(request);
  server.WaitForReply();
  EXPECT_EQ(response.status, 200) << response.errorText;

  char events[4096];
  errno = 0;
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the bundle was opened";
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
}

}  // namespace
}  // namespace tavo::http
