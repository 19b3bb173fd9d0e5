// The blocking libcurl transport: at most maxConnections easy handles, each
// reused with its kept-alive connection; a caller waits for a free handle.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/http/CurlTransfer.h"
#include "cloud/http/HttpTransport.h"

namespace tavo::http {
namespace {

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const TransportConfig& config) : config_(config) {
    if (config_.maxConnections == 0) config_.maxConnections = 1;
  }
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  HttpResponse Perform(const HttpRequest& request) override {
    CURL* easy = Acquire();
    HttpResponse response;
    if (!easy) return NoHandle();
    {
      auto transfer = std::make_unique<CurlTransfer>(config_, request);
      bool prepared = transfer->Prepare(easy);
      if (!prepared) {
        // libcurl keeps some of a handle's state across the reset (the
        // receive buffer of an earlier transfer, which it then will not
        // size anew), so a kept handle that refuses an option refuses it
        // to every later request, and a caller's retries come back to it:
        // a new handle takes its place.
        transfer.reset();
        curl_easy_cleanup(easy);
        easy = NewEasyHandle();
        if (!easy) {
          Forget();
          return NoHandle();
        }
        transfer = std::make_unique<CurlTransfer>(config_, request);
        prepared = transfer->Prepare(easy);
      }
      CURLcode code = prepared ? curl_easy_perform(easy) : CURLE_FAILED_INIT;
      response = transfer->Finish(code);
    }
    Release(easy);
    return response;
  }

 private:
  static HttpResponse NoHandle() {
    HttpResponse response;
    response.error = TransportError::Other;
    response.errorText = "curl_easy_init failed";
    return response;
  }

  // Guarded by mu_: idle_ and created_.
  CURL* Acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || created_ < config_.maxConnections; });
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    CURL* h = NewEasyHandle();
    if (h) ++created_;
    return h;
  }
  // A handle given up for good: room for a new one.
  void Forget() {
    {
      std::lock_guard lock(mu_);
      --created_;
    }
    freed_.notify_one();
  }
  void Release(CURL* h) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(h);
    }
    freed_.notify_one();
  }

  TransportConfig config_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<CURL*> idle_;
  unsigned created_ = 0;
};

}  // namespace

std::shared_ptr<HttpTransport> CreateCurlTransport(const TransportConfig& config) {
  return std::make_shared<CurlTransport>(config);
}

}  // namespace tavo::http
