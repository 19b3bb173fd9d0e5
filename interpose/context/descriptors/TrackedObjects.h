// Tracked objects: handles of paths listed in TAVO_TRACK_DIR_OBJECT get the
// tracking mark, so that their operations can be followed in the log. Only
// while TAVO_CLOUD_DEBUG (the log) is set. The pattern list is built once
// per process and read without a lock afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// ":"-separated patterns; a piece beginning with "//" is also joined with
// the piece before it when that one has no "/" and no "*" at either end,
// so "s3://bucket/dir" stays whole (its pieces count as well).
[[nodiscard]] std::vector<std::string> ParseTrackPatterns(std::string_view text);
// "*x": longer than x and ends with it; "x*": longer than x and begins with
// it; anything else: equal.
[[nodiscard]] bool MatchTrackPattern(std::string_view pattern, std::string_view path);
[[nodiscard]] bool IsTrackedDirObject(const std::string& path);
