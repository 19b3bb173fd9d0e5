#include "consolidation/Digest.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "common/Blake3Hash.h"

namespace consolidation {

namespace {

pthread_mutex_t g_digestLock = PTHREAD_MUTEX_INITIALIZER;

// The child has one thread: whoever held the lock in the parent is gone.
void RecreateDigestLockInChild() { g_digestLock = PTHREAD_MUTEX_INITIALIZER; }

// Registered when the code is loaded, before any thread can hash. Made at
// the first hash instead, the registration could meet another thread's
// fork: the C library holds its handler list from a fork's start to its
// end, so the child was left waiting for a registration that never ends.
[[gnu::constructor]] void RegisterDigestForkHandler() { pthread_atfork(nullptr, nullptr, RecreateDigestLockInChild); }

class DigestLock {
 public:
  DigestLock() { pthread_mutex_lock(&g_digestLock); }
  ~DigestLock() { pthread_mutex_unlock(&g_digestLock); }
  DigestLock(const DigestLock&) = delete;
  DigestLock& operator=(const DigestLock&) = delete;
};

}  // namespace

std::string Blake3Digest(const void* first, size_t firstLen, const void* second, size_t secondLen, size_t n) {
  std::string out(n, '\0');
  DigestLock lock;
  Blake3Hasher hasher;
  hasher.Update(first, firstLen);
  if (second) hasher.Update(second, secondLen);
  hasher.Finalize(reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

std::string Blake3Digest(const void* data, size_t len, size_t n) { return Blake3Digest(data, len, nullptr, 0, n); }

std::string Blake3Digest(const char* text, size_t n) { return Blake3Digest(text, std::strlen(text), n); }

std::string Blake3DigestOfLastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return Blake3Digest(name.data(), name.size(), 8);
}

}  // namespace consolidation
