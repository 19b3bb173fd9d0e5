// CannedTransport: an HttpTransport that answers each request with what
// the test's function says and keeps every request, for client-side tests
// that need exact answers (a page out of order, a per-key error, a 429
// with Retry-After) and request counts. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/http/HttpTransport.h"

namespace tavo::test {

class CannedTransport final : public http::HttpTransport {
 public:
  using Answer = std::function<http::HttpResponse(const http::HttpRequest&, int index)>;
  explicit CannedTransport(Answer answer) : answer_(std::move(answer)) {}
  http::HttpResponse Perform(const http::HttpRequest& request) override {
    std::lock_guard<std::mutex> guard(mu_);
    requests_.push_back(request);
    return answer_(request, static_cast<int>(requests_.size()) - 1);
  }
  std::vector<http::HttpRequest> Requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return requests_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<http::HttpRequest> requests_;
};

// An S3 error answer with the status.
inline http::HttpResponse CannedStatus(long status, http::HeaderMap headers = {}) {
  http::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = "<Error><Code>Canned</Code><Message>canned " + std::to_string(status) + "</Message></Error>";
  return r;
}

inline std::string CannedBodyOf(const http::HttpRequest& request) {
  if (!request.body) return {};
  std::string text(request.body->Size(), '\0');
  request.body->ReadAt(0, text.data(), text.size());
  return text;
}

}  // namespace tavo::test
