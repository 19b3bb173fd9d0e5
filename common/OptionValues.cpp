// Number, size, time and keyword readers of option values.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/OptionReaders.h"
#include "libc/RealFunctions.h"

namespace {

struct Suffix {
  char c;
  int64_t factor;
};

// Multiplies without overflow; saturates at the largest value.
int64_t SaturatingScale(int64_t n, int64_t factor, bool* overflowed = nullptr) {
  int64_t out;
  if (__builtin_mul_overflow(n, factor, &out)) {
    if (overflowed) *overflowed = true;
    return n < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

// Reads a number with base prefixes; `end` is the offset after its digits.
bool ReadPrefixedNumber(const std::string& s, int64_t* out, size_t* end) {
  char* stop = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &stop, 0);
  if (stop == s.c_str()) return false;
  *out = v;
  *end = size_t(stop - s.c_str());
  return true;
}

ScaledNumber Scale(std::string_view value, const Suffix* table, size_t count, int64_t unknown) {
  ScaledNumber out;
  std::string s(value);
  int64_t n = 0;
  size_t end = 0;
  if (!ReadPrefixedNumber(s, &n, &end)) return out;
  out.hasDigits = true;
  int64_t factor = unknown;
  if (end == s.size()) {
    factor = 1;
    out.suffixKnown = true;
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (table[i].c == s[end]) {
        factor = table[i].factor;
        out.suffixKnown = true;
        break;
      }
    }
  }
  out.value = SaturatingScale(n, factor);
  return out;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view value, int base) {
  std::string s(value);
  char* stop = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &stop, base);
  if (stop == s.c_str()) return std::nullopt;
  return int64_t(v);
}

int64_t ParseSizeValue(std::string_view word, std::string_view value, bool verbose) {
  static constexpr Suffix kSizes[] = {{'B', 1},        {'K', 1LL << 10}, {'M', 1LL << 20},
                                      {'G', 1LL << 30}, {'T', 1LL << 40}, {'P', 1LL << 50},
                                      {'E', 1LL << 60}};
  const int wl = int(word.size());
  std::string s(value);
  char* stop = nullptr;
  errno = 0;
  long long n = strtoll(s.c_str(), &stop, 0);
  if (stop == s.c_str()) {
    if (verbose) real_fprintf(stderr, "ERROR: Could not extract a number from %.*s\n", wl, word.data());
    return -1;
  }
  if (errno == ERANGE) {
    if (verbose)
      real_fprintf(stderr, "ERROR: Number in '%.*s' is too large, setting to '%lld'\n", wl,
                   word.data(), n);
    return n;
  }
  if (errno != 0) return -1;
  if (n < 0) {
    if (verbose) real_fprintf(stderr, "ERROR: Number in '%.*s' cannot be negative\n", wl, word.data());
    return -1;
  }
  const char c = *stop;
  if (c == '\0') return n;
  for (const Suffix& sfx : kSizes) {
    if (sfx.c == toupper((unsigned char)c)) {
      bool overflowed = false;
      int64_t out = SaturatingScale(n, sfx.factor, &overflowed);
      if (overflowed && verbose)
        real_fprintf(stderr, "ERROR: Number in '%.*s' is too large, setting to '%ld'\n", wl,
                     word.data(), long(out));
      return out;
    }
  }
  if (verbose)
    real_fprintf(stderr,
                 "ERROR: Could not extract a file size scaling factor (B/K/M/G/T/P/E) after the "
                 "number from %.*s\n",
                 wl, word.data());
  return n;
}

ScaledNumber ParseAsyncCloseSize(std::string_view value) {
  static constexpr Suffix kTable[] = {{'B', 1},        {'b', 1},        {'K', 1LL << 10},
                                      {'k', 1LL << 10}, {'M', 1LL << 20}, {'m', 1LL << 20},
                                      {'G', 1LL << 30}, {'g', 1LL << 30}, {'T', 1LL << 40},
                                      {'t', 1LL << 40}};
  return Scale(value, kTable, sizeof kTable / sizeof kTable[0], 1LL << 20);
}

ScaledNumber ParseTimeValue(std::string_view value) {
  static constexpr Suffix kTable[] = {{'S', 1},    {'s', 1},    {'M', 60},    {'m', 60},
                                      {'H', 3600}, {'h', 3600}, {'D', 86400}, {'d', 86400}};
  ScaledNumber out = Scale(value, kTable, sizeof kTable / sizeof kTable[0], 1);
  return out;
}

std::optional<int> LookupKeyword(std::string_view value, const char* table,
                                 std::string_view tagName, bool verbose) {
  const std::string_view t(table);
  const bool hasDelimiter = value.find_first_of("=:<") != std::string_view::npos;
  if (!value.empty() && !hasDelimiter) {
    const size_t at = t.find(value);
    if (at != std::string_view::npos && at >= 1) {
      const size_t after = at + value.size();
      const char next = after < t.size() ? t[after] : '\0';
      if (at >= 2 && t[at - 1] == '=' && next == ':') return t[at - 2] & 0xF;
      if (value.size() == 1 && t[at - 1] == ':' && next == '=') return value[0] & 0xF;
    }
  }
  if (verbose) {
    const std::string shown = value.empty() ? std::string("<null string>") : std::string(value);
    real_fprintf(stderr,
                 hasDelimiter ? "TAVO_OPTIONS: tag '%.*s' ignored: %s - did not match possible "
                                "keywords in %s (:, >  and = are delimiters).\n"
                              : "TAVO_OPTIONS: tag '%.*s' ignored: %s - did not match possible "
                                "keywords in %s.\n",
                 int(tagName.size()), tagName.data(), shown.c_str(), table);
  }
  return std::nullopt;
}
