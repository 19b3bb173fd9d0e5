// S3ClientSandbox: builds S3 clients in a test without the host's own
// settings reaching them: no AWS or proxy variables, profile files that do
// not exist, host-probe files that say "not EC2" (or "EC2" on request),
// and a transport override that every protocol client built meanwhile
// sends through (a RecordingTransport unless the test installs another).
// Everything comes back when the sandbox goes. One at a time per process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/http/HttpTransport.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {

// Sets and unsets variables for the test's length; the earlier values come
// back in reverse order.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();
  void Set(const char* name, const std::string& value);
  void Unset(const char* name);

 private:
  void Save(const char* name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Answers every request with `status` (and `headers`) and keeps a copy of
// each request. Thread-safe.
class RecordingTransport final : public http::HttpTransport {
 public:
  http::HttpResponse Perform(const http::HttpRequest& request) override;
  std::vector<http::HttpRequest> Requests() const;
  void Answer(long status, http::HeaderMap headers = {});

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<http::HttpRequest> requests_;
  long status_ = 200;
  http::HeaderMap headers_;
};

// Sends every request to `endpoint` ("http://127.0.0.1:PORT") instead of
// the host its URL names; the Host header, and so the signature, stays.
class RedirectingTransport final : public http::ForwardingTransport {
 public:
  explicit RedirectingTransport(std::string endpoint);
  http::HttpResponse Perform(const http::HttpRequest& request) override;

 private:
  std::string endpoint_;
};

class S3ClientSandbox {
 public:
  S3ClientSandbox();
  ~S3ClientSandbox();
  S3ClientSandbox(const S3ClientSandbox&) = delete;
  S3ClientSandbox& operator=(const S3ClientSandbox&) = delete;

  ScopedEnvironment& env() { return env_; }
  // Makes the host probe answer "EC2" (or not).
  void SetEc2(bool onEc2);
  // Replaces the recording transport for clients built from now on.
  void UseTransport(std::shared_ptr<http::HttpTransport> transport);
  RecordingTransport& recorder() { return *recorder_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnvironment env_;
  std::shared_ptr<RecordingTransport> recorder_;
};

}  // namespace tavo::test
