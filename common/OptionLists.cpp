// Colon-separated program lists and the merge of option texts (delta mode).
#include <cctype>
#include <map>

#include "common/OptionReaders.h"

std::vector<std::string> SplitColonList(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    // "s3://bucket" keeps its colon: a ":" followed by "//" is not a separator.
    if (text[i] == ':' && text.substr(i + 1, 2) != "//") {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::string JoinColonList(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

bool PathMatchesEntry(std::string_view path, std::string_view entry) {
  if (path.empty()) return false;
  if (!entry.empty() && entry[0] == '/') return path == entry;
  if (!entry.empty() && entry[0] == '*') return path.ends_with(entry.substr(1));
  if (path == entry) return true;
  return path.size() > entry.size() && path.ends_with(entry) &&
         path[path.size() - entry.size() - 1] == '/';
}

namespace {

struct OptionWord {
  size_t start;
  size_t length;
  std::string name;  // lower case, without sign and value
  bool assigns;
};

std::vector<OptionWord> CutWords(std::string_view text, std::string_view delimiters) {
  std::vector<OptionWord> words;
  size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(delimiters, i);
    if (i == std::string_view::npos) break;
    size_t end = text.find_first_of(delimiters, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view w = text.substr(i, end - i);
    if (w[0] == '+' || w[0] == '-') w.remove_prefix(1);
    const size_t eq = w.find('=');
    std::string name(w.substr(0, eq));
    for (char& c : name) c = char(tolower((unsigned char)c));
    words.push_back({i, end - i, std::move(name), eq != std::string_view::npos});
    i = end;
  }
  return words;
}

}  // namespace

std::string MergeOptionsText(std::string_view accumulated, const char* text,
                             std::string_view delimiters) {
  const std::string_view fresh = text ? std::string_view(text) : std::string_view();
  if (accumulated.empty()) return std::string(fresh);
  if (fresh.empty()) return std::string(accumulated);
  for (std::string_view p : {"reset=", "+reset=", "reset ", "+reset "})
    if (StartsWithNoCase(fresh, p)) return std::string(fresh);

  // For each tag of the new text: does its first or second occurrence assign?
  std::map<std::string, std::pair<int, bool>> fresh_tags;  // name -> (occurrences, assigns)
  for (const OptionWord& w : CutWords(fresh, delimiters)) {
    auto& [seen, assigns] = fresh_tags[w.name];
    if (seen < 2 && w.assigns) assigns = true;
    ++seen;
  }
  std::string out(accumulated);
  const std::vector<OptionWord> old_words = CutWords(accumulated, delimiters);
  for (auto it = old_words.rbegin(); it != old_words.rend(); ++it) {
    auto found = fresh_tags.find(it->name);
    if (found == fresh_tags.end()) continue;
    if (!found->second.second && !it->assigns) continue;
    size_t len = it->length;
    if (it->start + len < out.size()) ++len;  // one delimiter after the word
    out.erase(it->start, len);
  }
  out += ' ';
  out += fresh;
  return out;
}
