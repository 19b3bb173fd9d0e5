// The asynchronous transport's event thread and curl's multi handle come
// with its first request: an Azure client made only to answer from the
// metadata store keeps two of these transports and sends nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/http/AsyncHttpTransport.h"

namespace tavo::http {
namespace {

// This process's threads named as the transport names its event thread.
int EventThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "http_multi") ++count;
  }
  closedir(tasks);
  return count;
}

TEST(AsyncHttpTransport, TheEventThreadComesWithTheFirstRequest) {
  { AsyncHttpTransport unused(TransportConfig{}); }
  AsyncHttpTransport transport(TransportConfig{});
  EXPECT_EQ(EventThreads(), 0);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread server([&] {
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted < 0) return;
    char buffer[4096];
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(accepted, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(accepted, reply.data(), reply.size());
    close(accepted);
  });

  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  std::promise<HttpResponse> answered;
  transport.Submit(request, [&](HttpResponse response) { answered.set_value(std::move(response)); });
  const HttpResponse response = answered.get_future().get();
  server.join();
  close(listener);
  EXPECT_EQ(response.status, 200) << response.errorText;
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(EventThreads(), 1);
}

}  // namespace
}  // namespace tavo::http
