// The asynchronous transport on curl's multi interface, for layers that keep
// hundreds of transfers in flight: Submit queues a request and returns at
// once; one event thread ("http_multi") drives every transfer, at most
// maxConnections of them on the wire, the rest queued inside curl. The
// completion runs on the event thread and must not block. Destruction
// cancels what is still running and completes it as Cancelled.
#pragma once

#include <functional>
#include <memory>

#include "cloud/http/HttpTransport.h"

namespace tavo::http {

using Completion = std::function<void(HttpResponse)>;

class AsyncHttpTransport {
 public:
  explicit AsyncHttpTransport(const TransportConfig& config);
  ~AsyncHttpTransport();
  AsyncHttpTransport(const AsyncHttpTransport&) = delete;
  AsyncHttpTransport& operator=(const AsyncHttpTransport&) = delete;

  // The request is copied; its body source and callbacks must stay valid
  // until the completion has run.
  void Submit(HttpRequest request, Completion done);
  // Transfers submitted and not yet completed.
  size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::http
