#include "interpose/context/paths/PathLists.h"

#include <strings.h>

#include <cstring>

bool MatchNamePattern(std::string_view pattern, std::string_view name) {
  size_t first = pattern.find('*');
  if (first == std::string_view::npos) return pattern == name;
  std::string_view head = pattern.substr(0, first);
  if (name.substr(0, head.size()) != head) return false;
  std::string_view rest = name.substr(head.size());
  size_t last = pattern.rfind('*');
  std::string_view tail = pattern.substr(last + 1);
  // Middle segments, in order, each found after the previous one.
  std::string_view middle =
      last == first ? std::string_view() : pattern.substr(first + 1, last - first - 1);
  size_t at = 0;
  while (!middle.empty()) {
    size_t star = middle.find('*');
    std::string_view segment = middle.substr(0, star);
    if (!segment.empty()) {
      size_t found = rest.find(segment, at);
      if (found == std::string_view::npos) return false;
      at = found + segment.size();
    }
    if (star == std::string_view::npos) break;
    middle.remove_prefix(star + 1);
  }
  rest.remove_prefix(at);
  return rest.size() >= tail.size() && rest.substr(rest.size() - tail.size()) == tail;
}

bool MatchPathOrBaseName(std::string_view pattern, std::string_view path) {
  if (MatchNamePattern(pattern, path)) return true;
  size_t slash = path.rfind('/');
  return slash != std::string_view::npos && MatchNamePattern(pattern, path.substr(slash + 1));
}

bool MatchPathListFor(std::string_view list, std::string_view path, std::string_view program) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    bool lastEntry = colon == std::string_view::npos;
    list = lastEntry ? std::string_view() : list.substr(colon + 1);
    if (entry.empty()) continue;
    size_t at = entry.find('@');
    if (at != std::string_view::npos) {
      std::string_view who = entry.substr(at + 1);
      if (who == "*" || who.empty() || who == program) {
        std::string_view pattern = entry.substr(0, at);
        if (pattern.empty() || MatchPathOrBaseName(pattern, path)) return true;
      }
    }
    if (MatchPathOrBaseName(entry, path)) return true;
  }
  return false;
}

bool EndsWithNoCase(const char* text, std::string_view suffix) {
  if (!text) return false;
  size_t n = strlen(text);
  if (n <= suffix.size()) return false;
  return strncasecmp(text + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool ReplaceSuffixNoCase(const char* text, std::string_view suffix, std::string_view replacement,
                         std::string* out) {
  if (!EndsWithNoCase(text, suffix)) return false;
  out->assign(text, strlen(text) - suffix.size());
  out->append(replacement);
  return true;
}

std::string FileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}
