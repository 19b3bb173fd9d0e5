// Twine settings and the option texts handed to started programs and to a
// Twine folder's options file.
#include <string_view>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "common/OptionsText.h"

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Writes a value so that the option parser's quote rules read it back.
std::string QuoteValue(const std::string& v, std::string_view delims) {
  auto is_delim = [&](char c) { return delims.find(c) != std::string_view::npos; };
  bool has_delim = false;
  for (char c : v) has_delim = has_delim || is_delim(c);
  const bool leading_quote = !v.empty() && IsQuote(v[0]);
  if (!has_delim && !leading_quote) return v;

  const std::string_view body = leading_quote ? std::string_view(v).substr(1) : std::string_view(v);
  const bool body_has_quote = body.find_first_of("'\"") != std::string_view::npos;
  const bool quote_then_delim = leading_quote && v.size() > 1 && is_delim(v[1]);
  char q = '\'';
  if (body_has_quote || quote_then_delim) {
    // A single quote that closes early (before a delimiter or at the end)
    // would end a single-quoted value: use double quotes then.
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == '\'' && (i + 1 == v.size() || is_delim(v[i + 1]))) q = '"';
  }
  return std::string(1, q) + v + q;
}

}  // namespace

std::map<std::string, std::string> TwineOptionTags(const GlobalOptions& rec) {
  std::map<std::string, std::string> tags;
  if (rec.twineLocalRoot.empty() && rec.twineCloudRoot.empty()) return tags;
  const GlobalOptions& d = DefaultGlobalOptions();
  tags["hfs"] = (rec.twineLocalRoot.empty() ? "." : rec.twineLocalRoot) + ":" +
                (rec.twineCloudRoot.empty() ? "*" : rec.twineCloudRoot);
  if (rec.twineMinAge != d.twineMinAge) tags["twine_min_age"] = std::to_string(rec.twineMinAge);
  if (rec.twineMinSize != d.twineMinSize) tags["twine_min_size"] = std::to_string(rec.twineMinSize);
  if (rec.twineExclExt != d.twineExclExt) tags["twine_excl_ext"] = rec.twineExclExt;
  return tags;
}

std::string FormatOptionsText(const char* base, const char* delimiters) {
  std::string out = base ? base : "";
  const std::map<std::string, std::string> tags = TwineOptionTags(GetGlobalOptions().primary);
  if (tags.empty()) return out;
  const std::string_view delims = delimiters && *delimiters ? delimiters : " ";
  const char sep = delims[0];
  bool first = true;
  for (const auto& [name, value] : tags) {
    if (!first || (!out.empty() && out.back() != ' ')) out += sep;
    first = false;
    if (value.empty()) out += name;
    else if (value == "+" || value == "-") out += value + name;
    else out += name + "=" + QuoteValue(value, delims);
  }
  return out;
}

std::string RenderTwineOptionsFile() {
  const std::map<std::string, std::string> tags = TwineOptionTags(GetGlobalOptions().primary);
  if (tags.empty()) return "";
  std::string out;
  if (const char* creds = GetEnv("TAVO_CREDENTIALS"))
    out += std::string("TAVO_CREDENTIALS=") + creds + "\n";
  out += "TAVO_OPTIONS=\n";
  for (const auto& [name, value] : tags) out += name + "=" + value + "\n";
  return out;
}

bool ApplyTwineOptions(GlobalOptions& target, const GlobalOptions& source) {
  const uint64_t missing = source.twineSetMask & ~target.twineSetMask;
  auto take = [&](uint64_t bit, auto member) {
    if (!(missing & bit)) return;
    target.*member = source.*member;
    target.AddTwineMaskBits(bit | 0x80);
  };
  take(0x1, &GlobalOptions::twineLocalRoot);
  take(0x2, &GlobalOptions::twineCloudRoot);
  take(0x4, &GlobalOptions::twineMinSize);
  take(0x8, &GlobalOptions::twineMinAge);
  take(0x10, &GlobalOptions::twineExclExt);
  take(0x100, &GlobalOptions::cloudRoot);
  return (target.twineSetMask & 0x3) == 0x3;
}

bool GlobalOptions::SetTwineFolders(GlobalOptions& rec, const std::string& local,
                                    const std::string& cloud) {
  auto normalise = [](std::string f) {
    if (f == "*" || f == ".") return std::string();
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
  };
  rec.twineLocalRoot = normalise(local);
  rec.twineCloudRoot = normalise(cloud);
  rec.SetTwineMaskBits(0x1, !rec.twineLocalRoot.empty());
  rec.SetTwineMaskBits(0x2, !rec.twineCloudRoot.empty());
  if (rec.cloudRootOverMode == 0) rec.cloudRootOverMode = 5;
  return (rec.twineSetMask & 0x3) == 0x3;
}
