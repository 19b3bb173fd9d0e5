/*
 * Helpers behind the request and response types: enum names, bounded reads of in-memory bodies,
 * header lookup and the loopback test.
 */
#include "cloud/http/HttpTypes.h"

#include <algorithm>
#include <cstring>

namespace tavo::http {

const char* MethodName(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

const char* TransportErrorName(TransportError e) {
  switch (e) {
    case TransportError::None: return "none";
    case TransportError::Connect: return "connect";
    case TransportError::Timeout: return "timeout";
    case TransportError::Io: return "io";
    case TransportError::Tls: return "tls";
    case TransportError::Cancelled: return "cancelled";
    case TransportError::Other: return "other";
  }
  return "other";
}

size_t BufferBody::ReadAt(uint64_t offset, char* dst, size_t len) const {
  // Tested first because the subtraction below is unsigned and would wrap. With size_ 10, offset 8
  // and len 5 copy 2 bytes; offset 10 returns 0.
  if (offset >= size_) return 0;
  size_t n = std::min<uint64_t>(len, size_ - offset);
  std::memcpy(dst, data_ + offset, n);
  return n;
}

size_t StringBody::ReadAt(uint64_t offset, char* dst, size_t len) const {
  if (offset >= text_.size()) return 0;
  size_t n = std::min<uint64_t>(len, text_.size() - offset);
  std::memcpy(dst, text_.data() + offset, n);
  return n;
}

// The match is exact, so the caller must pass the name in lower case. The pointer refers into
// headers and is good only while that entry exists.
const std::string* HttpResponse::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8, written as a dotted address (not a name that starts so)
  if (host.substr(0, 4) != "127.") return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace tavo::http
