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

// Initialises OpenSSL once per process, without its clean-up at exit. By
// default OpenSSL frees its state in an atexit handler of its own,
// registered at its first use and so run before exit steps registered
// earlier (preload's), which still send requests (queued deletions,
// attribute writes) and would then crash in the freed state. Only the
// process's first initialisation of OpenSSL decides, so every function here,
// the transport (before curl starts OpenSSL) and the engine's entry call it.
void EnsureCryptoInit();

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
