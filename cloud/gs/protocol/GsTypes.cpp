#include "cloud/gs/protocol/GsTypes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 25);
  std::string out = prefix;
  for (int i = 0; i < 16; ++i) out.push_back(kLetters[pick(gen)]);
  return out;
}

unsigned ConnectionPoolSize(const char* dlThreads, unsigned onlineProcessors) {
  unsigned long n = 0;
  char* end = nullptr;
  errno = 0;
  bool number = dlThreads && *dlThreads >= '0' && *dlThreads <= '9';
  if (number) n = std::strtoul(dlThreads, &end, 10);
  if (!number || *end != '\0') {
    n = onlineProcessors == 0 ? 8 : onlineProcessors;
  } else if (errno == ERANGE) {
    n = 512;
  }
  n = std::clamp<unsigned long>(n, 8, 512);
  return static_cast<unsigned>(8 * n);
}

}  // namespace tavo::gs
