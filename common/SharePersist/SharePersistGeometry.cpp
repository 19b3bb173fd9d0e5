// TAVO_DB_GEOMETRY: six sizes (lower, initial, upper, growth, shrink, page)
// with optional unit letters; "?" prints the defaults, a leading "?" turns
// on the parser's diagnostics.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/SharePersist/SharePersistPimpl.h"
#include "libc/RealFunctions.h"

namespace {

int64_t UnitOf(char c) {
  switch (c) {
    case 'B': case 'b': return 1;
    case 'K': return 1024;
    case 'M': return 1048576;
    case 'G': return 1073741824LL;
    case 'T': return 1099511627776LL;
    case 'k': return 1000;
    case 'm': return 1000000;
    case 'g': return 1000000000LL;
    case 't': return 1000000000000LL;
    default: return 0;
  }
}

}  // namespace

SpGeometry ParseDbGeometry(const char* text) {
  SpGeometry defaults;
  if (!text) return defaults;
  if (std::strcmp(text, "?") == 0) {
    const int64_t* d = defaults.v;
    real_fprintf(stderr, "default TAVO_DB_GEOMETRY=%lli,%lli,%lli,%lli,%lli,%lli\n", (long long)d[0],
                 (long long)d[1], (long long)d[2], (long long)d[3], (long long)d[4], (long long)d[5]);
    return defaults;
  }
  const bool diag = text[0] == '?';
  const char* p = diag ? text + 1 : text;
  SpGeometry g;
  int count = 0;
  bool bad = false;
  while (true) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (count == 6) {
      bad = true;  // more than six values
      break;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '-' && *p != '+') {
      bad = true;
      break;
    }
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(p, &end, 0);
    if (end == p || errno != 0) {
      bad = true;
      break;
    }
    p = end;
    if (int64_t unit = UnitOf(*p)) {
      value *= unit;
      ++p;
    }
    g.v[count++] = value;
    while (*p == ' ') ++p;
    if (*p == ',') ++p;
  }
  if (bad || count != 6) {
    if (diag)
      real_fprintf(stderr, "Given up parsing TAVO_DB_GEOMETRY='%s' after %i/%i arguments and '%s' left unprocessed\n",
                   text, count, 6, p);
    return defaults;
  }
  return g;
}
