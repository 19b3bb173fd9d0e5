/*
 * Converts bytes to object-name characters and back. EncodeNameSafe cuts the input into 13-bit
 * groups and writes each as two base-91 digits, which suffice since 91 * 91 = 8281 exceeds 8192;
 * DecodeNameSafe looks the digits up and sets the bits again. Both tables are built at compile
 * time from InAlphabet, so a change there would alter the stored format.
 */
#include "consolidation/NameSafe.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "common/CloudLog.h"

namespace consolidation {

namespace {

// The 95 printable characters less the four excluded ones.
constexpr int kAlphabetSize = 91;
constexpr uint8_t kNotInAlphabet = 128;

constexpr bool InAlphabet(int c) { return c >= 0x20 && c <= 0x7E && c != '.' && c != '/' && c != ':' && c != '\\'; }

constexpr std::array<char, kAlphabetSize> MakeAlphabet() {
  std::array<char, kAlphabetSize> alphabet{};
  int index = 0;
  for (int c = 0x20; c <= 0x7E; ++c)
    if (InAlphabet(c)) alphabet[index++] = static_cast<char>(c);
  return alphabet;
}

constexpr std::array<uint8_t, 256> MakeReverse() {
  std::array<uint8_t, 256> reverse{};
  for (auto& r : reverse) r = kNotInAlphabet;
  int index = 0;
  for (int c = 0x20; c <= 0x7E; ++c)
    if (InAlphabet(c)) reverse[c] = static_cast<uint8_t>(index++);
  return reverse;
}

constexpr std::array<char, kAlphabetSize> kAlphabet = MakeAlphabet();
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();
// Pins both ends and the first character behind each gap: '0' follows "." and "/", ';' follows
// ':', and ']' follows the backslash.
static_assert(kAlphabet[0] == ' ' && kAlphabet[14] == '0' && kAlphabet[24] == ';' && kAlphabet[57] == ']' &&
              kAlphabet[90] == '~');

// 13 bits of the input's bit string from bit position `at` (zeros past the end).
uint32_t Group(const uint8_t* in, size_t n, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 13; ++i) {
    const size_t bit = at + static_cast<size_t>(i);
    const int value = bit / 8 < n ? in[bit / 8] >> (7 - bit % 8) & 1 : 0;
    v = v << 1 | static_cast<uint32_t>(value);
  }
  return v;
}

}  // namespace

NameSafeText EncodeNameSafe(const void* bytes, size_t n, int splitAt) {
  NameSafeText out;
  if (n == 0) return out;
  const auto* in = static_cast<const uint8_t*>(bytes);
  const size_t bits = n * 8;
  const size_t split = splitAt > 0 ? static_cast<size_t>(splitAt) : 0;
  size_t characters = 0;
  for (size_t at = 0; at < bits; at += 13) {
    const uint32_t v = Group(in, n, at);
    out.text.push_back(kAlphabet[v / kAlphabetSize]);
    // The size counts slashes too, so the first run has `splitAt` characters and later ones one
    // less: 4 gives "abcd/efg/hij". A slash may fall inside a pair.
    if (split && out.text.size() % split == 0) out.text.push_back('/');
    out.text.push_back(kAlphabet[v % kAlphabetSize]);
    if (split && out.text.size() % split == 0 && at + 13 < bits) out.text.push_back('/');
    characters += 2;
  }
  // The decoder's byte count less n, which is 1 or 2. For n = 2 there are 4 characters, and 4 * 13
  // / 16 - 2 + 1 = 2.
  out.trailingBytes = static_cast<int>(characters * 13 / 16) - static_cast<int>(n) + 1;
  return out;
}

uint64_t DecodeNameSafe(std::string& text, int32_t trailingBytes, uint8_t* buffer, size_t capacity) {
  text.erase(std::remove(text.begin(), text.end(), '/'), text.end());
  if (text.size() % 2 != 0) return 0;
  const size_t pairs = text.size() / 2;
  // Counts a partly filled last byte: 10 pairs carry 130 bits, so 16 whole bytes and one more, 17.
  const uint64_t touched = pairs * 13 / 8 + 1;
  // A negative count compares as very large: ill-formed as well.
  if (touched < static_cast<uint64_t>(static_cast<int64_t>(trailingBytes))) {
    CloudLogPrintf(LOG_WARNING, "Ignoring ill-formed encoding to avoid more serious crashes");
    return ~uint64_t{0};
  }
  // The loop only sets one bits, so the bytes are cleared first; both steps stop at `limit` and
  // write nothing past `capacity`.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(touched, capacity));
  std::fill(buffer, buffer + limit, 0);
  for (size_t p = 0; p < pairs; ++p) {
    const uint8_t hi = kReverse[static_cast<uint8_t>(text[2 * p])];
    const uint8_t lo = kReverse[static_cast<uint8_t>(text[2 * p + 1])];
    // Two digits can reach 90 * 91 + 90 = 8280, so the modulo brings the value back to 13 bits.
    const uint32_t v = (static_cast<uint32_t>(hi) * kAlphabetSize + lo) % 8192;
    for (int i = 0; i < 13; ++i) {
      const size_t bit = p * 13 + static_cast<size_t>(i);
      if (bit / 8 >= limit) break;
      if (v >> (12 - i) & 1) buffer[bit / 8] = static_cast<uint8_t>(buffer[bit / 8] | 0x80 >> bit % 8);
    }
  }
  // Bytes that do not fit give a count the caller reads as "does not fit".
  if (touched > capacity) return touched;
  return touched - static_cast<uint64_t>(trailingBytes);
}

size_t EncodedLength(size_t n, int splitAt) {
  // Rounds up to characters, then to a whole pair: 20 bytes give (196 + 7) / 8 = 25, then 26.
  const size_t x = 128 * n / 13 + 7;
  size_t e = x / 8;
  e += e % 2;
  if (splitAt != 0) e += e / static_cast<size_t>(splitAt - 1);
  return e;
}

size_t DecodedLength(size_t characters, int splitAt) {
  const size_t slashes = splitAt > 0 ? characters / static_cast<size_t>(splitAt + 1) : 0;
  const size_t pairs = (characters - slashes) / 2;
  return pairs * 13 / 8;
}

uint64_t CurrentTime256() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 256 steps of 3906250 ns make one second, so the fraction stays within 0 to 255.
  return static_cast<uint64_t>(now.tv_sec) * 256 + static_cast<uint64_t>(now.tv_nsec) / 3906250;
}

}  // namespace consolidation
