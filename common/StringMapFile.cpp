#include "common/StringMapFile.h"

#include <cctype>

namespace StringUtils {

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void ParseMapText(const char* data, size_t size, StringMap& map) {
  size_t pos = 0;
  while (pos < size) {
    size_t end = pos;
    while (end < size && data[end] != '\n') ++end;
    std::string tokens[2];
    int count = 0;
    size_t i = pos;
    while (count < 2) {
      while (i < end && IsBlank(data[i])) ++i;
      if (i == end) break;
      size_t start = i;
      while (i < end && !IsBlank(data[i])) ++i;
      tokens[count++].assign(data + start, i - start);
    }
    if (count == 2) map[tokens[0]] = tokens[1];
    pos = end + 1;
  }
}

}  // namespace StringUtils
