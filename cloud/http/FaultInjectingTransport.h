// A transport wrapper that answers chosen requests itself instead of
// forwarding them: queued faults (an HTTP status with headers and an S3
// error body, or a transport error) are served in order to the next
// requests, then everything is forwarded again. It counts the requests it
// saw and forwarded. Thread-safe. For tests of the retry paths that need no
// server; the loopback fault proxy covers the same faults on the wire.
#pragma once

#include <deque>
#include <mutex>

#include "cloud/http/HttpTransport.h"

namespace tavo::http {

struct InjectedFault {
  TransportError error = TransportError::None;  // None: answer with status
  long status = 503;
  HeaderMap headers;
  std::string body;
};

class FaultInjectingTransport final : public ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;
  void Inject(InjectedFault fault, int times = 1);
  HttpResponse Perform(const HttpRequest& request) override;
  int requests() const;
  int forwarded() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::deque<InjectedFault> faults_;
  int requests_ = 0;
  int forwarded_ = 0;
};

}  // namespace tavo::http
