#include "cloud/gs/protocol/GsTypes.h"

#include <sys/random.h>

#include <random>

#include "cloud/http/Digest.h"

namespace tavo::gs {

EncryptionKey EncryptionKey::FromRawKey(std::string_view raw) {
  EncryptionKey k;
  if (raw.empty()) return k;
  k.keyBase64 = http::Base64Encode(raw);
  k.sha256Base64 = http::Base64Encode(http::Sha256(raw));
  return k;
}

const char* ProjectionName(Projection p) { return p == Projection::Full ? "full" : "noAcl"; }

std::string RandomObjectName(const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  constexpr int kLength = 16;
  // Random bytes from the kernel, no generator kept per thread: this
  // layer lives in a library loaded with dlopen, where every thread-local
  // byte comes out of the process's small static TLS reserve.
  unsigned char bytes[kLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out = prefix;
  for (unsigned char b : bytes) out.push_back(kLetters[b % 26]);
  return out;
}

}  // namespace tavo::gs
