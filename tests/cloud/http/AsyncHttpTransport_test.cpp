// The asynchronous transport's event thread and curl's multi handle come
// with its first request: an Azure client made only to answer from the
// metadata store keeps two of these transports and sends nothing.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "cloud/http/AsyncHttpTransport.h"
#include "tests/support/OneReplyServer.h"
#include "tests/support/TestEnv.h"

namespace tavo::http {
namespace {

TEST(AsyncHttpTransport, TheEventThreadComesWithTheFirstRequest) {
  { AsyncHttpTransport unused(TransportConfig{}); }
  AsyncHttpTransport transport(TransportConfig{});
  EXPECT_EQ(test::ThreadsNamed("http_multi"), 0);

  test::OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(server.port(), 0);

  HttpRequest request;
  request.url = server.Url();
  std::promise<HttpResponse> answered;
  transport.Submit(request, [&](HttpResponse response) { answered.set_value(std::move(response)); });
  const HttpResponse response = answered.get_future().get();
  EXPECT_EQ(response.status, 200) << response.errorText;
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(test::ThreadsNamed("http_multi"), 1);
}

}  // namespace
}  // namespace tavo::http
