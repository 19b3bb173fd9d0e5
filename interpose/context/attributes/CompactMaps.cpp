/*
 * Turns a map with one-character keys into text such as "a:5;b:7" and back. Both parsers pass a
 * callback to one splitting loop, which also works out the count they return. Entries already in
 * the map stay unless an item names the same key.
 */
#include "interpose/context/attributes/CompactMaps.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Calls item(key, value) for every non-empty item of the form "c:..."; an
// item without that form counts as bad. Answers the set or bad count.
template <typename Item>
int ForEachItem(std::string_view text, Item item) {
  int set = 0;
  int bad = 0;
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view piece = text.substr(0, end);
    // The last item has no ";": npos + 1 would wrap to 0 and yield the same text again, so the
    // loop would never end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    if (piece.size() >= 2 && piece[1] == ':' && item(piece[0], piece.substr(2))) {
      ++set;
    } else {
      ++bad;
    }
  }
  // "a:1;b" gives 1, "b;c" gives -2.
  return set > 0 ? set : -bad;
}

}  // namespace

std::string FormatCharNumberMap(const std::map<char, uint64_t>& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    if (value == 0) continue;
    if (!out.empty()) out += ';';
    out += key;
    out += ':';
    out += std::to_string(value);
  }
  return out;
}

int ParseCharNumberMap(std::map<char, uint64_t>& map, const char* text) {
  if (!text) return 0;
  return ForEachItem(text, [&](char key, std::string_view number) {
    std::string digits(number);
    if (digits.empty()) return false;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8.
    uint64_t value = strtoull(digits.c_str(), &end, 0);
    if (*end != '\0' || value == 0) return false;
    map[key] = value;
    return true;
  });
}

int ParseCharStringMap(std::map<char, std::string>& map, const char* text, size_t length) {
  if (!text) return 0;
  std::string_view all(text, length ? length : strlen(text));
  return ForEachItem(all, [&](char key, std::string_view value) {
    map[key] = std::string(value);
    return true;
  });
}
