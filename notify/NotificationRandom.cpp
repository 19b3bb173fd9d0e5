#include "notify/NotificationRandom.h"

#include <errno.h>
#include <sys/random.h>

#include <stdexcept>

#include "cloud/http/Digest.h"

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      throw std::runtime_error("getrandom failed");
    }
  }
  return out;
}

std::string RandomHex(size_t n) { return tavo::http::HexLower(RandomBytes(n)); }
