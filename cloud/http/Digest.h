// Digests and encodings the cloud protocols need, over OpenSSL: SHA-256 and
// MD5, HMAC-SHA256, lower-case hex and Base64. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavo::http {

std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Md5(std::string_view data);     // raw 16 bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string HexLower(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// Empty result and false for text that is not Base64.
bool Base64Decode(std::string_view text, std::string* out);

// Keeps OpenSSL's state until the process has ended. By default OpenSSL
// frees it in an atexit handler of its own, registered at its first use
// and so run before exit steps registered earlier (preload's), which may
// still send requests (queued deletions, attribute writes) and would then
// crash in the freed state. Only the process's first initialization of
// OpenSSL decides: call before anything else uses it.
void KeepCryptoThroughExit();

// Streaming SHA-256 for bodies read in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const void* data, size_t len);
  std::string FinishHex();

 private:
  void* ctx_;
};

}  // namespace tavo::http
