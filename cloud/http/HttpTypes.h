// The values one HTTP exchange is made of: the request (method, URL,
// headers, a streamed body read from the caller's memory, a response sink
// made once per attempt, a continue/cancel callback) and the response
// (status, lower-case headers, body, and a transport error kind kept apart
// from the HTTP status). Plain values: any thread may build and read them;
// the callbacks run on the thread that performs the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::http {

enum class Method { Get, Head, Put, Post, Delete, Patch };
const char* MethodName(Method m);

// Request headers in sending order; names as given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Response headers by lower-case name; a repeated header keeps its last value.
using HeaderMap = std::map<std::string, std::string>;

// A request body of known size, read by offset so that every attempt (and
// curl's own rewinds) can start again from byte 0. Read may be called from
// the transfer thread only; the source must outlive the transfer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  // Copies up to len bytes from offset into dst; returns the count.
  virtual size_t ReadAt(uint64_t offset, char* dst, size_t len) const = 0;
  // The lower-case hex SHA-256 of the whole body when its maker already
  // knows it, so that a signature need not read the body twice; else "".
  virtual std::string KnownSha256Hex() const { return {}; }
};

// A body over the caller's memory, not copied: the bytes must stay valid
// and unchanged until the request (with its retries) has returned.
class BufferBody final : public BodySource {
 public:
  // sha256Hex: the bytes' digest when the caller has it ("": not known).
  BufferBody(const void* data, size_t size, std::string sha256Hex = {})
      : data_(static_cast<const char*>(data)), size_(size), sha256Hex_(std::move(sha256Hex)) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override;
  std::string KnownSha256Hex() const override { return sha256Hex_; }

 private:
  const char* data_;
  size_t size_;
  std::string sha256Hex_;
};

// A body that owns its bytes (small XML documents, tests).
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  uint64_t Size() const override { return text_.size(); }
  size_t ReadAt(uint64_t offset, char* dst, size_t len) const override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Receives the body of a successful (2xx) response. Write returns false to
// stop the transfer, which is then reported as cancelled.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once with the response's headers, before its first Write;
  // false stops the transfer, which is then reported as cancelled.
  virtual bool Begin(const HeaderMap& /*headers*/) { return true; }
  virtual bool Write(const char* data, size_t len) = 0;
};
// Called once at the start of every attempt: a retry gets a fresh sink (the
// download ring rewinds there).
using SinkFactory = std::function<std::unique_ptr<ResponseSink>()>;
// Polled while a transfer runs; false aborts it (reported as Cancelled).
using ContinueFn = std::function<bool()>;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;  // fully encoded; sent exactly as given
  HeaderList headers;
  std::shared_ptr<const BodySource> body;  // null: no body
  SinkFactory sink;                        // null: body collected in HttpResponse::body
  ContinueFn keepGoing;                    // null: never cancelled
  // Above 0: this request's own stall limit in place of the transport's,
  // for a reply the server sends only once long work is done.
  long stallTimeoutMs = 0;
};

// Why a transfer produced no HTTP answer. None means an HTTP status arrived
// (whatever it is); everything else is a transport failure.
enum class TransportError {
  None,
  Connect,    // could not connect, resolve or reach the proxy
  Timeout,    // connect or request time-out
  Io,         // reset, closed early, short body, send or receive failure
  Tls,        // certificate or handshake failure
  Cancelled,  // the continue callback or the sink stopped the transfer
  Other,
};
const char* TransportErrorName(TransportError e);

// "localhost", "::1" (bracketed or not) or a dotted 127.0.0.0/8 address;
// the host without port.
bool IsLoopbackHost(std::string_view host);

struct HttpResponse {
  TransportError error = TransportError::None;
  std::string errorText;  // curl's text for a transport failure
  long status = 0;
  HeaderMap headers;
  HeaderList headerLines;     // every header line as received: arrival order, repeats, names in their own case
  std::string body;           // the body when no sink took it (error replies always)
  uint64_t sinkBytes = 0;     // bytes handed to the sink
  bool ok() const { return error == TransportError::None && status >= 200 && status < 300; }
  const std::string* Header(const std::string& lowerName) const;
};

}  // namespace tavo::http
