/*
 * Decides whether a path is tracked: a list from the environment is split into patterns once, and
 * each path is tried against them until one matches.
 */
#include "interpose/context/descriptors/TrackedObjects.h"

#include "common/EnvMap.h"

std::vector<std::string> ParseTrackPatterns(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    size_t end = colon == std::string_view::npos ? text.size() : colon;
    pieces.emplace_back(text.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::vector<std::string> patterns;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // Empty pieces are skipped but keep their place, so in "a:://b" the piece before "//b" is
    // empty and nothing is joined.
    if (piece.empty()) continue;
    patterns.push_back(piece);
    if (i > 0 && piece.rfind("//", 0) == 0) {
      const std::string& before = pieces[i - 1];
      bool plain = !before.empty() && before.find('/') == std::string::npos &&
                   before.front() != '*' && before.back() != '*';
      if (plain) patterns.push_back(before + ":" + piece);
    }
  }
  return patterns;
}

bool MatchTrackPattern(std::string_view pattern, std::string_view path) {
  // The leading star is tested first, so the last star of "*x*" is an ordinary character: "ax*"
  // matches, "axb" does not.
  if (!pattern.empty() && pattern.front() == '*') {
    std::string_view rest = pattern.substr(1);
    // The size test comes first because the subtraction would wrap for a shorter path.
    return path.size() > rest.size() && path.substr(path.size() - rest.size()) == rest;
  }
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view rest = pattern.substr(0, pattern.size() - 1);
    return path.size() > rest.size() && path.substr(0, rest.size()) == rest;
  }
  return pattern == path;
}

bool IsTrackedDirObject(const std::string& path) {
  static const std::vector<std::string> patterns = [] {
    const char* log = GetEnv("TAVO_CLOUD_DEBUG");
    const char* track = GetEnv("TAVO_TRACK_DIR_OBJECT");
    if (!log || !*log || !track || !*track) return std::vector<std::string>();
    return ParseTrackPatterns(track);
  }();
  for (const std::string& p : patterns) {
    if (MatchTrackPattern(p, path)) return true;
  }
  return false;
}
