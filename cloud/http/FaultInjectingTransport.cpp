/*
 * Each request either takes the oldest queued fault or goes to next_. The choice and the counts
 * are made under one lock, released before a sink or transfer runs, so a slow request does not
 * hold up the others.
 */
#include "cloud/http/FaultInjectingTransport.h"

namespace tavo::http {

void FaultInjectingTransport::Inject(InjectedFault fault, int times) {
  std::lock_guard lock(mu_);
  // Zero or negative times queues nothing; 3 queues three copies, each spent on one request.
  for (int i = 0; i < times; ++i) faults_.push_back(fault);
}

HttpResponse FaultInjectingTransport::Perform(const HttpRequest& request) {
  std::unique_lock lock(mu_);
  ++requests_;
  if (faults_.empty()) {
    ++forwarded_;
    lock.unlock();
    return next_->Perform(request);
  }
  InjectedFault f = std::move(faults_.front());
  faults_.pop_front();
  lock.unlock();
  if (request.sink) (void)request.sink();  // an attempt starts with a fresh sink, as on the wire
  HttpResponse r;
  r.error = f.error;
  if (f.error == TransportError::None) {
    r.status = f.status;
    r.headers = std::move(f.headers);
    r.body = std::move(f.body);
  } else {
    r.errorText = std::string("injected ") + TransportErrorName(f.error);
  }
  return r;
}

int FaultInjectingTransport::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FaultInjectingTransport::forwarded() const {
  std::lock_guard lock(mu_);
  return forwarded_;
}

}  // namespace tavo::http
